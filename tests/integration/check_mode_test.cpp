// Check mode through the real binary: "wharfd -c <etc> -C user[@host]" exits 0
// when ftpusers admits the user from that host and 1 when it refuses. The binary
// runs in a test site's world, so its syslog and the test accounts stay private.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// Accounts beside the site's own: bob is in wheel, alice is not.
void add_test_accounts(TestSite& site) {
    site.add_user({.name = "alice", .uid = 1001});
    site.add_user({.name = "bob", .uid = 1002});
    site.add_group("wheel", 10, {"bob"});
}

// Runs the server with `arguments` after "-c <etc>" in `world` and returns how it
// ended; `log` must be the world's syslog capture, and nothing may reach it.
ExitStatus run_check(const World& world, std::vector<std::string> arguments, SyslogCapture& log) {
    std::optional<ChildProcess> child = start_in_world(
        world, {.argv = std::move(arguments), .environment = server_environment({})});
    if (!child) return {};
    ExitStatus status = child->wait_exit();
    for (const std::string& message : log.messages())
        ADD_FAILURE() << "unexpected log: " << message;
    return status;
}

struct CheckModeCase {
    const char* name;
    const char* ftpusers;                // null: no ftpusers file
    std::vector<std::string> arguments;  // after "wharfd -c <etc>"
    int status;
};

void PrintTo(const CheckModeCase& c, std::ostream* out) { *out << c.name; }

const CheckModeCase check_mode_cases[] = {
    {"root alone refuses root", "root\n", {"-C", "root@192.0.2.1"}, 1},
    {"network deny refuses", "*@192.0.2.0/24 deny\n", {"-C", "root@192.0.2.1"}, 1},
    {"other network admitted", "*@192.0.2.0/24 deny\n", {"-C", "root@198.51.100.1"}, 0},
    {"allow before star deny", "root@192.0.2.0/24 allow\n* deny\n", {"-C", "root@192.0.2.1"}, 0},
    {"star deny refuses the rest",
     "root@192.0.2.0/24 allow\n* deny\n",
     {"-C", "root@198.51.100.1"},
     1},
    {"no ftpusers refuses", nullptr, {"-C", "root@192.0.2.1"}, 1},
    {"empty ftpusers admits", "", {"-C", "root"}, 0},
    {"IPv6 network deny refuses", "*@2001:db8::/32 deny\n", {"-C", "root@2001:db8::5"}, 1},
    {"IPv6 other network admitted", "*@2001:db8::/32 deny\n", {"-C", "root@2001:db9::5"}, 0},
    {"IPv4 network does not catch IPv6", "*@192.0.2.0/24 deny\n", {"-C", "root@2001:db8::5"}, 0},
    {"host name glob without case", "*@*.example.org deny\n", {"-C", "root@ftp.EXAMPLE.org"}, 1},
    {"other host name admitted", "*@*.example.org deny\n", {"-C", "root@ftp.example.net"}, 0},
    {"without host a host glob sees an empty name", "*@gw* deny\n", {"-C", "root"}, 0},
    {"without host a star host still matches", "*@* deny\n", {"-C", "root"}, 1},
    {"group member refused", "*:wheel deny\n", {"-C", "bob@192.0.2.1"}, 1},
    {"group non-member admitted", "*:wheel deny\n", {"-C", "alice@192.0.2.1"}, 0},
    {"unknown user has no groups", "*:* deny\n", {"-C", "nosuchuser@192.0.2.1"}, 0},
    {"later options are not looked at", "root deny\n", {"-C", "alice", "-c", "/nonexistent"}, 0},
    {"missing -C argument", "", {"-C"}, 1},
};

class CheckModeBinary : public testing::TestWithParam<CheckModeCase> {};

TEST_P(CheckModeBinary, ExitStatusIsTheVerdict) {
    const CheckModeCase& c = GetParam();
    TestSite site;
    add_test_accounts(site);
    if (c.ftpusers != nullptr) {
        ASSERT_TRUE(site.write_etc("ftpusers", c.ftpusers));
    }
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(site.file_path("syslog"));
    ASSERT_NE(log, nullptr);
    ExitStatus status = run_check(site_world(site, log->path()),
                                  server_arguments(site, {.arguments = c.arguments}), *log);
    EXPECT_EQ(status, ExitStatus::exit_code(c.status)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Verdicts, CheckModeBinary, testing::ValuesIn(check_mode_cases),
                         [](const testing::TestParamInfo<CheckModeCase>& param_info) {
                             std::string name;
                             for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// With the machine's accounts (only /dev is private, for the log): root exists on
// every system, and the real binary reads the ftpusers of the directory it is given.
TEST(CheckMode, RootAgainstTheMachinesAccounts) {
    TempDir dir;
    dir.write("ftpusers", "root@192.0.2.0/24 deny\n");
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(dir.file("syslog"));
    ASSERT_NE(log, nullptr);
    World world{.private_dev = true, .syslog_socket = log->path()};
    auto check = [&](const char* who) {
        return run_check(world, {WHARFD_BINARY, "-c", dir.path(), "-C", who}, *log);
    };
    EXPECT_EQ(check("root@192.0.2.1"), ExitStatus::exit_code(1));
    EXPECT_EQ(check("root@198.51.100.1"), ExitStatus::exit_code(0));
}

}  // namespace
