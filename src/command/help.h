// HELP and SITE HELP.
#pragma once

#include "command/tables.h"

// HELP on `table` (the command or the SITE table): with `command` null, 214 with
// every name in columns ("-" marks the unimplemented, "+" those OPTS configures);
// else 214 with the syntax of that command (borrowed name, any case), 504 when it
// is not implemented, 502 when the table has no such command.
void cmd_help(CommandEntry* table, const char* command);
