// FEAT, the MLST facts OPTS selects, MLST and MLSD.
#pragma once

// FEAT: 211 with the extensions (MDTM, MLST with its facts, the selected ones
// marked "*", REST STREAM, SIZE, TVFS).
void cmd_feat();
// OPTS MLST: `options` (null or empty: none) selects the facts MLST and MLSD show;
// 501 when the text is malformed, else 200 naming the facts now selected.
void opts_mlst(const char* options);
// MLST: 250 with the one entry line of `path` (borrowed; null: the current
// directory) carrying the selected facts; 550 with the error when it cannot be
// read.
void cmd_mlst(const char* path);
// MLSD moves its listing like any transfer: every entry is written under the idle
// alarm, and an urgent ABOR or STAT is answered between entries.
void cmd_mlsd(const char* path);

constexpr int unique_fact_size = 23;
// The Unique fact: base64 (RFC 4648, no padding) of the device and the inode, each
// as 8 bytes least significant first: 22 characters and a NUL in `text`.
void unique_fact_text(unsigned long long device, unsigned long long inode, char* text);

// Every fact shown again, as before any OPTS MLST.
void reset_mlst_facts();
