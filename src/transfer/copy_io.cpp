// Counting, retried system calls and the wait for room shared by the copy loops.
#include "transfer/copy_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/reply.h"
#include "base/session.h"
#include "tls/control_tls.h"
#include "tls/data_tls.h"
#include "tls/tls_session.h"
#include "transfer/data_channel.h"
#include "transfer/oob.h"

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

namespace {

// Wait for `events` (as the socket's TLS asks) on the data socket `fd`, and under
// TLS for a line on the control connection.
void wait_for_client(int fd, short events) {
    sigset_t previous;
    hold_ending_signals(&previous);
    sigset_t urgent;
    sigemptyset(&urgent);
    sigaddset(&urgent, SIGURG);
    sigprocmask(SIG_BLOCK, &urgent, nullptr);
    // A line already read from the control socket into a buffer makes no poll
    // wake: it is looked at before the wait instead.
    bool watch_control = control_runs_tls() && control_channel.pending_line[0] == '\0';
    bool line_buffered = watch_control && (control_input_buffered() || control_tls_buffered());
    if (!session_end_signalled() && control_channel.urgent_pending == 0 && !line_buffered) {
        pollfd polled[2] = {{fd, data_wait_events(fd, events), 0},
                            {tls_session.control_fd, POLLIN, 0}};
        ppoll(polled, watch_control ? 2 : 1, nullptr, &previous);
    }
    release_ending_signals(previous);
}

}  // namespace

ssize_t send_to_client(int fd, const void* data, std::size_t size) {
    if (data_runs_tls(fd)) return send_data_tls(data, size);
    return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t receive_from_client(int fd, void* buffer, std::size_t size) {
    if (!data_runs_tls(fd)) return read_retrying(fd, buffer, size);
    for (;;) {
        end_session_if_signalled();
        ssize_t n = receive_data_tls(buffer, size);
        if (n >= 0 || errno != EAGAIN) return n;
        wait_for_client(fd, POLLIN);
        if (aborted_out_of_band()) return receive_aborted;
    }
}

void wait_for_room(int fd) { wait_for_client(fd, POLLOUT); }
