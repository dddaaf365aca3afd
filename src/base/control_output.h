// The control connection's output stream: every write waits for the client at most
// the class's idle time-out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// A write stream on descriptor `fd` (the stream never closes it). Each write hands
// the bytes to the socket without blocking and, while the client takes nothing,
// waits for room at most the idle time-out (counted afresh whenever bytes move). A
// client that takes nothing for that long ends the session as timed out, without
// any further write. Descriptors that are no sockets (tests
// write to files) are written as they are. Null when no stream can be made.
FILE* open_control_output(int fd);

// Close a stream of open_control_output without writing what it still buffers
// (its descriptor may already be gone or belong to somebody else).
void discard_control_output(FILE* stream);

// True while the stream hands bytes to the socket (and perhaps waits for room): a
// reply written from a signal handler now would re-enter that write inside stdio,
// and wait once more for a client that does not read.
bool control_write_in_progress();

// From now on, control writes never wait: what the socket does not take at once
// is dropped. For the last words of a session that is ending anyway.
void control_output_never_wait();

// What the stream asks of the session, given at start-up: `timeout` tells the
// idle time-out in seconds (0 or less: wait as long as it takes), `timed_out` ends
// a session whose client let it pass (end_session(1) when it returns or is null).
void set_control_output_limits(long long (*timeout)(), void (*timed_out)());

// Write the control connection through `writer` from now on (TLS after AUTH
// TLS). It has send's contract without waiting: the bytes taken, or -1 with errno,
// EAGAIN when the socket has no room now.
void set_control_writer(ssize_t (*writer)(const char* data, std::size_t size));
