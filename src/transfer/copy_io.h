// What every copy loop of a transfer does around its system calls: counting the
// bytes, retrying a call a signal interrupted, waiting for room on the client's
// socket. One place, so the binary and ASCII copies count and wait alike.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Count `bytes` that went out to the client: the traffic counters, and with
// `count_as_data` the data counters. transfer_bytes_done is the caller's (an ASCII
// download counts source bytes there).
void count_sent(long long bytes, bool count_as_data);

// Count `bytes` that came from the client: transfer_bytes_done, the data and the
// traffic counters.
void count_received(long long bytes);

// read(2) of up to `size` bytes, retried when a signal interrupted it; a signal
// that asked the session to end is carried out first. -1 on error, 0 at the end.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);

// Write all `length` bytes to a file, retrying interrupted writes the same way.
// False with errno set (EIO for a write that took nothing).
bool write_all_retrying(int fd, const char* buffer, std::size_t length);

// One attempt to hand `size` bytes to the non-blocking data socket `fd`, through
// its TLS under PROT P: the bytes taken, or -1 with errno (EAGAIN: wait_for_room).
// A closed connection is an error, never SIGPIPE.
ssize_t send_to_client(int fd, const void* data, std::size_t size);

// What receive_from_client returns after an ABOR that came while it waited (the
// replies are sent; the copy stops).
constexpr ssize_t receive_aborted = -2;

// Read up to `size` bytes of the client's data from `fd`: bytes read, 0 at the end,
// -1 on error, receive_aborted. A plain socket is read as read_retrying reads; a TLS
// one waits for data, and a command on the control connection ends the wait and
// is handled as urgent.
ssize_t receive_from_client(int fd, void* buffer, std::size_t size);

// Wait until the non-blocking data socket `fd` has room again. Returns at once,
// or as soon as one comes, when urgent data is pending or a signal asked the
// session to end: those signals are held while their marks are looked at and let
// through only inside the wait, so one that comes just before it still ends it.
// Under TLS a command arriving on the control connection ends the wait too.
void wait_for_room(int fd);
