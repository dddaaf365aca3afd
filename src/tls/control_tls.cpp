// The control connection's TLS: its handshake, writer, input stream and the look
// for a command that arrived during a transfer.
#include "tls/control_tls.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tls/handshake.h"
#include "tls/openssl_library.h"
#include "tls/tls_session.h"

namespace {

// OpenSSL counts in int, so a larger size is cut to INT_MAX, and the caller sees a short count.
int clamp_size(std::size_t size) { return static_cast<int>(size < INT_MAX ? size : INT_MAX); }

// This is the read hook of the cookie stream. It returns a byte count, 0 for end of stream, or -1
// when a signal breaks the wait. The -1 sends stdio back to the session's own checks.
ssize_t read_control(void*, char* buffer, std::size_t size) {
    SSL* ssl = tls_session.control;
    for (;;) {
        openssl.ERR_clear_error();
        int n = openssl.SSL_read(ssl, buffer, clamp_size(size));
        if (n > 0) return n;
        short events = tls_wait_events(ssl, n);
        // A close_notify, a connection closed without one, or a broken record:
        // the client is gone either way.
        if (events == 0) return 0;
        pollfd p{.fd = tls_session.control_fd, .events = events, .revents = 0};
        // poll waits without a limit. Only a signal ends the wait early. Any other poll failure
        // loops and tries the read again.
        if (poll(&p, 1, -1) < 0 && errno == EINTR) return -1;  // errno is EINTR
    }
}

}  // namespace

// The descriptor is left non-blocking for the whole session. That is why read_control and
// write_control_tls must wait or report EAGAIN themselves.
bool start_control_tls(int fd, long long timeout_seconds, char* error, std::size_t error_size) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::snprintf(error, error_size, "fcntl: %s", std::strerror(errno));
        return false;
    }
    SSL* ssl = openssl.SSL_new(tls_session.context);
    if (ssl == nullptr || openssl.SSL_set_fd(ssl, fd) != 1) {
        std::snprintf(error, error_size, "cannot make a TLS connection");
        openssl.SSL_free(ssl);
        return false;
    }
    mark_control_tls(ssl);
    // On failure the SSL object is freed and tls_session.control keeps its old value, so
    // control_runs_tls does not change.
    if (!accept_tls(ssl, fd, timeout_seconds, error, error_size)) {
        openssl.SSL_free(ssl);
        return false;
    }
    tls_session.control = ssl;
    tls_session.control_fd = fd;
    return true;
}

bool control_runs_tls() { return tls_session.control != nullptr; }

ssize_t write_control_tls(const char* data, std::size_t size) {
    openssl.ERR_clear_error();
    int n = openssl.SSL_write(tls_session.control, data, clamp_size(size));
    if (n > 0) return n;
    int kind = openssl.SSL_get_error(tls_session.control, n);
    // EAGAIN tells the caller to wait and write again. For a syscall error, the system's errno is
    // kept when it has one, and every other case is reported as EIO.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)
        errno = EAGAIN;
    else if (kind != SSL_ERROR_SYSCALL || errno == 0)
        errno = EIO;
    return -1;
}

FILE* open_control_tls_input() {
    cookie_io_functions_t functions{
        .read = read_control, .write = nullptr, .seek = nullptr, .close = nullptr};
    // Only a read hook is set, with no cookie, since read_control works on tls_session directly.
    // Closing the stream leaves the SSL object alone.
    return fopencookie(nullptr, "r", functions);
}

// These are decrypted bytes OpenSSL already holds. poll on the socket cannot see them.
bool control_tls_buffered() { return openssl.SSL_pending(tls_session.control) > 0; }

bool control_tls_has_input() {
    SSL* ssl = tls_session.control;
    if (control_tls_buffered()) return true;
    pollfd p{.fd = tls_session.control_fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    openssl.ERR_clear_error();
    // A readable socket may hold only part of a record. The one-byte peek shows whether a command
    // byte is really there. A peek that ends the connection also counts as input, so the caller
    // learns the client is gone.
    int n = openssl.SSL_peek(ssl, &byte, 1);
    return n > 0 || tls_wait_events(ssl, n) == 0;
}

void end_control_tls() {
    if (tls_session.control == nullptr) return;
    SigpipeHeld held;
    openssl.ERR_clear_error();
    // Only this side's close_notify is sent. The result is not checked and there is no wait for
    // the client's reply.
    openssl.SSL_shutdown(tls_session.control);
}
