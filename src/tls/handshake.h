// What the control and data connections' TLS share: the server side of a
// handshake on a non-blocking socket, bounded in time, and writes that cannot
// raise SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include <csignal>
#include <cstddef>

// Run the server side of the handshake of `ssl` on its non-blocking socket `fd`
// until it completes. False when it failed or `timeout_seconds` passed first (0:
// no limit), with the reason in `error`. A signal that asks the session to end
// ends it here.
bool accept_tls(SSL* ssl, int fd, long long timeout_seconds, char* error, std::size_t error_size);

// Mark `ssl` as the control connection's, or tell whether it is: its session
// tickets are the only ones a data connection may resume.
void mark_control_tls(SSL* ssl);
bool is_control_tls(const SSL* ssl);

// The poll events a call of `ssl` that returned `result` waits for; 0 when the
// call did not fail for want of room or of data.
short tls_wait_events(const SSL* ssl, int result);

// Holds SIGPIPE for its lifetime, and drops one that came meanwhile. OpenSSL
// writes the socket with write(2), which raises SIGPIPE on a connection the client
// closed; on a data connection that is an error of the transfer, not the end of
// the session.
class SigpipeHeld {
public:
    SigpipeHeld();
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t previous_{};
};
