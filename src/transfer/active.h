// Active-mode destinations: PORT, LPRT, EPRT and their checks; the wire numbers of
// address families.
#pragma once

#include "platform/socket_address.h"

// Check `candidate`, the destination a whole PORT, LPRT or EPRT line gave; `family`
// is the family the command stands for, -1 for EPRT. Accepted, it becomes
// active_dest and use_default_dest is cleared; refused, active_dest stays as it was
// and use_default_dest is set, so no refused destination is ever connected to.
// Sends exactly one reply.
void check_port_command(const char* command, int family, const SocketAddress& candidate);

// Parse an EPRT argument "<d>proto<d>address<d>port<d>" into `candidate`. Returns 0
// when it was set, -1 when refused (the reply has been sent and use_default_dest
// set). active_dest is not touched: only check_port_command writes it.
int cmd_eprt(const char* argument, SocketAddress& candidate);

// EPSV/EPRT protocol numbers: 1 IPv4, 2 IPv6; -1 for anything else.
int family_to_epsv_proto(int family);
int epsv_proto_to_family(int protocol);

// 522 "<text>, use (<n>)" with the control connection's protocol number, or 501
// "<text>" when it has none.
void reply_epsv_unsupported(const char* text);
