// Passwords as an attacker on the same host looks for them: in syslog at every
// logging level, in the transfer log, in the process title anybody can read, and
// in the memory of a session that a process of the same user could read; and the
// slow-down after wrong passwords, which a client must not cut short.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

constexpr const char* real_password = "Real-Pass-7f3e";
constexpr const char* wrong_password = "Wrong-Pass-91ac";
constexpr const char* guest_password = "Guest-Typed-Real-Pass-55d0";

// The whole command line of `pid`, as any user of the host can read it, with its
// NULs as blanks; and the title as ps shows it, up to the first NUL.
std::string command_line(pid_t pid) {
    std::string text = file_content("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}
std::string process_title(pid_t pid) {
    std::string text = file_content("/proc/" + std::to_string(pid) + "/cmdline");
    return text.substr(0, text.find('\0'));
}

struct LoggingCase {
    const char* label;
    std::vector<std::string> options;
};

const LoggingCase logging_cases[] = {
    {"LogConnections", {"-l"}},
    {"LogTransfersToo", {"-l", "-l"}},
    {"Debug", {"-d"}},
    {"EverythingAtOnce", {"-d", "-l", "-l", "-X"}},
};

class PasswordLeak : public testing::TestWithParam<LoggingCase> {};

// A wrong and a right password of a real user, then a guest who types a real
// password as identification. No password of the real user appears in any log
// record, in the transfer log or in the title; the guest's text is kept out of
// the title (the logs record it as the guest's identification).
TEST_P(PasswordLeak, PasswordsAppearNowhere) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = real_password});
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    site.add_file("pub/small.txt", "small\n");
    std::string xferlog = site.file_path("xferlog");
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"-L", xferlog});
    auto server = ServerProcess::start(site, {.arguments = options});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.read_reply().code, 220);
    std::vector<std::string> titles;

    EXPECT_EQ(client.command("USER bob").code, 331);
    titles.push_back(command_line(server->pid()));  // waiting for PASS inside USER
    EXPECT_EQ(client.command(std::string("PASS ") + wrong_password).code, 530);
    EXPECT_EQ(client.command("USER bob", std::chrono::seconds(5)).code, 331);
    EXPECT_EQ(client.command(std::string("PASS ") + real_password).code, 230);
    ASSERT_TRUE(server->wait_until_reading());
    titles.push_back(command_line(server->pid()));
    auto [got, data] = client.receive_passive("RETR " + site.root_path("pub/small.txt"));
    EXPECT_EQ(got.code, 226);

    EXPECT_EQ(client.command("USER anonymous").code, 331);
    EXPECT_EQ(client.command(std::string("PASS ") + guest_password).code, 230);
    ASSERT_TRUE(server->wait_until_reading());
    titles.push_back(command_line(server->pid()));
    auto [got_guest, data_guest] = client.receive_passive("RETR /pub/small.txt");
    EXPECT_EQ(got_guest.code, 226);
    ASSERT_TRUE(server->wait_until_reading());
    titles.push_back(command_line(server->pid()));
    EXPECT_EQ(process_title(server->pid()),
              "wharfd: ftp.wharfd.test: anonymous: RETR /pub/small.txt");
    EXPECT_EQ(client.command("QUIT").code, 221);
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));

    for (const std::string& title : titles) {
        for (const char* secret : {real_password, wrong_password, guest_password})
            EXPECT_EQ(title.find(secret), std::string::npos) << title;
    }
    std::string log = server->log().dump();
    std::string records = file_content(xferlog);
    EXPECT_NE(records.find("/pub/small.txt"), std::string::npos) << records;
    for (const char* secret : {real_password, wrong_password}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(records.find(secret), std::string::npos) << records;
    }
}

INSTANTIATE_TEST_SUITE_P(Secrets, PasswordLeak, testing::ValuesIn(logging_cases), CaseLabel());

