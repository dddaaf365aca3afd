// The built-in directory lister: a classic `ls` inside the server, so that LIST and
// STAT of a path work for confined users with no listing program in their tree.
#pragma once

#include <sys/types.h>

// Parse `argv` (argv[0] is ignored) as an `ls` command line, list the operands on
// standard output (stdio) and write diagnostics to standard error. Returns the exit
// status (0, or 1 after any error) instead of ending the process; the output is
// flushed before it returns, so a caller may `_exit` with the result at once.
// Callable again in the same process: the option parser and all lister state are
// reset at the start of every call. Meant for a forked child: it sets the locale
// from the environment (or takes the one lister_preload_locale loaded), and the
// walk changes the current directory while it runs (it returns to the starting
// directory at the end).
int lister_main(int argc, char** argv);

// The option half of lister_main: reset the lister's state to its defaults, apply
// the option letters of `argv` (argv[0] is ignored; parsing stops at the first
// operand or "--") and settle the walk options, the sort and the format they
// select. Returns the index of the first operand (`argc` when there is none), or
// -1 after a letter the lister does not know: the usage text has then gone to
// standard error and the exit status is 1. Touches no file and no locale.
int parse_lister_options(int argc, char** argv);

// Load the locale the environment names now, for every later lister_main in this
// process and its children. The server calls it at start-up: after a chroot the
// locale files (and what they name) would come from the user's own tree. When
// the environment's locale cannot be loaded, listings use the "C" locale.
void lister_preload_locale();

// Have later lister_main calls in this process choose their defaults ("-A" for
// the superuser) as for real user id `uid`, not the process's own: a forked lister
// gives up its session's ids before it lists, and still lists as its session would.
void lister_defaults_for_real_uid(uid_t uid);
