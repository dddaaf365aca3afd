// The control connection's output stream, whose writes never wait longer than the
// idle time-out for a client that does not read.
#include "base/control_output.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>

#include "base/alarm.h"
#include "base/fatal.h"

namespace {

struct ControlOutput {
    int fd = -1;
};

// The class's idle time-out, and what ends a session that let it pass; given by
// the layers above at start-up.
long long (*idle_timeout)() = nullptr;
void (*end_timed_out)() = nullptr;

// The control connection's TLS writer once AUTH TLS succeeded; null before.
ssize_t (*tls_writer)(const char* data, std::size_t size) = nullptr;

// Set for the whole of a control write, so the alarm handler knows the stream is
// in the middle of a write and must not be written again from the handler.
volatile std::sig_atomic_t writing = 0;
volatile std::sig_atomic_t never_wait = 0;

// The moment a write gives up when the client takes nothing; -1 for no limit.
long long deadline_from_now() {
    return deadline_after(idle_timeout != nullptr ? idle_timeout() : 0);
}

// Wait until the socket has room again; false when the deadline passed first.
// Signals interrupt poll: urgent data only marks itself, and the wait goes on for
// the time that is left; a signal that ends the session ends it here.
bool wait_for_room(int fd, long long deadline) {
    for (;;) {
        end_session_if_signalled();
        int wait_ms = -1;
        if (!time_left(deadline, wait_ms)) return false;
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        int ready = poll(&p, 1, wait_ms);
        // Writable, or in error: the next send says which.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;
    }
}

[[noreturn]] void give_up_on_the_client() {
    if (end_timed_out != nullptr) end_timed_out();
    end_session(1);
}

// One attempt to hand bytes over without blocking. The descriptor is asked every
// time: the standalone listener's children get their socket on it after the stream
// was made.
ssize_t write_once(const ControlOutput& out, const char* data, std::size_t size) {
    if (tls_writer != nullptr) return tls_writer(data, size);
    // No MSG_NOSIGNAL: a connection the client closed ends the session through
    // SIGPIPE, as it always has.
    ssize_t sent = send(out.fd, data, size, MSG_DONTWAIT);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    return write(out.fd, data, size);
}

ssize_t write_control(void* cookie, const char* data, std::size_t size) {
    const ControlOutput& out = *static_cast<const ControlOutput*>(cookie);
    writing = 1;
    std::size_t done = 0;
    int error = 0;
    long long deadline = deadline_from_now();
    while (done < size) {
        // An end a signal asked for is carried out before anything more is sent,
        // and after a send that SIGPIPE interrupted. Inside a write the idle
        // time-out sends no 421 (see on_idle_timeout).
        end_session_if_signalled();
        ssize_t n = write_once(out, data + done, size - done);
        end_session_if_signalled();
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = deadline_from_now();  // the client is reading: the wait starts again
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (never_wait != 0) break;  // the session is ending: drop what does not fit
            if (!wait_for_room(out.fd, deadline)) give_up_on_the_client();
            continue;
        }
        error = n < 0 ? errno : EIO;
        break;
    }
    writing = 0;
    if (done == 0 && error != 0) {
        errno = error;
        return -1;
    }
    // Bytes dropped while ending count as written: stdio must not keep them.
    return never_wait != 0 && error == 0 ? static_cast<ssize_t>(size) : static_cast<ssize_t>(done);
}

int close_control(void* cookie) {
    delete static_cast<ControlOutput*>(cookie);
    return 0;
}

}  // namespace

FILE* open_control_output(int fd) {
    auto* out = new (std::nothrow) ControlOutput{.fd = fd};
    if (out == nullptr) return nullptr;
    cookie_io_functions_t functions{
        .read = nullptr, .write = write_control, .seek = nullptr, .close = close_control};
    FILE* stream = fopencookie(out, "w", functions);
    if (stream == nullptr) delete out;
    return stream;
}

void discard_control_output(FILE* stream) {
    __fpurge(stream);
    std::fclose(stream);
}

bool control_write_in_progress() { return writing != 0; }

void control_output_never_wait() { never_wait = 1; }

void set_control_output_limits(long long (*timeout)(), void (*timed_out)()) {
    idle_timeout = timeout;
    end_timed_out = timed_out;
}

void set_control_writer(ssize_t (*writer)(const char* data, std::size_t size)) {
    tls_writer = writer;
}
