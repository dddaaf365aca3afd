/*
 * Builds the built-in lister's argument vector from the server's option words and a client's
 * argument. All words are first stored as strings in `command.words`. Only then is `argv` filled
 * with pointers into those strings, with builtin_lister_program first and a null last, so no later
 * growth of `words` can move the strings `argv` points at.
 */
#include "pipe/lister_command.h"

#include <cstring>

#include "pipe/command_pipe.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Append the words of `argument` to `words` as build_lister_command describes.
void split_client_argument(std::vector<std::string>& words, const char* argument) {
    // An argument with no leading "-", or with no blank, is kept whole. So "-l" stays one word,
    // and so does "my file".
    if (argument[0] != '-' || std::strpbrk(argument, " \t") == nullptr) {
        words.emplace_back(argument);
        return;
    }
    const char* rest = argument;
    // Example "-l -a my dir": "-l" and "-a" are each cut at the next blank, and the blanks after
    // each are skipped. The loop stops at "my dir", which does not begin with "-".
    while (rest[0] == '-') {
        const char* end = rest;
        while (*end != '\0' && !is_blank(*end))
            ++end;
        words.emplace_back(rest, static_cast<std::size_t>(end - rest));
        while (is_blank(*end))
            ++end;
        rest = end;
    }
    // When only option words and blanks were sent, as in "-l ", rest is empty and no path word is
    // added.
    if (rest[0] != '\0') words.emplace_back(rest);
}

}  // namespace

void build_lister_command(ListerCommand& command, std::initializer_list<const char*> fixed,
                          const char* argument) {
    command.words.clear();
    command.argv.clear();
    for (const char* word : fixed)
        command.words.emplace_back(word);
    if (argument != nullptr) split_client_argument(command.words, argument);
    // The words are complete before any pointer into them is taken.
    command.argv.push_back(builtin_lister_program);
    for (const std::string& word : command.words)
        command.argv.push_back(word.c_str());
    command.argv.push_back(nullptr);
}
