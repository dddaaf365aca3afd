// Receiving files: STOR, APPE and STOU.
#pragma once

// Receive a file from the client into `name` (borrowed from the grammar, which has
// checked the upload permission). `mode` "w" replaces the file (STOR, STOU), "a"
// appends to it (APPE); with a REST offset the file is opened for update instead
// and the data written from that point (in TYPE A counted with a line feed as two
// bytes). `unique` (STOU) never writes into an existing file: the data goes to
// `name`, or "<name>.<n>" for the first n up to 99 that is free, each created
// exclusively, and a restart point is refused. Replies: 553 when the file cannot
// be opened or created, 550 when the restart point cannot be reached, the 150 and
// 425 of the data connection, then 226 (naming the unique file for STOU), or 426,
// 452 or 451 when the copy fails. The size limit (maxfilesize), the upload rate
// (rateput) and an urgent ABOR or STAT apply while the data moves; an upload that
// stalls for the idle time-out ends the session as a lost connection. Every
// outcome is counted and goes to the transfer log.
void cmd_store(const char* name, const char* mode, bool unique);
