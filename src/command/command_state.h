// The command language's state between the terminals of a line and from one line
// to the next (command).
#pragma once

#include <cstddef>

#include "command/tables.h"

// Value of the terminal last returned by next_token.
struct TokenValue {
    const char* name = nullptr;  // command terminals: the row's name
    int number = 0;              // NUMBER: 32-bit value (truncated like atoi)
    long long number64 = 0;      // NUMBER in ARGUMENT_TOKENS: the 64-bit value
    char* string = nullptr;      // STRING: a new copy the grammar owns
};

struct CommandState {
    LexState lexer_state = COMMAND_WORD;  // COMMAND_WORD between lines
    std::size_t lexer_position = 0;       // index of the next character of command_line
    bool line_replied = false;            // a reply for this line has been sent
    TokenValue token_value{};             // value of the last terminal
    char* rename_from = nullptr;          // path remembered by RNFR (owned), or null
    Token lookahead = END_OF_INPUT;       // the grammar's next terminal, once fetched
    bool lookahead_fetched = false;       // `lookahead` holds the next terminal
};
extern CommandState command_state;

// Back to the state of a fresh connection: no REST or RNFR carry-over, the lexer at
// a line's start, and no persistent OPTS options in the command tables.
void reset_command_state();
