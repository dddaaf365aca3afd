// The -d log of replies: every line the client receives is logged once as
// "<--- " and its text, also the lines written piece by piece (message files,
// HELP's columns, FEAT, the status report, a relayed listing, OPTS MLST), with
// control characters shown as '?'.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// A reply line as the log shows it: what was sent as CR NUL (a CR in the text)
// and every other control character become '?'.
std::string as_logged(const std::string& line) {
    std::string shown;
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\0') ++i;
        shown += c < 0x20 || c == 0x7f ? '?' : line[i];
    }
    return shown;
}

TEST(DebugReplyLog, EveryLineOfEveryReplyIsLoggedOnce) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = "secret"});
    site.add_file("home/bob/notes.txt", "notes\n");
    site.write_etc("ftpusers", "");
    site.write_etc("ftpwelcome", "Welcome to %L.\nline one\rstill one\n");
    site.write_etc("motd", "Message of the day\n");
    auto server = ServerProcess::start(site, {.arguments = {"-d"}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    std::vector<Reply> replies = {client.read_reply()};
    for (const char* line : {"USER bob", "PASS secret", "HELP", "FEAT", "STAT", "STAT .", "MLST",
                             "OPTS MLST type;size;", "QUIT"}) {
        replies.push_back(client.command(line));
        EXPECT_TRUE(replies.back().complete()) << line;
    }
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    ASSERT_EQ(replies.front().lines.size(), 4u);
    EXPECT_EQ(replies.front().lines[2], std::string("    line one\r\0still one", 23));

    std::vector<std::string> expected;
    for (const Reply& reply : replies) {
        for (const std::string& line : reply.lines)
            expected.push_back("<--- " + as_logged(line));
    }
    std::vector<std::string> logged;
    for (const SyslogLine& line : server->log().lines()) {
        if (line.priority == LOG_DEBUG && line.message.starts_with("<--- "))
            logged.push_back(line.message);
    }
    EXPECT_EQ(logged, expected);
}

}  // namespace
