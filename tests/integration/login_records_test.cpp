// Login records in utmp and wtmp: the login entry goes to utmp whenever either
// file is switched on, and the logout entry replaces it there, also after the
// session has changed root and user; wtmp gets both appended. A login takes the
// slot of an ended session, so utmp does not grow with every session served.
#include <gtest/gtest.h>
#include <utmpx.h>

#include <algorithm>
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

// A site whose ftpusers admits the anonymous names.
bool admit_guests(TestSite& site) {
    return site.ok() && site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
}

// An anonymous session from greeting to QUIT; its process id, or -1.
pid_t anonymous_session(const TestSite& site) {
    auto server = start_logged_in(site, "ftp", "a@b");
    if (server == nullptr) return -1;
    if (server->client().command("QUIT").code != 221) return -1;
    if (server->wait_exit() != ExitStatus::exit_code(0)) return -1;
    return server->pid();
}

// Sessions one after another: each login takes the slot its predecessor's logout
// left, so utmp holds one entry however many sessions came (each used to append
// one for good, and any anonymous client could grow the file at will).
TEST(LoginRecordsGrowth, SessionsOneAfterAnotherShareOneEntry) {
    TestSite site;
    ASSERT_TRUE(admit_guests(site));
    constexpr int sessions = 50;
    pid_t last = -1;
    for (int index = 0; index < sessions; ++index) {
        last = anonymous_session(site);
        ASSERT_GT(last, 0) << "session " << index;
    }
    std::vector<utmpx> entries = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(entries[0].ut_pid, last);
    EXPECT_EQ(field(entries[0].ut_line), "ftp" + std::to_string(last));
    EXPECT_EQ(field(entries[0].ut_id), id_of(last));
    // wtmp is the history: every login and logout stays there.
    EXPECT_EQ(read_login_records(site.file_path("wtmp")).size(), 2u * sessions);
}

// Sessions at the same time each keep their own entry; a later one reuses an ended one.
TEST(LoginRecordsGrowth, LiveSessionsKeepTheirEntries) {
    TestSite site;
    ASSERT_TRUE(admit_guests(site));
    auto first = start_logged_in(site, "ftp", "a@b");
    auto second = start_logged_in(site, "ftp", "a@b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<utmpx> both = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].ut_type, USER_PROCESS);
    EXPECT_EQ(both[0].ut_pid, first->pid());
    EXPECT_EQ(both[1].ut_type, USER_PROCESS);
    EXPECT_EQ(both[1].ut_pid, second->pid());

    EXPECT_EQ(first->client().command("QUIT").code, 221);
    EXPECT_EQ(first->wait_exit(), ExitStatus::exit_code(0));
    std::vector<utmpx> one_left = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(one_left.size(), 2u);
    EXPECT_EQ(one_left[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(one_left[1].ut_type, USER_PROCESS);
    EXPECT_EQ(one_left[1].ut_pid, second->pid());

    // A third session takes the first one's slot, never the second's live entry.
    auto third = start_logged_in(site, "ftp", "a@b");
    ASSERT_NE(third, nullptr);
    std::vector<utmpx> replaced = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].ut_type, USER_PROCESS);
    EXPECT_EQ(replaced[0].ut_pid, third->pid());
    EXPECT_EQ(replaced[1].ut_type, USER_PROCESS);
    EXPECT_EQ(replaced[1].ut_pid, second->pid());

    for (ServerProcess* server : {second.get(), third.get()}) {
        EXPECT_EQ(server->client().command("QUIT").code, 221);
        EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    }
    std::vector<utmpx> ended = read_login_records(site.run_path("utmp"));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(ended[1].ut_type, DEAD_PROCESS);
}

utmpx other_entry(short type, const char* id, const char* line, pid_t pid) {
    utmpx entry{};
    entry.ut_type = type;
    std::strncpy(entry.ut_id, id, sizeof entry.ut_id);
    std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
    entry.ut_pid = pid;
    entry.ut_tv.tv_sec = 1700000000;
    if (type == USER_PROCESS) std::strncpy(entry.ut_user, "carol", sizeof entry.ut_user);
    return entry;
}

std::string bytes_of(const std::vector<utmpx>& entries) {
    std::string bytes;
    for (const utmpx& entry : entries)
        bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    return bytes;
}

struct PrefilledCase {
    std::string label;
    std::vector<utmpx> before;  // what other programs and ended sessions left
    std::string partial;        // a torn record at the end
    std::size_t slot;           // where the session's entry must go
};

class LoginRecordsSlots : public testing::TestWithParam<PrefilledCase> {};

// The session's entry goes to its slot at a whole-record offset, both entries
// there; every other record stays byte for byte.
TEST_P(LoginRecordsSlots, EntryGoesToItsSlotOnly) {
    const PrefilledCase& c = GetParam();
    TestSite site;
    ASSERT_TRUE(admit_guests(site));
    {
        std::ofstream utmp(site.run_path("utmp"), std::ios::binary | std::ios::trunc);
        utmp << bytes_of(c.before) << c.partial;
        ASSERT_TRUE(utmp.good());
    }
    auto server = start_logged_in(site, "ftp", "a@b");
    ASSERT_NE(server, nullptr);
    const std::string line = "ftp" + std::to_string(server->pid());
    const std::size_t records = std::max(c.before.size(), c.slot + 1);
    const short types[] = {USER_PROCESS, DEAD_PROCESS};
    for (short type : types) {
        if (type == DEAD_PROCESS) {
            EXPECT_EQ(server->client().command("QUIT").code, 221);
            EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
        }
        // A torn record at the end stays unless the entry was appended over it.
        const std::size_t torn = c.slot < c.before.size() ? c.partial.size() : 0;
        std::string content = file_content(site.run_path("utmp"));
        ASSERT_EQ(content.size(), records * sizeof(utmpx) + torn);
        EXPECT_EQ(content.substr(records * sizeof(utmpx)), c.partial.substr(0, torn));
        std::vector<utmpx> entries = read_login_records(site.run_path("utmp"));
        for (std::size_t index = 0; index < records; ++index) {
            if (index == c.slot) {
                EXPECT_EQ(entries[index].ut_type, type);
                EXPECT_EQ(entries[index].ut_pid, server->pid());
                EXPECT_EQ(field(entries[index].ut_line), line);
            } else {
                EXPECT_EQ(bytes_of({entries[index]}), bytes_of({c.before[index]})) << index;
            }
        }
    }
}

const utmpx terminal_dead = other_entry(DEAD_PROCESS, "ts/3", "pts/3", 700);
const utmpx terminal_live = other_entry(USER_PROCESS, "ts/4", "pts/4", 701);
const utmpx session_dead = other_entry(DEAD_PROCESS, "3039", "ftp12345", 12345);
const utmpx session_live = other_entry(USER_PROCESS, "303a", "ftp12346", 12346);

const PrefilledCase prefilled_cases[] = {
    {"OtherProgramsDeadEntryIsKept", {terminal_dead}, "", 1},
    {"EndedSessionIsReused", {terminal_live, session_live, session_dead}, "", 2},
    {"PartialRecordAtTheEnd", {terminal_dead, terminal_live}, std::string(100, 'x'), 2},
    {"PartialRecordAfterAnEndedSession", {session_dead}, std::string(200, 'x'), 0},
};
INSTANTIATE_TEST_SUITE_P(Prefilled, LoginRecordsSlots, testing::ValuesIn(prefilled_cases),
                         CaseLabel());

}  // namespace
