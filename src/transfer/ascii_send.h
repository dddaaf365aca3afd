// Sending in TYPE A: line feeds go out as CR LF.
#pragma once

#include <cstdio>

// The copy loop of an ASCII download: every byte of `source` (a fresh stream,
// read through its descriptor; a file or a command's output) is sent on `data` (a
// fresh data connection, written through its descriptor), a line feed as CR LF, in
// blocks of at most 64 KiB. Counts each source byte in transfer_bytes_done and each
// byte sent in the traffic counters (and, with `count_as_data`, in the data
// counters). Between blocks it acts on an urgent ABOR or STAT. The idle alarm is
// re-armed each time another 4096 bytes have gone out. Returns true when all was
// sent; false after the failure reply (551 for the source, 426 for the data
// connection, 451 without memory) or the abort's replies.
bool send_ascii(FILE* source, FILE* data, bool count_as_data);
