// The built-in lister's argument vector for a client's LIST, NLST or STAT
// argument, which may carry ls options in front of the path.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// An argument vector that owns its words. Filled in place by
// `build_lister_command`; `argv` points into `words`, so the record is neither
// copied nor moved once built.
struct ListerCommand {
    std::vector<std::string> words;
    std::vector<const char*> argv;  // builtin_lister_program, the words, then null
};

// Fill `command` with builtin_lister_program, the `fixed` words (the server's own
// options), then the client's `argument` (none: nothing). An argument that begins
// with "-" and holds a blank is split: each leading blank-separated word that
// begins with "-" becomes an option word of its own, and whatever follows them,
// blanks inside kept, is one path. Any other argument is one word as it stands, so
// a name with blanks stays one name. Clients send "LIST -l dir" and mean dir.
void build_lister_command(ListerCommand& command, std::initializer_list<const char*> fixed,
                          const char* argument);
