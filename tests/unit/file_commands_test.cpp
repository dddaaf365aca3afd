// CWD, PWD, MKD, RMD, DELE, RNFR/RNTO and SIZE in the test's private directory.
#include <sys/stat.h>

#include <fstream>

#include "files/logical_cwd.h"

#include <string>
#include "session_fixture.h"

namespace {

// Every test here starts from a logged-in session, so the helpers only prepare entries on disk and
// probe what the server's commands left behind.
class FileCommandsTest : public SessionTest {
protected:
    // The base SetUp runs first, so log_in acts on the session state the base has prepared.
    void SetUp() override {
        SessionTest::SetUp();
        log_in();
    }
    // Binary mode writes the bytes exactly, so the file "a\nb" is three bytes on disk for the SIZE
    // cases. The temporary stream is flushed and closed at the end of the statement, before the
    // next command runs.
    static void write_file(const std::string& name, const std::string& content) {
        std::ofstream(name, std::ios::binary) << content;
    }
    // lstat does not follow links, so a symlink counts as existing even when it dangles. Any
    // failure returns false, not only a missing entry.
    static bool exists(const std::string& name) {
        struct stat st {};
        return lstat(name.c_str(), &st) == 0;
    }
};

// The directory is tracked as the absolute logical path under work_dir_, with no trailing slash. A
// failed CWD answers 550 with the system error text.
TEST_F(FileCommandsTest, CwdAndPwd) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    EXPECT_EQ(run("CWD sub"), "250 CWD command successful.\r\n");
    EXPECT_EQ(run("PWD"), "257 \"" + work_dir_ + "/sub\" is the current directory.\r\n");
    EXPECT_EQ(run("CDUP"), "250 CWD command successful.\r\n");
    EXPECT_EQ(run("XPWD"), "257 \"" + work_dir_ + "\" is the current directory.\r\n");
    EXPECT_EQ(run("CWD missing"), "550 missing: No such file or directory.\r\n");
    // The login directory is pointed at the work directory so that a bare CWD has a known target.
    // The CWD sub that follows moves away first, so the return is observable.
    std::strcpy(login_state.login_dir, work_dir_.c_str());
    run("CWD sub");
    EXPECT_EQ(run("CWD"), "250 CWD command successful.\r\n");
    EXPECT_EQ(std::string(logical_cwd), work_dir_);
}

// PWD doubles each quote inside the path, so the directory say "hi" appears as say ""hi"" between
// the outer quotes.
TEST_F(FileCommandsTest, PwdDoublesQuotes) {
    ASSERT_EQ(mkdir("say \"hi\"", 0755), 0);
    run("CWD say \"hi\"");
    EXPECT_EQ(run("PWD"), "257 \"" + work_dir_ + "/say \"\"hi\"\"\" is the current directory.\r\n");
}

// The 257 reply echoes the argument as typed, not the absolute path, and doubles quotes the same
// way PWD does.
TEST_F(FileCommandsTest, MkdNamesThePathAsGiven) {
    EXPECT_EQ(run("MKD new"), "257 \"new\" directory created.\r\n");
    EXPECT_EQ(run("MKD new"), "550 new: File exists.\r\n");
    EXPECT_EQ(run("MKD a\"b"), "257 \"a\"\"b\" directory created.\r\n");
    EXPECT_EQ(run("RMD new"), "250 RMD command successful.\r\n");
    EXPECT_FALSE(exists("new"));
    EXPECT_EQ(run("RMD new"), "550 new: No such file or directory.\r\n");
}

// DELE removes both plain files and empty directories. A non-empty directory is refused with its
// error text, and its contents stay in place.
TEST_F(FileCommandsTest, DeleRemovesFilesAndEmptyDirectories) {
    write_file("f", "x");
    ASSERT_EQ(mkdir("empty", 0755), 0);
    ASSERT_EQ(mkdir("full", 0755), 0);
    write_file("full/inside", "x");
    EXPECT_EQ(run("DELE f"), "250 DELE command successful.\r\n");
    EXPECT_EQ(run("DELE empty"), "250 DELE command successful.\r\n");
    EXPECT_EQ(run("DELE full"), "550 full: Directory not empty.\r\n");
    EXPECT_FALSE(exists("f"));
    EXPECT_FALSE(exists("empty"));
    EXPECT_TRUE(exists("full/inside"));
}

