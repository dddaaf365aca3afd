// The commands the grammar carries out itself: transfer parameters, REST, SYST,
// QUIT, MDTM, the session's SITE commands and the RFC 2228 refusals.
#pragma once

#include "command/tables.h"
#include "transfer/parameters.h"

// What TYPE asked for, filled in while its arguments are parsed.
struct TypeRequest {
    int type = TYPE_A;  // TransferType
    int form = FORM_N;  // TransferForm
    int byte_size = 8;  // for TYPE L
};

// TYPE: A (form N only, else 504) and I set the transfer type, L only with byte
// size 8 (else 504); E is refused with 504. 200 names the type set.
void cmd_type(const TypeRequest& request);
// STRU with `structure_code` (FileStructure): only F is accepted (200); R and P
// get 504.
void cmd_stru(int structure_code);
// MODE with `mode_code` (TransferMode): only S is accepted (200); B and C get 502.
void cmd_mode(int mode_code);
// ALLO: nothing to allocate; 202.
void cmd_allo();
// REST: `offset` becomes the restart point of the next transfer (it outlives
// this one command) and any RNFR path is forgotten; 350.
void cmd_rest(long long offset);
// ABOR outside a transfer: nothing to abort; 225. (During a transfer ABOR comes
// as urgent data, handled by the copy loops.)
void cmd_abor();
// NOOP: 200.
void cmd_noop();
// SYST: 215 "UNIX Type: L8", with the version unless -V suppressed it.
void cmd_syst();
// QUIT: 221, after the session's traffic summary when a user is logged in (also
// logged with -l), then the session ends with status 0.
[[noreturn]] void cmd_quit();
// MDTM: 213 with the modification time of the regular file `path` (borrowed) as
// YYYYMMDDhhmmss in UTC; 550 for anything else.
void cmd_mdtm(const char* path);
// SITE CHMOD of `path` (borrowed) to `mode`, the octal value, -1 for a digit 8 or
// 9: checks the modify permission itself; 501 for a mode above 0777 or invalid,
// 550 with the error, else 200.
void cmd_site_chmod(int mode, const char* path);
// SITE UMASK: without `given` 200 with the current mask; else `mask` (octal, -1
// when invalid) needs the modify permission and at most 0777 (501), and 200 shows
// the new and the old mask.
void cmd_site_umask(bool given, int mask);
// SITE IDLE: without `given` 200 with the idle time-out and its maximum; else
// `seconds` from 30 up to the class's maxtimeout (501 outside) becomes the idle
// time-out of this session, at once; 200.
void cmd_site_idle(bool given, int seconds);
// SITE RATEGET (`get`) or SITE RATEPUT; `rate` null shows the current rate. A new
// rate must lie within the class maximum (maxrateget/maxrateput); when there is
// one, 0 (unlimited) is refused too.
void cmd_site_rate(bool get, const char* rate);
// AUTH, ADAT, PROT, PBSZ, CCC, MIC, CONF and ENC with their argument (`argument`
// is "" for PBSZ and CCC). Where TLS is offered, AUTH TLS, PBSZ, PROT and CCC are
// answered by tls_commands.h; everything else gets the refusal it always got
// (502, 503 or 533).
void cmd_security(Token command, const char* argument);
// OPTS: persistent options of a command of the command table; those of MLST select
// its facts (opts_mlst). `argument` is "<command> [<options>]", borrowed; the
// options are kept in the command's row (owned there) and shown with 200; 502 for
// an unknown or unimplemented command, 501 for one that takes no options.
void cmd_opts(const char* argument);
