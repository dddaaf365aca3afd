// AUTH TLS, PBSZ, PROT and CCC where TLS is offered.
#pragma once

#include "command/tables.h"

// Answer `command` (AUTH, PBSZ, PROT or CCC, with its `argument`) when TLS is
// offered or already on, and return true; false when it gets the refusal of a
// server without TLS. AUTH TLS (or its old names TLS-C and SSL) answers 234 and
// runs the handshake; a failed one ends the session, as the connection is then
// unusable. PBSZ answers "PBSZ=0"; PROT C and P set the data connections'
// protection; CCC is refused, the control connection stays encrypted.
bool answer_tls_command(Token command, const char* argument);
