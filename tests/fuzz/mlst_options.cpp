// OPTS texts: OPTS MLST's list of facts, and OPTS for every command through
// cmd_opts, which keeps persistent options in the command table.
//
// Input: lines separated by LF, at most 16, each one OPTS argument as the grammar
// hands it over (no line end). A line that is the single byte 1 runs FEAT, which
// writes the selected facts out again; a line that starts with the byte 2 hands
// the rest (null when there is none) to opts_mlst directly.
#include <cstdint>
#include <string>

#include "command/builtin.h"
#include "files/mlst.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "mlst_options";
constexpr int max_lines = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin_input();
    std::size_t at = 0;
    for (int lines = 0; lines < max_lines && at < size; ++lines) {
        std::size_t length = 0;
        while (at + length < size && data[at + length] != '\n')
            ++length;
        std::string argument = fuzz::text_of(data + at, length, 1024);
        at += length + 1;
        if (argument.empty()) continue;
        const std::size_t before = fuzz::reply_size();
        if (argument == "\x01") {
            cmd_feat();
        } else if (argument[0] == '\x02') {
            opts_mlst(argument.size() > 1 ? argument.c_str() + 1 : nullptr);
        } else {
            cmd_opts(argument.c_str());
        }
        if (fuzz::final_replies(fuzz::replies(before)) != 1)
            fuzz::finding(target, "an OPTS text got no final reply or more than one");
    }
    fuzz::check_reply_lines(target, fuzz::replies());
    return 0;
}
