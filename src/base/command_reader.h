// Reading command lines from the control connection.
#pragma once

#include <cstdio>

// Read one command line into `buffer` (NUL-terminated, its line feed kept).
// Returns 0 for a line, -1 at end of input before any byte, -2 when the line was
// too long (its rest has been read and dropped). Telnet option requests are
// refused on the spot. A line waiting in pending_line is taken first.
int read_command_line(char* buffer, int size, FILE* stream);
