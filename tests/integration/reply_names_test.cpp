// Names from the file tree that hold CR and LF (a local user's mkdir, an unpacked
// archive) never end a reply line or start one: PWD, MKD, MLST, error replies, the
// directory notices, %C and STAT of a path all send them as reply text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::string_literals;

// A directory name with a CR LF, a bare LF and a bare CR, each followed by what a
// forged reply line would be.
const std::string evil_name = "x\r\n226 injected line\n227 bare lf\r228 bare cr"s;
// The same name inside a reply line: CR as CR NUL, LF as NUL. (The literals are
// split so that no NUL escape swallows the digits after it.)
const std::string evil_sent =
    "x\r"
    "\0"
    "\0"
    "226 injected line"
    "\0"
    "227 bare lf\r"
    "\0"
    "228 bare cr"s;

// A home directory with a CR in it (a password file line cannot hold a LF).
const std::string cr_home = "home/c\r229 forged"s;
const std::string cr_home_sent =
    "home/c\r"
    "\0"
    "229 forged"s;

constexpr const char* noop_reply = "200 NOOP command successful.\r\n";

class ReplyNames : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        site.add_user({.name = "bob", .password = "secret"});
        site.add_user({.name = "carol", .password = "other", .home = site.root_path(cr_home)});
        ASSERT_EQ(chmod(site.root_path(cr_home).c_str(), 0777), 0);
        site.write_etc("ftpusers", "");
        site.write_etc("wharfd.conf", "display all .message\nnotify all *.note\n");
        ASSERT_TRUE(site.add_dir("tree/" + evil_name));
        // Users write display files too: a CR in the text is text, the CR of a CR LF
        // line end belongs to the line end.
        ASSERT_TRUE(
            site.add_file("tree/" + evil_name + "/.message", "here: %C\r\nsaid\r230 forged\n"));
        ASSERT_TRUE(site.add_file("tree/" + evil_name + "/" + evil_name + ".note", "read me\n"));
        // The client cannot type a LF: it reaches the directory through a link.
        ASSERT_TRUE(site.add_symlink("tree/door", evil_name));
        server = start_logged_in(site, "bob", "secret");
        ASSERT_NE(server, nullptr);
    }

    // The reply to `line`, after which the next reply must be NOOP's own: nothing of
    // the reply may be left over as a line of its own.
    Reply command_in_sync(const std::string& line) {
        FtpClient& client = server->client();
        Reply reply = client.command(line);
        EXPECT_EQ(client.command("NOOP").raw, noop_reply) << "after " << line;
        return reply;
    }

    TestSite site;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ReplyNames, RepliesCarryTheNamesAsText) {
    const std::string evil_path_sent = site.root_path("tree/") + evil_sent;
    const std::string carol_home_sent = site.root_path(cr_home_sent);

    // The directory's display file with %C, then the notify list naming a file.
    Reply cwd = command_in_sync("CWD " + site.root_path("tree/door"));
    const std::string age_line = "      it was last modified on ";
    const std::vector<std::string> expected_lines = {
        "250-",
        "    here: " + evil_path_sent,
        "    said\r"
        "\0"
        "230 forged"s,
        "250-",
        "    Please read the file " + evil_sent + ".note",
        age_line,  // then the date and the age, which change with the day
        "250 CWD command successful.",
    };
    EXPECT_EQ(cwd.lines.size(), expected_lines.size()) << cwd;
    for (std::size_t i = 0; i < std::min(cwd.lines.size(), expected_lines.size()); ++i) {
        if (expected_lines[i] == age_line)
            EXPECT_TRUE(cwd.lines[i].starts_with(age_line)) << cwd;
        else
            EXPECT_EQ(cwd.lines[i], expected_lines[i]);
    }

    struct Case {
        const char* label;
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {"PWD", "PWD", "257 \"" + evil_path_sent + "\" is the current directory.\r\n"},
        {"MLST", "MLST", "250-MLST .\r\n Type=dir; " + evil_path_sent + "\r\n250 End\r\n"},
        {"MKD", "MKD ~carol/new", "257 \"" + carol_home_sent + "/new\" directory created.\r\n"},
        {"ErrorReply", "CWD ~carol/missing",
         "550 " + carol_home_sent + "/missing: No such file or directory.\r\n"},
    };
    EXPECT_EQ(server->client().command("OPTS MLST type;").raw, "200 MLST OPTS Type;\r\n");
    for (const Case& c : cases)
        EXPECT_EQ(command_in_sync(c.line).raw, c.reply) << c.label;
}

// The lister writes names as they are; the relay sends a CR in them as text, and a
// LF (which it cannot tell from the lister's own line ends) never starts a line
// with a digit: the listing stays inside the one 211 reply.
TEST_F(ReplyNames, StatOfAPathRelaysTheNamesAsText) {
    Reply stat = command_in_sync("STAT " + site.root_path("tree"));
    ASSERT_GE(stat.lines.size(), 3u) << stat;
    EXPECT_EQ(stat.lines.front(), "211-status of " + site.root_path("tree") + ":");
    EXPECT_EQ(stat.lines.back(), "211 End of Status");
    for (std::size_t i = 1; i + 1 < stat.lines.size(); ++i)
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(stat.lines[i][0]))) << stat.lines[i];
    // The name shows twice: the directory itself and the target of the link.
    const std::string relayed =
        "x\r"
        "\0"
        "\r\n 226 injected line\r\n 227 bare lf\r"
        "\0"
        "228 bare cr\r\n"s;
    std::size_t first = stat.raw.find(relayed);
    ASSERT_NE(first, std::string::npos) << stat;
    EXPECT_NE(stat.raw.find(relayed, first + 1), std::string::npos) << stat;
    EXPECT_NE(stat.raw.find("door -> " + relayed), std::string::npos) << stat;
}

}  // namespace
