// Reading command lines from the control connection.
#pragma once

#include <cstdio>

// What read_command_line found. The values are those the reader has always
// returned, so a plain int still compares with them.
enum LineRead : int {
    line_read = 0,       // a line is in the buffer
    input_ended = -1,    // the input ended before the first byte of a line
    line_too_long = -2,  // more than size - 1 bytes: the line was read and dropped
};

// Read one command line into `buffer` (`size` bytes; the line NUL-terminated, its
// line feed kept). Telnet option requests are refused on the spot. A line waiting
// in pending_line is taken first.
LineRead read_command_line(char* buffer, int size, FILE* stream);

// The end of input while a command was awaited: reply 221 "You could at least say
// goodbye." and end the session with status 0.
[[noreturn]] void end_at_end_of_input();
