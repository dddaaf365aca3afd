// FEAT, OPTS, MLST and MLSD: the feature list, fact selection, the facts and the
// permission letters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "files/mlst.h"
#include "files/mlst_facts.h"
#include "session_fixture.h"

namespace {

// Every test runs logged in, and SetUp checks that all MLST facts start out selected.
class MlstTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        log_in();
        // The session's reset selects every fact again, whatever a test before
        // this one chose with OPTS MLST.
        for (const MlstFact& fact : mlst_facts)
            ASSERT_EQ(fact.enabled, 1) << fact.name;
    }
    // The mode is set explicitly, since the Perm letters depend on it.
    static void write_file(const std::string& name, const std::string& content, mode_t mode) {
        std::ofstream(name, std::ios::binary) << content;
        chmod(name.c_str(), mode);
    }
    // The entry line of MLST for `path` (the middle line of the reply).
    std::string mlst_line(const std::string& path) {
        // An MLST reply is "250-MLST path", then one entry line that starts with a blank, then
        // "250 End".
        std::string reply = run("MLST " + path);
        std::size_t first = reply.find("\r\n");
        std::size_t second = reply.find("\r\n", first + 2);
        // A reply of fewer than two lines, such as an error, is returned whole.
        if (first == std::string::npos || second == std::string::npos) return reply;
        return reply.substr(first + 2, second - first - 2);
    }
    static std::string fact(const std::string& line, const std::string& name) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("(^| |;)" + name + "=([^;]*);")))
            return "<none>";
        return m[2];
    }
};

TEST_F(MlstTest, FeatListsTheFeaturesAndTheSelectedFacts) {
    // FEAT must work before login.
    login_state.login_complete = false;
    const std::string all =
        "211-Features supported\r\n MDTM\r\n MLST Type*;Size*;Modify*;Perm*;Unique*;\r\n"
        " REST STREAM\r\n SIZE\r\n TVFS\r\n211 End\r\n";
    // A star marks each fact that is currently selected.
    EXPECT_EQ(run("FEAT"), all);
    // The reply echoes the selection with the canonical capitalisation.
    EXPECT_EQ(run("OPTS MLST Size;"), "200 MLST OPTS Size;\r\n");
    EXPECT_EQ(run("FEAT"),
              "211-Features supported\r\n MDTM\r\n MLST Type;Size*;Modify;Perm;Unique;\r\n"
              " REST STREAM\r\n SIZE\r\n TVFS\r\n211 End\r\n");
}

TEST_F(MlstTest, OptsSelectsFactsOrStoresOptions) {
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"OPTS MLST type;SIZE;", "200 MLST OPTS Type;Size;\r\n"},
        {"OPTS MLST Type", "501 Invalid MLST options\r\n"},
        {"OPTS MLST Type; Size;", "501 Invalid MLST options\r\n"},
        {"OPTS MLST Type;;", "501 Invalid MLST options\r\n"},
        {"OPTS MLST Unknown;Perm;", "200 MLST OPTS Perm;\r\n"},
        {"OPTS MLST", "200 MLST OPTS\r\n"},
        {"OPTS NOOP abc", "200 Options for NOOP are 'abc'.\r\n"},
        {"OPTS noop", "200 Options for NOOP are 'abc'.\r\n"},
        {"OPTS RETR x", "501 RETR command does not support persistent options.\r\n"},
        {"OPTS REIN x", "502 REIN command not implemented.\r\n"},
        {"OPTS BOGUS x", "502 Unknown command 'BOGUS'.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.line), c.reply) << c.line;
    // The refused texts changed nothing: the last good selection is none at all.
    EXPECT_EQ(mlst_line("."), "  " + work_dir_);
}

TEST_F(MlstTest, MlstOfAFileShowsEveryFact) {
    write_file("f", "12345", 0644);
    // Access and modification times are set to one fixed second, so Modify has a known
    // fourteen-digit value.
    timespec times[2] = {{.tv_sec = 1704164645, .tv_nsec = 0},
                         {.tv_sec = 1704164645, .tv_nsec = 0}};
    utimensat(AT_FDCWD, "f", times, 0);
    std::string reply = run("MLST f");
    EXPECT_TRUE(reply.starts_with("250-MLST f\r\n ")) << reply;
    // The entry line ends with the absolute path, not with the name given.
    EXPECT_TRUE(reply.ends_with(" " + work_dir_ + "/f\r\n250 End\r\n")) << reply;
    std::string line = mlst_line("f");
    EXPECT_EQ(fact(line, "Type"), "file");
    EXPECT_EQ(fact(line, "Size"), "5");
    EXPECT_EQ(fact(line, "Modify"), "20240102030405");
    // A writable regular file under mode 0644 in a writable directory gets these five letters.
    EXPECT_EQ(fact(line, "Perm"), "adfrw");
    struct stat st {};
    stat("f", &st);
    char unique[unique_fact_size];
    // Unique must equal the text built from the device and inode that stat reports.
    unique_fact_text(st.st_dev, st.st_ino, unique);
    EXPECT_EQ(fact(line, "Unique"), unique);
    // The error reply names the path and the system's error text.
    EXPECT_EQ(run("MLST missing"), "550 missing: No such file or directory.\r\n");
}

