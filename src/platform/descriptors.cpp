// Descriptors that must not reach the programs a session starts.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace {

// The kernel's close_range, called directly: the one call that covers every
// descriptor whatever the table size (kernels before 5.9 and 5.11, for the
// close-on-exec form, answer ENOSYS or EINVAL and the loops below take over).
int close_range_call(unsigned lowest, unsigned flags) {
    return static_cast<int>(syscall(SYS_close_range, lowest, ~0U, flags));
}

}  // namespace

void close_on_exec_from(int lowest) {
    if (close_range_call(static_cast<unsigned>(lowest), CLOSE_RANGE_CLOEXEC) == 0) return;
    int limit = getdtablesize();
    for (int fd = lowest; fd < limit; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void close_descriptors_from(int lowest, int limit) {
    if (close_range_call(static_cast<unsigned>(lowest), 0) == 0) return;
    for (int fd = lowest; fd < limit; ++fd)
        close(fd);
}