TEST_F(FileCommandsTest, RenameNeedsASuccessfulRnfrJustBefore) {
    write_file("a", "content");
    EXPECT_EQ(run("RNFR a"), "350 File exists, ready for destination name\r\n");
    EXPECT_EQ(run("RNTO b"), "250 RNTO command successful.\r\n");
    EXPECT_TRUE(exists("b"));
    EXPECT_FALSE(exists("a"));

    EXPECT_EQ(run("RNFR b"), "350 File exists, ready for destination name\r\n");
    // Any command between RNFR and RNTO, even NOOP, makes the server forget the remembered source.
    run("NOOP");
    EXPECT_EQ(run("RNTO c"), "503 Bad sequence of commands.\r\n");

    EXPECT_EQ(run("RNFR missing"), "550 missing: No such file or directory.\r\n");
    EXPECT_EQ(run("RNTO c"), "503 Bad sequence of commands.\r\n");

    run("RNFR b");
    // When the rename itself fails, the reply names "rename" rather than either path, and the
    // source is kept.
    EXPECT_EQ(run("RNTO nodir/c"), "550 rename: No such file or directory.\r\n");
    EXPECT_TRUE(exists("b"));
}

TEST_F(FileCommandsTest, SizeDependsOnTheType) {
    write_file("three", "a\nb");
    write_file("empty", "");
    write_file("limit", std::string(10240, 'x'));
    write_file("over", std::string(10241, 'x'));
    ASSERT_EQ(mkdir("dir", 0755), 0);
    struct Case {
        const char* type;
        const char* line;
        const char* reply;
    } cases[] = {
        {"TYPE A", "SIZE three", "213 4\r\n"},
        {"TYPE A", "SIZE empty", "213 0\r\n"},
        {"TYPE A", "SIZE limit", "213 10240\r\n"},
        {"TYPE A", "SIZE over", "550 over: file too large for SIZE.\r\n"},
        {"TYPE A", "SIZE dir", "550 dir: not a plain file.\r\n"},
        {"TYPE A", "SIZE missing", "550 missing: No such file or directory.\r\n"},
        {"TYPE I", "SIZE three", "213 3\r\n"},
        {"TYPE I", "SIZE over", "213 10241\r\n"},
        {"TYPE I", "SIZE missing", "550 missing: not a plain file.\r\n"},
        {"TYPE L 8", "SIZE dir", "550 dir: not a plain file.\r\n"},
    };
    // Each case sets its type first, because the type persists from one command to the next.
    for (const Case& c : cases) {
        run(c.type);
        EXPECT_EQ(run(c.line), c.reply) << c.type << " / " << c.line;
    }
    // TYPE E is refused as a command, so the stored type is set directly to reach SIZE's own
    // answer for type E.
    transfer_parameters.transfer_type = TYPE_E;
    EXPECT_EQ(run("SIZE three"), "504 SIZE not implemented for Type E.\r\n");
}

// A relative path is resolved against base. A relative link is followed from its own directory and
// an absolute link from the root. Each .. applies to the resolved directory, not to the text, and
// .. at the root stays at the root.
TEST_F(FileCommandsTest, LogicalPathResolvesLinksAndParentSteps) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(mkdir("real/deeper", 0755), 0);
    ASSERT_EQ(symlink("real", "relative"), 0);
    ASSERT_EQ(symlink((work_dir_ + "/real/deeper").c_str(), "absolute"), 0);
    ASSERT_EQ(symlink("loop-b", "loop-a"), 0);
    ASSERT_EQ(symlink("loop-a", "loop-b"), 0);
    const char* base = work_dir_.c_str();
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"relative", work_dir_ + "/real"},
        {"relative/deeper", work_dir_ + "/real/deeper"},
        {"absolute", work_dir_ + "/real/deeper"},
        {"absolute/..", work_dir_ + "/real"},
        {".//real/./deeper", work_dir_ + "/real/deeper"},
        {"/", "/"},
        {"/../tmp", "/tmp"},
    };
    for (const Case& c : cases) {
        std::string built;
        // ASSERT stops at the first path that fails to resolve, so the EXPECT never compares an
        // unfinished result.
        ASSERT_TRUE(build_logical_path(base, c.path, built)) << c.path;
        EXPECT_EQ(built, c.expected) << c.path;
    }
    // A cycle of links gives up instead of going round for ever.
    std::string built;
    EXPECT_FALSE(build_logical_path(base, "loop-a", built));
}

}  // namespace