// A password typed as a user name is a user name to the server; nothing guesses
// otherwise. With -l it is logged with the failure at authpriv only (where the
// system keeps the names tried), never at the ftp facility. (With -d the command
// line "USER <name>" is logged at the ftp facility like every command, and the
// process title shows it while USER waits for the password.)
TEST(PasswordLeak, NameThatLooksLikeAPasswordIsLoggedAtAuthprivOnly) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.write_etc("ftpusers", "");
    auto server = ServerProcess::start(site, {.arguments = {"-l", "-l"}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.read_reply().code, 220);
    EXPECT_EQ(client.command(std::string("USER ") + real_password).code, 331);
    EXPECT_EQ(client.command("PASS x").raw, "530 Login incorrect.\r\n");
    EXPECT_EQ(client.command("QUIT", std::chrono::seconds(5)).code, 221);
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    bool at_authpriv = false;
    for (const SyslogLine& line : server->log().lines()) {
        if (line.message.find(real_password) == std::string::npos) continue;
        EXPECT_EQ(line.facility, LOG_AUTHPRIV) << line.raw;
        at_authpriv = true;
    }
    EXPECT_TRUE(at_authpriv) << server->log().dump();
}

// --- memory that holds passwords ---------------------------------------------

// A PAM module after pam_matrix runs while the password is in the server's memory
// and records whether the process is dumpable then (a core file, or a process of
// the same user, could show the password). The account step and the session step
// that follow are recorded too, and a failed login's authentication.
TEST(SessionMemory, IsNotDumpableWhileItHoldsAPassword) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = real_password});
    site.write_etc("ftpusers", "");
    std::string records = site.file_path("dumpable");
    std::string probe = std::string(DUMPABLE_PROBE_MODULE) + " " + records + "\n";
    std::string service = file_content(site.file_path("pam.d/wharfd"));
    for (const char* type : {"auth", "account", "session"})
        service += std::string(type) + "\toptional\t" + probe;
    std::ofstream(site.file_path("pam.d/wharfd")) << service;

    auto server = ServerProcess::start(site);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.read_reply().code, 220);
    EXPECT_EQ(client.command("USER bob").code, 331);
    EXPECT_EQ(client.command(std::string("PASS ") + wrong_password).code, 530);
    EXPECT_EQ(client.command("USER bob", std::chrono::seconds(5)).code, 331);
    EXPECT_EQ(client.command(std::string("PASS ") + real_password).code, 230);
    EXPECT_EQ(client.command("QUIT").code, 221);
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    EXPECT_EQ(file_content(records),
              "auth dumpable 0\nauth dumpable 0\naccount dumpable 0\nsession dumpable 0\n");
}

// --- the slow-down after wrong passwords -----------------------------------

// After a wrong password the session waits a second before it reads the next
// command. Urgent data raises SIGURG in the session; a signal must not end the
// wait early, or a client could guess passwords at full speed.
TEST(FailedPasswords, SlowDownIsNotCutShortByUrgentData) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = real_password});
    site.write_etc("ftpusers", "");
    auto server = ServerProcess::start(site);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.read_reply().code, 220);
    EXPECT_EQ(client.command("USER bob").code, 331);
    EXPECT_EQ(client.command("PASS wrong").raw, "530 Login incorrect.\r\n");
    auto failed_at = std::chrono::steady_clock::now();
    // Three urgent marks during the second the session must wait.
    for (int mark = 0; mark < 3; ++mark) {
        EXPECT_TRUE(client.send_urgent_line("NOOP"));
        wait_ready(-1, 0, Deadline(Millis(200)));
    }
    for (int mark = 0; mark < 3; ++mark) {
        Reply noop = client.read_reply();
        EXPECT_EQ(noop.raw, "200 NOOP command successful.\r\n");
        if (mark == 0) {
            EXPECT_GE(std::chrono::steady_clock::now() - failed_at, std::chrono::milliseconds(950))
                << "the slow-down was cut short";
        }
    }
    EXPECT_EQ(client.command("QUIT").code, 221);
}

}  // namespace
