// Receiving in TYPE A: CR LF from the client is stored as LF.
#pragma once

#include <cstdio>

// The copy loop of an ASCII upload: what the client sends on `data` (a fresh data
// connection, read through its descriptor in blocks of at most 64 KiB) is stored
// through the descriptor of `file`, at its current offset: CR LF as LF, CR NUL as
// CR, any other CR as it is (also one that ends the data), a line feed without a
// CR before it as it is and counted as bare. Every byte received is counted in
// transfer_bytes_done and the traffic and data counters, but for the LF of a CR LF
// pair. The file gets at most `maxfilesize` bytes: the byte that would pass it
// fails the copy with EFBIG. Between blocks it acts on an urgent ABOR or STAT; the
// alarm is re-armed each time another 4096 bytes have been counted. Returns true
// when all was stored, after the two warning lines of a 226 when bare line feeds
// came; false after the failure reply (426 for the data connection, 452 for the
// file or the size limit, 451 without memory) or the abort's replies.
bool receive_ascii(FILE* data, FILE* file);
