// Login records in utmp and wtmp: the login entry goes to utmp whenever either
// file is switched on, and the logout entry replaces it there, also after the
// session has changed root and user; wtmp gets both appended.
#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

template <std::size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

// "<pid in hex>ftp", cut to the id field.
std::string id_of(pid_t pid) {
    char id[32];
    std::snprintf(id, sizeof id, "%xftp", static_cast<unsigned>(pid));
    return std::string(id).substr(0, sizeof(utmpx::ut_id));
}

struct RecordCase {
    std::string label;
    std::vector<std::string> arguments;
    bool guest;
    bool utmp;               // entries expected in utmp
    std::size_t wtmp_count;  // entries expected in wtmp
};

class LoginRecords : public testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        site.add_user({.name = "bob", .password = "secret"});
        site.write_etc("ftpusers", "ftp allow\nanonymous allow\nbob allow\n* deny\n");
    }
    TestSite site;
};

TEST_P(LoginRecords, LogoutReplacesTheLoginEntry) {
    const RecordCase& c = GetParam();
    auto server = ServerProcess::start(site, {.arguments = c.arguments});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.read_reply().code, 220);
    const std::string user = c.guest ? "ftp" : "bob";
    client.command("USER " + user);
    ASSERT_EQ(client.command(c.guest ? "PASS a@b" : "PASS secret").code, 230);
    const std::string line = "ftp" + std::to_string(server->pid());
    const std::string id = id_of(server->pid());

    std::vector<utmpx> logged_in = read_login_records(site.run_path("utmp"));
    if (c.utmp) {
        ASSERT_EQ(logged_in.size(), 1u);
        EXPECT_EQ(logged_in[0].ut_type, USER_PROCESS);
        EXPECT_EQ(field(logged_in[0].ut_user), user);
        EXPECT_EQ(field(logged_in[0].ut_line), line);
        EXPECT_EQ(field(logged_in[0].ut_id), id);
        EXPECT_EQ(field(logged_in[0].ut_host), site_host_ipv4);
    } else {
        EXPECT_TRUE(logged_in.empty());
    }

    EXPECT_EQ(client.command("QUIT").code, 221);
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));

    // After the logout `who` lists nobody: the one entry is now the logout entry.
    std::vector<utmpx> logged_out = read_login_records(site.run_path("utmp"));
    if (c.utmp) {
        ASSERT_EQ(logged_out.size(), 1u);
        EXPECT_EQ(logged_out[0].ut_type, DEAD_PROCESS);
        EXPECT_EQ(field(logged_out[0].ut_id), id);
        EXPECT_EQ(field(logged_out[0].ut_line), line);
        EXPECT_EQ(field(logged_out[0].ut_user), "");
    } else {
        EXPECT_TRUE(logged_out.empty());
    }

    std::vector<utmpx> history = read_login_records(site.file_path("wtmp"));
    ASSERT_EQ(history.size(), c.wtmp_count);
    if (c.wtmp_count == 2) {
        EXPECT_EQ(history[0].ut_type, USER_PROCESS);
        EXPECT_EQ(field(history[0].ut_user), user);
        EXPECT_EQ(history[1].ut_type, DEAD_PROCESS);
        // last(1) pairs a logout with its login by the line.
        EXPECT_EQ(field(history[1].ut_line), line);
        EXPECT_EQ(field(history[1].ut_id), id);
    }
}

const RecordCase record_cases[] = {
    {"Defaults", {}, false, true, 2},           {"UtmpAndWtmp", {"-u"}, false, true, 2},
    {"UtmpOnly", {"-u", "-W"}, false, true, 0}, {"Neither", {"-W"}, false, false, 0},
    {"GuestAfterChroot", {}, true, true, 2},    {"GuestUtmpOnly", {"-u", "-W"}, true, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Options, LoginRecords, testing::ValuesIn(record_cases), CaseLabel());

// USER after a login ends it: the next login takes over the same entry.
TEST(LoginRecordsChange, AnotherUserReplacesTheEntry) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = "secret"});
    site.add_user({.name = "alice", .password = "wonder"});
    site.write_etc("ftpusers", "bob allow\nalice allow\n* deny\n");
    auto server = start_logged_in(site, "bob", "secret");
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("USER alice");
    ASSERT_EQ(client.command("PASS wonder").code, 230);
    std::vector<utmpx> entries = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ut_type, USER_PROCESS);
    EXPECT_EQ(field(entries[0].ut_user), "alice");
    std::vector<utmpx> history = read_login_records(site.file_path("wtmp"));
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].ut_type, DEAD_PROCESS);
    EXPECT_EQ(field(history[2].ut_user), "alice");
}

}  // namespace