TEST_F(MlstTest, UniqueIsBase64OfDeviceAndInode) {
    char text[unique_fact_size];
    unique_fact_text(90, 12345, text);
    EXPECT_STREQ(text, "WgAAAAAAAAA5MAAAAAAAAA");
    unique_fact_text(0, 0, text);
    EXPECT_STREQ(text, "AAAAAAAAAAAAAAAAAAAAAA");
    write_file("one", "x", 0644);
    ASSERT_EQ(link("one", "two"), 0);
    // Hard links share device and inode, so their Unique facts are equal.
    EXPECT_EQ(fact(mlst_line("one"), "Unique"), fact(mlst_line("two"), "Unique"));
}

TEST_F(MlstTest, DirectoryFactsAndPermissionLetters) {
    ASSERT_EQ(mkdir("empty", 0700), 0);
    ASSERT_EQ(mkdir("full", 0700), 0);
    write_file("full/x", "", 0644);
    ASSERT_EQ(mkdir("locked", 0755), 0);
    write_file("locked/f", "", 0644);
    // 0555 takes write permission away from the directory, so the file inside loses d and f.
    chmod("locked", 0555);  // not writable by its owner: no d or f inside
    EXPECT_EQ(fact(mlst_line("empty"), "Type"), "dir");
    EXPECT_EQ(fact(mlst_line("empty"), "Size"), "<none>");
    // The empty directory has d; the non-empty one below does not.
    EXPECT_EQ(fact(mlst_line("empty"), "Perm"), "cdeflmp");
    EXPECT_EQ(fact(mlst_line("full"), "Perm"), "ceflmp");
    EXPECT_EQ(fact(mlst_line("locked/f"), "Perm"), "arw");
    curclass.flags &= ~class_flag::modify;
    // Without the modify flag, a directory keeps only e and l, and a file keeps only arw.
    EXPECT_EQ(fact(mlst_line("full"), "Perm"), "el");
    EXPECT_EQ(fact(mlst_line("full/x"), "Perm"), "arw");
    curclass.flags |= class_flag::modify;
    curclass.flags &= ~class_flag::upload;
    // Without the upload flag, a file loses a and w.
    EXPECT_EQ(fact(mlst_line("full/x"), "Perm"), "dfr");
    // Write permission is restored so TearDown can remove locked/f.
    chmod("locked", 0755);
}

TEST_F(MlstTest, MlstWithoutFactsAndWithoutArgument) {
    run("OPTS MLST");
    // With no facts selected the entry line has two blanks before the path; without an argument
    // the current directory "." is listed.
    EXPECT_EQ(run("MLST"), "250-MLST .\r\n  " + work_dir_ + "\r\n250 End\r\n");
    // A blank with nothing after it is no path: the lexer refuses the line.
    EXPECT_EQ(run("MLST "), "500 'MLST ': command not understood.\r\n");
}

TEST_F(MlstTest, MlsdListsTheDirectoryWithItsParent) {
    // Loopback addresses on both sides, so the data connection can be made from this process.
    connection.remote_addr = loopback(40000);
    connection.local_addr = loopback(2121);
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/file", "abc", 0644);
    ASSERT_EQ(mkdir("d/sub", 0755), 0);
    auto listing = [&](const std::string& line) {
        std::string pasv = run("PASV");
        std::smatch m;
        // The last two numbers of the PASV reply give the port as first times 256 plus second; for
        // example ",156,64)" gives 40000.
        std::regex_search(pasv, m, std::regex(R"(,(\d+),(\d+)\))"));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        SocketAddress address = loopback(std::stoi(m[1]) * 256 + std::stoi(m[2]));
        // The test connects before the command runs, then reads until the server closes the data
        // connection.
        connect(fd, &address.sa, address.length);
        std::string replies = run(line);
        std::string data;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return std::make_pair(replies, data);
    };
    auto [replies, data] = listing("MLSD d");
    EXPECT_EQ(replies,
              "150 Opening ASCII mode data connection for 'MLSD'.\r\n226 MLSD complete.\r\n");
    // The listing holds the directory itself as cdir with its absolute path, its parent as pdir
    // named "..", and each entry by its own name.
    EXPECT_NE(data.find("Type=cdir;"), std::string::npos) << data;
    EXPECT_NE(data.find(" " + work_dir_ + "/d\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("Type=pdir;"), std::string::npos);
    EXPECT_NE(data.find(" ..\r\n"), std::string::npos);
    EXPECT_NE(data.find("Type=file;Size=3;"), std::string::npos);
    EXPECT_NE(data.find(" file\r\n"), std::string::npos);
    EXPECT_NE(data.find("Type=dir;"), std::string::npos);
    EXPECT_NE(data.find(" sub\r\n"), std::string::npos);
    // One MLSD counts as one transfer sent.
    EXPECT_EQ(transfer_counters.transfers_sent, 1);

    run("OPTS MLST Size;");
    auto [replies2, data2] = listing("MLSD d");
    // With only Size selected, the ".." entry is left out and each line has just its size before
    // the name.
    EXPECT_EQ(data2.find(" ..\r\n"), std::string::npos) << data2;
    EXPECT_NE(data2.find("Size=3; file\r\n"), std::string::npos) << data2;

    // A file is refused as not a directory, and a missing path gets 550.
    EXPECT_EQ(run("MLSD d/file"), "501 d/file: Not a directory.\r\n");
    EXPECT_EQ(run("MLSD missing"), "550 missing: No such file or directory.\r\n");
}

}  // namespace
