// The built-in lister's option parser: getopt over the letters LIST, STAT and
// wharfls accept, then the settling of walk options, sort and format.
//
// Input: arguments separated by NUL or LF (at most 32); the lister sees "ls"
// before them, as argv[0].
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lister/lister.h"

namespace {

constexpr const char* target = "lister_options";
constexpr std::size_t max_arguments = 32;

int quiet_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (quiet_fd == -1) quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> words{"ls"};
    std::size_t at = 0;
    while (at <= size && words.size() <= max_arguments) {
        std::size_t length = 0;
        while (at + length < size && data[at + length] != '\0' && data[at + length] != '\n')
            ++length;
        words.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // The usage text and getopt's complaints go to standard error: a fuzz run would
    // print them millions of times.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(quiet_fd, STDERR_FILENO);
    int first_operand = parse_lister_options(argc, argv.data());
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    if (first_operand != -1 && (first_operand < 1 || first_operand > argc))
        fuzz::finding(target, "the first operand is outside argv");
    for (int i = 0; i < argc; ++i) {
        if (argv[static_cast<std::size_t>(i)] != words[static_cast<std::size_t>(i)].data())
            fuzz::finding(target, "the parser reordered argv");
    }
    return 0;
}
