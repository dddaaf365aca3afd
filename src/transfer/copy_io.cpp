// Counting, retried system calls and the wait for room shared by the copy loops.
#include "transfer/copy_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/session.h"
#include "transfer/data_channel.h"

void count_sent(long long bytes, bool count_as_data) {
    TransferCounters& c = transfer_counters;
    c.traffic_bytes_sent += bytes;
    c.traffic_bytes_total += bytes;
    if (count_as_data) {
        c.data_bytes_sent += bytes;
        c.data_bytes_total += bytes;
    }
}

void count_received(long long bytes) {
    TransferCounters& c = transfer_counters;
    data_channel.transfer_bytes_done += bytes;
    c.data_bytes_received += bytes;
    c.data_bytes_total += bytes;
    c.traffic_bytes_received += bytes;
    c.traffic_bytes_total += bytes;
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) {
            end_session_if_signalled();
            continue;
        }
        return n;
    }
}

bool write_all_retrying(int fd, const char* buffer, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, buffer, length);
        if (n < 0 && errno == EINTR) {
            end_session_if_signalled();
            continue;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        buffer += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void wait_for_room(int fd) {
    sigset_t previous;
    hold_ending_signals(&previous);
    sigset_t urgent;
    sigemptyset(&urgent);
    sigaddset(&urgent, SIGURG);
    sigprocmask(SIG_BLOCK, &urgent, nullptr);
    if (!session_end_signalled() && control_channel.urgent_pending == 0) {
        pollfd room{fd, POLLOUT, 0};
        ppoll(&room, 1, nullptr, &previous);
    }
    release_ending_signals(previous);
}
