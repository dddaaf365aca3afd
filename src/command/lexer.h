// The lexer that splits command_line into the grammar's terminals.
#pragma once

#include "command/command_state.h"
#include "command/tables.h"

// The next terminal of command_line; may send the lexer's 500/501/502 replies, after
// which it returns END_OF_INPUT with lexer_state back at COMMAND_WORD.
Token next_token();

// Reply 500 "'<line>': command not understood." unless the line has been answered.
void reply_not_understood();
