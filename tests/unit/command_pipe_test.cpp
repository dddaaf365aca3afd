// Command pipes: glob expansion of the arguments, the built-in lister, external
// programs with the user's identity, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/session.h"
#include "login/login_state.h"
#include "pipe/command_pipe.h"

namespace {

// Reads byte by byte until EOF, which for a read pipe comes only once the child has closed its
// output.
std::string read_all(FILE* stream) {
    std::string text;
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream))
        text.push_back(static_cast<char>(c));
    return text;
}

// status is what close_command_pipe returns. The value -2 marks a pipe that could not be opened, a
// value these tests never expect.
struct Output {
    std::string text;
    int status;
};

// Builds the null-terminated argv the pipe needs. An error_fd of -1 leaves error output out of the
// stream, while command_error_to_output joins it in.
Output run_pipe(std::initializer_list<const char*> words, int error_fd = -1) {
    std::vector<const char*> argv(words);
    argv.push_back(nullptr);
    FILE* stream = open_command_pipe(argv.data(), "r", error_fd);
    if (stream == nullptr) return {"<no pipe>", -2};
    std::string text = read_all(stream);
    // Closing only after reading everything makes status the program's final result.
    return {text, close_command_pipe(stream)};
}

class CommandPipe : public testing::Test {
protected:
    // Each test gets a fresh directory holding a.txt, b.txt and c.log, each containing its own
    // name.
    void SetUp() override {
        char pattern[] = "/tmp/wharfd-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* name : {"a.txt", "b.txt", "c.log"})
            std::ofstream(dir + "/" + name) << name;
        // No account is set, so a test that sets one cannot leak it into the next.
        login_state.user_account = nullptr;
    }
    void TearDown() override {
        login_state.user_account = nullptr;
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string dir;
};

// Only arguments after the program are globbed. A pattern matching nothing stays literal. Braces
// expand in written order (c.log before a.txt), and "~root" becomes root's home.
TEST_F(CommandPipe, ArgumentsButTheFirstAreGlobbed) {
    std::string pattern = dir + "/*.txt";
    Output out = run_pipe({"/bin/echo", pattern.c_str()});
    EXPECT_EQ(out.text, dir + "/a.txt " + dir + "/b.txt\n");
    EXPECT_EQ(out.status, 0);
    std::string nothing = dir + "/*.none";
    EXPECT_EQ(run_pipe({"/bin/echo", nothing.c_str()}).text, nothing + "\n");
    std::string braces = dir + "/{c.log,a.txt}";
    EXPECT_EQ(run_pipe({"/bin/echo", braces.c_str()}).text, dir + "/c.log " + dir + "/a.txt\n");
    EXPECT_EQ(run_pipe({"/bin/echo", "~root"}).text, "/root\n");
}

// "/bin/ls" is listed by the built-in lister. A missing path gives no text on the stream and
// status 1.
TEST_F(CommandPipe, BuiltInListerNeedsNoProgramFile) {
    Output out = run_pipe({"/bin/ls", "-1", dir.c_str()});
    EXPECT_EQ(out.text, "a.txt\nb.txt\nc.log\n");
    EXPECT_EQ(out.status, 0);
    std::string missing = dir + "/missing";
    Output failed = run_pipe({"/bin/ls", missing.c_str()});
    EXPECT_EQ(failed.text, "");
    EXPECT_EQ(failed.status, 1);
}

TEST_F(CommandPipe, ErrorOutputGoesWhereTheCallerSays) {
    std::string missing = dir + "/missing";
    // With errors joined to output, the lister's message naming the missing path appears in the
    // stream itself.
    Output joined = run_pipe({"/bin/ls", missing.c_str()}, command_error_to_output);
    EXPECT_NE(joined.text.find(missing), std::string::npos) << joined.text;
    EXPECT_NE(joined.text.find("No such file or directory"), std::string::npos);
}

// An exit code passes through as given, a signal death and a missing program both give 1, and a
// stream not opened here gives -1. The mode "rw" is refused with null.
TEST_F(CommandPipe, ExitStatusesOfPrograms) {
    EXPECT_EQ(run_pipe({"/bin/sh", "-c", "exit 3"}).status, 3);
    EXPECT_EQ(run_pipe({"/bin/sh", "-c", "kill -9 $$"}).status, 1);
    Output absent = run_pipe({"/no/such/program"});
    EXPECT_EQ(absent.text, "");
    EXPECT_EQ(absent.status, 1);
    FILE* plain = std::fopen("/dev/null", "r");
    EXPECT_EQ(close_command_pipe(plain), -1);
    std::fclose(plain);
    const char* argv[] = {"/bin/true", nullptr};
    EXPECT_EQ(open_command_pipe(argv, "rw", -1), nullptr);
}

// Real and effective uid and real gid must all be nobody's, not only the effective ones.
TEST_F(CommandPipe, ProgramsRunAsTheUserForReal) {
    passwd* nobody = copy_passwd_entry("nobody");
    ASSERT_NE(nobody, nullptr);
    login_state.user_account = nobody;
    Output ids = run_pipe({"/bin/sh", "-c", "id -ru; id -u; id -rg"});
    EXPECT_EQ(ids.text, std::to_string(nobody->pw_uid) + "\n" + std::to_string(nobody->pw_uid) +
                            "\n" + std::to_string(nobody->pw_gid) + "\n");
}

// A descriptor the session holds without close-on-exec (as the C library's utmp
// descriptor once was) is closed in the child all the same.
TEST_F(CommandPipe, ProgramsGetNothingAboveTheStandardDescriptors) {
    // Left open without close-on-exec, this pipe would reach the child unless the child's setup
    // closes it.
    int inheritable[2];
    ASSERT_EQ(pipe(inheritable), 0);
    // The reporting program prints each open descriptor number on its own line, so only 0, 1 and 2
    // may appear.
    Output out = run_pipe({FD_REPORT_BINARY}, command_error_to_output);
    close(inheritable[0]);
    close(inheritable[1]);
    EXPECT_EQ(out.status, 0);
    std::vector<int> numbers;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);)
        numbers.push_back(std::stoi(line));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << out.text;
}

// The child's input is not the session's descriptor 0 (the client's commands).
TEST_F(CommandPipe, ReadingProgramsSeeAnEmptyInput) {
    // Descriptor 0 is saved, then replaced by a pipe holding a command line. cat printing nothing
    // proves the child reads some other input.
    int keep = dup(0);
    int fake_control[2];
    ASSERT_EQ(pipe(fake_control), 0);
    ASSERT_EQ(write(fake_control[1], "NOOP\r\n", 6), 6);
    close(fake_control[1]);
    dup2(fake_control[0], 0);
    close(fake_control[0]);
    Output out = run_pipe({"/bin/cat"});
    dup2(keep, 0);
    close(keep);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.status, 0);
}

// In write mode, closing the stream returns 0 only once the program has exited, so the file is
// complete when it is read.
TEST_F(CommandPipe, WriteModeFeedsTheProgram) {
    std::string target = dir + "/written";
    std::string script = "cat > " + target;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    FILE* stream = open_command_pipe(argv, "w", -1);
    ASSERT_NE(stream, nullptr);
    std::fputs("through the pipe\n", stream);
    EXPECT_EQ(close_command_pipe(stream), 0);
    std::ifstream in(target);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "through the pipe");
}

}  // namespace
