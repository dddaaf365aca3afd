// TLS on data connections (PROT P): the handshake that must resume the control
// connection's session, the copy loops' sends and receives, and the stream that
// listings are written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

enum class DataTlsStart {
    ready,        // the data connection runs TLS on the control connection's session
    failed,       // the handshake failed or timed out
    not_resumed,  // a full handshake: not the control connection's client
};

// Run the handshake on the connected data socket `fd`, which is non-blocking
// from then on. Only a connection that resumed the control connection's TLS
// session is taken; another is closed down without a byte of data.
// `client_reads` is false for uploads, whose client reads nothing.
DataTlsStart start_data_tls(int fd, bool client_reads, long long timeout_seconds);

// True when `fd` is the data socket and runs TLS.
bool data_runs_tls(int fd);

// True when the kernel encrypts what is written to `fd` (kernel TLS), so the
// file can go to it with sendfile.
bool data_kernel_encrypts(int fd);

// One attempt to send or receive on a TLS data socket without waiting: bytes
// moved, 0 at the end of the client's data (receive), or -1 with errno (EAGAIN:
// wait for data_wait_events, then try again with the same arguments).
ssize_t send_data_tls(const void* data, std::size_t size);
ssize_t receive_data_tls(void* buffer, std::size_t size);

// The poll events a TLS data socket waits for after an EAGAIN; `plain` for a
// socket without TLS.
short data_wait_events(int fd, short plain);

// End the data connection's TLS: its close_notify goes out (waiting at most
// `timeout_seconds` for room), then its state is freed. The socket stays open.
void end_data_tls(long long timeout_seconds);

// A stdio stream over the TLS data socket `fd`, buffered in `buffer`; closing it
// ends the TLS and closes the socket. Its writes wait for room as a blocking
// socket's would, and a signal interrupts the wait (EINTR).
FILE* open_data_tls_stream(int fd, const char* mode, char* buffer, std::size_t buffer_size,
                           long long timeout_seconds);
