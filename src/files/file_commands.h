// Directory and file commands: CWD, PWD, DELE, MKD, RMD, RNFR, RNTO, SIZE and
// STAT of a path. The grammar has checked the login and, for the commands that
// change the tree, the class's permission; every path is borrowed from it, as the
// client wrote it after "~" expansion. Each command sends exactly one final reply.
#pragma once

// Change the working directory to `path`: 550 with the error when chdir fails;
// else the directory's messages the first time it is entered, 250, and the
// logical current directory follows.
void cmd_cwd(const char* path);

// 257 with the current directory in double quotes (a '"' in it doubled); when the
// system cannot tell it, the logical current directory is entered again and shown
// instead, 550 with the error when that fails too.
void cmd_pwd();

// Remove the file (or empty directory) `path`: 250 or 550 with the error; the
// operation goes to the transfer log as "delete".
void cmd_dele(const char* path);

// Create the directory `path` (mode 0777 less the umask): 257 with the quoted
// path, or 550 with the error; logged as "mkdir".
void cmd_mkd(const char* path);

// Remove the directory `path`: 250 or 550 with the error; logged as "rmdir".
void cmd_rmd(const char* path);

// The first half of a rename: 350 when `path` exists, 550 with the error when it
// does not. Returns a copy of `path` to keep for RNTO (the caller frees it), or
// null after a 550.
char* cmd_rnfr(const char* path);

// Rename `from` (RNFR's path) to `to`: 250 or 550 with the error; logged as
// "rename" with both paths.
void cmd_rnto(const char* from, const char* to);

// 213 with the size of the regular file `path` as a transfer in the current type
// would send it: the byte count in TYPE I and L, in TYPE A every line feed counted
// twice (only for files up to 10240 bytes, else 550). 550 for anything that is not
// a plain file or cannot be read, 504 in any other type.
void cmd_size(const char* path);

// 211 with the built-in lister's long listing ("-lgA") of `path`, its warnings
// included, relayed line by line; a line that starts with a digit gets a blank in
// front. 550 when the lister cannot be started, 551 when its output cannot be
// read; a control connection that fails ends the session.
void cmd_stat_file(const char* path);
