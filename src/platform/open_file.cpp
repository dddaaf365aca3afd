// Opening files without waiting: open non-blocking, look at what it is, then block
// again.
#include "platform/open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int open_without_waiting(const char* path, int flags, mode_t mode) {
    // O_NONBLOCK keeps a FIFO from holding the open. O_NOCTTY keeps a terminal from becoming the
    // controlling terminal.
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int status = fcntl(fd, F_GETFL);
    // If nonblocking mode cannot be cleared, the descriptor is not returned; later reads would
    // fail with EAGAIN instead of waiting.
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        // close may change errno, so the fcntl failure's errno is saved and restored for the
        // caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

RegularFile open_regular_file(const char* path) {
    RegularFile file;
    int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    // Here `error` stays 0; errno holds fstat's error only when fstat itself failed.
    if (fstat(fd, &file.status) < 0 || !S_ISREG(file.status.st_mode)) {
        int saved = errno;
        close(fd);
        errno = saved;
        file.outcome = RegularOpen::not_regular;
        return file;
    }
    // Once fdopen succeeds, the stream owns fd, and fclose closes both.
    file.stream = fdopen(fd, "r");
    if (file.stream == nullptr) {
        file.error = errno;
        close(fd);
        errno = file.error;
        return file;
    }
    file.outcome = RegularOpen::opened;
    return file;
}
