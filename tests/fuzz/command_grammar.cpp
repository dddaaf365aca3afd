// The lexer and the grammar: command lines into parse_command, before and after a
// login, the way the command loop hands them over.
//
// Input: one control byte, then lines separated by LF (each keeps its LF, as the
// reader returns it; a line longer than the reader takes is dropped, as the
// reader drops it). Bit 0 of the control byte logs the session in; bits 1-5 set
// the class flags that only change checks and replies (checkportcmd, denyquick,
// hidesymlinks, private, sanenames).
//
// Not every line reaches the grammar, and not every command that parses is carried
// out. The target runs as root in the machine's own tree and must stay harmless
// and repeatable, so:
// - the class never has the upload, modify and passive flags: STOR, STOU, APPE,
//   DELE, MKD, RMD, RNFR, RNTO, SITE CHMOD and SITE UMASK parse in full and are
//   then refused by their permission check, PASV, LPSV and EPSV by the class;
// - USER, PASS (PAM, identity changes) and QUIT (ends the process) are never
//   handed to the grammar, and after the login neither are RETR, LIST, NLST, MLSD,
//   STAT and SIZE, which open data connections, fork the lister or read whole
//   files. Before the login these reach the grammar, which parses their arguments
//   and answers 530;
// - the lexer itself classifies each line (its command terminal), so a spelling
//   the lexer accepts cannot slip past the list;
// - every line must be answered by exactly one final reply (a client reads one per
//   command), and every reply line must be whole;
// - the line runs in a scratch directory and the directory is restored after
//   every input, so CWD changes nothing for the next one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/session.h"
#include "command/command_state.h"
#include "command/grammar.h"
#include "command/lexer.h"
#include "config/class_settings.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "command_grammar";
constexpr std::size_t max_lines = 64;

constexpr Token never_carried_out[] = {USER, PASS, QUIT};
constexpr Token not_after_login[] = {RETR, LIST, NLST, MLSD, STAT, SIZE};

constexpr std::uint32_t harmless_flags[] = {class_flag::checkportcmd, class_flag::denyquick,
                                            class_flag::hidesymlinks, class_flag::private_,
                                            class_flag::sanenames};

int start_dir = -1;
int scratch_fd = -1;

bool listed(Token token, const Token* list, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (list[i] == token) return true;
    }
    return false;
}

// The command terminal the lexer finds for the line in command_line; the line and
// the lexer are left as they were.
Token command_terminal() {
    char saved[command_line_size];
    std::memcpy(saved, control_channel.command_line, sizeof saved);
    command_state.lexer_state = COMMAND_WORD;
    command_state.lexer_position = 0;
    Token token = next_token();
    std::memcpy(control_channel.command_line, saved, sizeof saved);
    command_state.lexer_state = COMMAND_WORD;
    command_state.lexer_position = 0;
    command_state.line_replied = false;
    command_state.lookahead_fetched = false;
    return token;
}

bool may_parse(Token token) {
    if (listed(token, never_carried_out, std::size(never_carried_out))) return false;
    return !login_state.login_complete ||
           !listed(token, not_after_login, std::size(not_after_login));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (start_dir == -1) {
        start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        scratch_fd = open(fuzz::scratch_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (start_dir < 0 || scratch_fd < 0) fuzz::finding(target, "cannot open the directories");
    }
    std::uint8_t control = 0;
    if (!fuzz::begin_input_with_control(data, size, control)) return 0;
    if (fchdir(scratch_fd) != 0) fuzz::finding(target, "cannot enter the scratch directory");
    std::snprintf(login_state.login_dir, sizeof login_state.login_dir, "%s", fuzz::scratch_dir());
    login_state.login_complete = (control & 1) != 0;
    curclass.flags = 0;
    for (std::size_t i = 0; i < std::size(harmless_flags); ++i) {
        if ((control & (2u << i)) != 0) curclass.flags |= harmless_flags[i];
    }

    std::size_t lines = 0;
    for (std::size_t at = 0; at < size && lines < max_lines; ++lines) {
        std::size_t length = 0;
        while (at + length < size && data[at + length] != '\n')
            ++length;
        if (at + length < size) ++length;  // the LF belongs to the line
        const std::uint8_t* line = data + at;
        at += length;
        if (length >= static_cast<std::size_t>(command_read_size)) continue;
        std::memcpy(control_channel.command_line, line, length);
        control_channel.command_line[length] = '\0';
        if (!may_parse(command_terminal())) continue;
        const std::size_t before = fuzz::reply_size();
        parse_command();
        int finals = fuzz::final_replies(fuzz::replies(before));
        if (finals < 1) fuzz::finding(target, "a command line got no final reply");
        if (finals > 1) fuzz::finding(target, "a command line got more than one final reply");
        if (command_state.lexer_state != COMMAND_WORD)
            fuzz::finding(target, "the lexer is not back at a command word after a line");
        if (command_state.token_value.string != nullptr)
            fuzz::finding(target, "a string terminal was left behind");
        if ((curclass.flags & (class_flag::upload | class_flag::modify | class_flag::passive)) != 0)
            fuzz::finding(target, "a command widened the class's rights");
    }
    fuzz::check_reply_lines(target, fuzz::replies());
    alarm(0);
    if (fchdir(start_dir) != 0) fuzz::finding(target, "cannot return to the start directory");
    return 0;
}
