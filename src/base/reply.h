// The one writer of the control connection: replies, counted writes, and the
// bytes-sent count every other writer to the client uses.
#pragma once

#include <cstddef>
#include <cstdio>

// The two stdio streams of the control connection (descriptors 0 and 1 in a
// session; tests may attach any pair of streams on one socket).
extern FILE* control_in;
extern FILE* control_out;

// Attach the control streams; main calls it with stdin and stdout. Replies are read
// from `in` as it is; they are written to the descriptor of `out` through a stream of
// open_control_output (control_output.h), so no write to the client can wait longer
// than the idle time-out. The stream attached before is closed without writing.
void attach_control_channel(FILE* in, FILE* out);

// Let go of the control streams: the stream attach_control_channel made is closed
// without writing; the streams it was given stay the caller's.
void detach_control_channel();

// Read commands from `in` from now on (the control connection's TLS after AUTH
// TLS). The stream read before stays open: it is stdin, whose descriptor is the
// socket itself.
void replace_control_input(FILE* in);

// True when the control input stream holds bytes it read but nobody took yet.
bool control_input_buffered();

constexpr std::size_t reply_buffer_size = 2148;

// Write one reply line: code > 0 "NNN text", code < 0 "NNN-text" (first line of a
// multi-line reply), code 0 "    text". Cut to 2147 characters, CR LF added,
// flushed at once, counted as traffic, logged with -d (end_reply_line). The text
// goes out as write_reply_text writes it, so no CR or LF in it (a file name, say)
// can end the line.
void send_reply(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formatted write to a stream; the bytes written are added to the traffic counters.
// On the control connection a call writes at most one line: when the format ends in
// CR LF, the last CR LF ends the line; every other CR or LF is text and goes out as
// write_reply_text writes it. Other streams (data connections) get the bytes as
// they are.
void counted_printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Write `length` bytes of text inside a reply line on the control connection,
// counted as traffic. Nothing in the text can end the line or start another: a CR
// is sent as CR NUL (RFC 2640), a LF as NUL; every other byte as it is.
void write_reply_text(const char* text, std::size_t length);

// End the reply line on the control connection with CR LF, counted as traffic,
// without flushing. With -d the whole line, whatever wrote its pieces, is logged
// as "<--- " and the text (send_reply and counted_printf end their lines here).
void end_reply_line();

// Count bytes written to the client by a writer of its own (the Telnet answers).
void count_bytes_sent(long long bytes);

// Reply `code` "<text>: <strerror(errno)>."; errno is left as it was.
void reply_with_errno(int code, const char* text);
