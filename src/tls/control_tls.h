// TLS on the control connection, from AUTH TLS to the end of the session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Run the handshake of AUTH TLS on the control socket `fd`, which stays
// non-blocking from then on, bounded by `timeout_seconds`. False, with the reason
// in `error`, when it failed: the connection is then unusable.
bool start_control_tls(int fd, long long timeout_seconds, char* error, std::size_t error_size);

// True once the control connection runs TLS.
bool control_runs_tls();

// Hand `size` bytes to the control connection's TLS without waiting: the bytes
// taken, or -1 with errno (EAGAIN when the socket has no room now). The control
// output stream's writer once TLS is on.
ssize_t write_control_tls(const char* data, std::size_t size);

// A stdio stream that reads the control connection through its TLS, waiting for
// data as a blocking read would; a signal interrupts the wait (EINTR). Null when
// it cannot be made.
FILE* open_control_tls_input();

// True when a read of the control connection's TLS would not wait: a command's
// bytes are there, or the client closed or broke the connection. Processes what
// else arrived (a record that carries no command) without waiting.
bool control_tls_has_input();

// True when the control connection's TLS holds decrypted bytes nobody read yet.
bool control_tls_buffered();

// Send the control connection's close_notify, without waiting for room or for
// the client's answer; nothing when it runs no TLS. For the end of the session.
void end_control_tls();
