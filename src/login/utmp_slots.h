// Writing this session's entries into utmp ourselves: the C library's utmp
// functions replace only an entry with the same id and otherwise append, so the
// ended sessions' entries would pile up for ever.
#pragma once

#include <utmpx.h>

// Opens the utmp file `path` for reading and writing, close-on-exec. Returns the
// descriptor, or -1 when the file cannot be opened.
int open_utmp_file(const char* path);

// Writes `entry`, a USER_PROCESS or DEAD_PROCESS entry of this process, into the
// utmp file open on `fd`, over the first of:
//   1. the entry with the same id and the same process id (this session's own);
//   2. a DEAD_PROCESS entry with the same id (the one the C library would take);
//   3. the first DEAD_PROCESS entry whose line starts with "ftp" (an ended session);
//   4. a new record after the last whole record (a partial record at the end of
//      the file is written over).
// Another session's live entry and other programs' entries are never written
// over, so the file holds at most as many of our entries as sessions were ever
// live at once. Takes the write lock over the whole file that the C library's
// utmp writers take, trying for about a second at most, never longer. Returns
// true when the whole record was written; false when the lock was not granted,
// the file could not be read or the write failed (a short append is cut off again).
bool put_utmp_entry(int fd, const utmpx& entry);
