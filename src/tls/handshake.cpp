// The server side of a TLS handshake, and SIGPIPE held around data writes.
#include "tls/handshake.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/alarm.h"
#include "base/fatal.h"
#include "tls/openssl_library.h"

namespace {

// What the control connection's SSL carries as its application data.
char control_mark;

// Takes the text of the newest OpenSSL error, or `fallback` when the queue is empty, then clears
// the queue so a later failure is not described with this one's reason.
void describe(char* error, std::size_t size, const char* fallback) {
    unsigned long code = openssl.ERR_peek_last_error();
    if (code != 0)
        openssl.ERR_error_string_n(code, error, size);
    else
        std::snprintf(error, size, "%s", fallback);
    openssl.ERR_clear_error();
}

}  // namespace

// Index 0 holds the address of `control_mark`, and only that address is compared.
void mark_control_tls(SSL* ssl) { openssl.SSL_set_ex_data(ssl, 0, &control_mark); }

bool is_control_tls(const SSL* ssl) { return openssl.SSL_get_ex_data(ssl, 0) == &control_mark; }

short tls_wait_events(const SSL* ssl, int result) {
    switch (openssl.SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
    }
}

bool accept_tls(SSL* ssl, int fd, long long timeout_seconds, char* error, std::size_t error_size) {
    openssl.ERR_clear_error();
    long long deadline = deadline_after(timeout_seconds);
    for (;;) {
        // Each pass first lets a signal that ends the session end it, then retries the handshake.
        end_session_if_signalled();
        int result = openssl.SSL_accept(ssl);
        if (result == 1) return true;
        short events = tls_wait_events(ssl, result);
        if (events == 0) {
            int kind = openssl.SSL_get_error(ssl, result);
            // A closed socket or a close_notify during the handshake is reported as the client
            // closing.
            bool closed = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN;
            describe(error, error_size,
                     closed ? "connection closed by the client" : "handshake failed");
            return false;
        }
        int wait_ms = -1;
        // `wait_ms` receives what is left of the deadline.
        if (!time_left(deadline, wait_ms)) {
            std::snprintf(error, error_size, "no handshake within %lld seconds", timeout_seconds);
            return false;
        }
        pollfd p{.fd = fd, .events = events, .revents = 0};
        // EINTR loops back to the signal check.
        if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            describe(error, error_size, "poll failed");
            return false;
        }
    }
}

SigpipeHeld::SigpipeHeld() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, &previous_);
}

// Only when SIGPIPE was unblocked before and one is pending is it taken, with a zero wait, so
// restoring the mask delivers nothing; an outer holder keeps its own.
SigpipeHeld::~SigpipeHeld() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!sigismember(&previous_, SIGPIPE) && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE)) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        timespec now{};
        sigtimedwait(&pipe, nullptr, &now);
    }
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
