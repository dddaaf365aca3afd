// check_access_file and is_permitted_user with the test's own users and groups
// (bound over /etc/passwd and /etc/group in a child's private world), for IPv4,
// IPv6 and name-only clients; and the network notation they rely on.
#include "login/access_lists.h"
#include "base/session.h"
#include "base/settings.h"
#include "login/login_state.h"
#include "platform/network_notation.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/private_world.h"
#include "harness/syslog_capture.h"
#include "harness/temp_dir.h"

namespace {

// Seven accounts bound over /etc/passwd in the child; the fourth field is the primary gid the
// group cases rely on, such as carol's 30, which is the ops entry listing no members.
constexpr const char* test_passwd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:1002::/home/bob:/bin/sh\n"
    "carol:x:1003:30::/home/carol:/bin/sh\n"
    "dave:x:1004:4242::/home/dave:/bin/sh\n"
    "ftp:x:1005:1005::/srv/ftp:/bin/false\n"
    "erin:x:1006:1006::/home/erin:/bin/sh\n";
// alice is in wheel as a member; carol is in ops by her primary group only; dave's
// primary group has no entry; erin is in more groups than the first group array holds.
std::string test_group() {
    // None of these fixed entries lists erin; she is reached only through the numbered groups
    // added below.
    std::string groups =
        "root:x:0:\n"
        "wheel:x:10:alice\n"
        "ops:x:30:\n"
        "alice:x:1001:\n"
        "bob:x:1002:\n"
        "ftp:x:1005:\n"
        "erin:x:1006:\n";
    // Adds g1 to g40 with gids 2001 to 2040, each naming erin, so her list holds 41 groups with
    // her primary 1006. The "*:g40" case expects the last of them still to be found.
    for (int i = 1; i <= 40; ++i)
        groups += "g" + std::to_string(i) + ":x:" + std::to_string(2000 + i) + ":erin\n";
    return groups;
}

// The client of one check: a numeric address ("" for none) and its host name.
struct Client {
    // Parsed with inet_pton as IPv4 first, then IPv6. Text that parses as neither, such as "",
    // sets no address.
    const char* address;
    // Matched by host globs; it is also what a network entry is globbed against when it is not
    // read as a network for the client's family.
    const char* name;
};

constexpr Client v4{"192.0.2.1", "gw1.example.org"};
constexpr Client v4_other{"198.51.100.9", "host.example.net"};
// The upper-case name shows host globs ignoring case: "*@gw*" denies this client.
constexpr Client v6{"2001:db8::1", "GW2.example.org"};
constexpr Client v6_other{"2001:db9::1", "far.example.net"};
// With no address, only name globs can match this client, so network entries never deny it.
constexpr Client name_only{"", "gw3.example.org"};

struct Check {
    const char* user;
    Client client;
    // The verdict check_access_file is expected to return: 1 permits or confines, 0 denies or
    // leaves unconfined.
    int expected;
    const char* expected_class;  // null: no class word
};

struct AccessCase {
    const char* name;
    const char* file_name;  // "ftpusers" or "ftpchroot"
    const char* content;    // null: the file does not exist
    // Returned when no line matches. Every ftpusers row here uses 1 and every ftpchroot row uses
    // 0.
    int default_result;
    std::vector<Check> checks;
    std::vector<std::string> warnings;  // every warning of all checks, in order
};

// gtest calls this to print a failing parameter by its case name instead of the struct's raw
// bytes.
void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

// Prepares the global connection for one check. Clearing first keeps a v4 check after a v6 one
// from seeing a stale family or length.
void set_client(const Client& client) {
    connection.remote_addr.clear();
    if (inet_pton(AF_INET, client.address, &connection.remote_addr.in4.sin_addr) == 1) {
        connection.remote_addr.in4.sin_family = AF_INET;
        // The length records which member of the address union is live.
        connection.remote_addr.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, client.address, &connection.remote_addr.in6.sin6_addr) == 1) {
        connection.remote_addr.in6.sin6_family = AF_INET6;
        connection.remote_addr.length = sizeof(sockaddr_in6);
    }
    // "%s" with snprintf truncates a long name to the buffer and always ends it with a NUL.
    std::snprintf(connection.client_name, sizeof connection.client_name, "%s", client.name);
}

const AccessCase access_cases[] = {
    {"user without permission word is denied",
     "ftpusers",
     "root\n",
     1,
     {{"root", v4, 0, nullptr}, {"alice", v4, 1, nullptr}},
     {}},
    {"allow permits", "ftpusers", "root allow\n", 1, {{"root", v4, 1, nullptr}}, {}},
    {"star deny turns the default into denial",
     "ftpusers",
     "bob allow\n* deny\n",
     1,
     {{"bob", v4, 1, nullptr}, {"alice", v4, 0, nullptr}, {"nosuchuser", v6, 0, nullptr}},
     {}},
    {"first matching line wins",
     "ftpusers",
     "* deny\nbob allow\n",
     1,
     {{"bob", v4, 0, nullptr}},
     {}},
    {"permission words without case",
     "ftpusers",
     "root YES\nbob No\nalice Allow\ncarol DENY\ndave maybe\n",
     1,
     {{"root", v4, 1, nullptr},
      {"bob", v4, 0, nullptr},
      {"alice", v4, 1, nullptr},
      {"carol", v4, 0, nullptr},
      {"dave", v4, 0, nullptr}},
     {}},
    {"user globs",
     "ftpusers",
     "a* deny\n?o? deny\n[c]arol deny\n",
     1,
     {{"alice", v4, 0, nullptr},
      {"bob", v4, 0, nullptr},
      {"carol", v4, 0, nullptr},
      {"dave", v4, 1, nullptr},
      {"Alice", v4, 1, nullptr}},
     {}},
    {"ftpchroot confines the listed user",
     "ftpchroot",
     "bob\n",
     0,
     {{"bob", v4, 1, nullptr}, {"alice", v4, 0, nullptr}},
     {}},
    {"ftpchroot deny does not confine",
     "ftpchroot",
     "bob deny\n",
     0,
     {{"bob", v4, 0, nullptr}},
     {}},
    {"IPv4 network",
     "ftpusers",
     "*@192.0.2.0/24 deny\n",
     1,
     {{"alice", v4, 0, nullptr},
      {"alice", v4_other, 1, nullptr},
      {"alice", v6, 1, nullptr},
      {"alice", name_only, 1, nullptr}},
     {}},
    {"IPv4 network with a partial byte",
     "ftpusers",
     "*@192.0.2.0/31 deny\n*@198.51.100.8/29 deny\n",
     1,
     {{"alice", v4, 0, nullptr},
      {"alice", {"192.0.2.2", "x"}, 1, nullptr},
      {"alice", v4_other, 0, nullptr},
      {"alice", {"198.51.100.16", "x"}, 1, nullptr}},
     {}},
    {"IPv4 single address",
     "ftpusers",
     "*@192.0.2.1 deny\n",
     1,
     {{"bob", v4, 0, nullptr}, {"bob", {"192.0.2.2", "x"}, 1, nullptr}},
     {}},
    {"IPv4 classful networks",
     "ftpusers",
     "*@192.0.2 deny\n*@10 deny\n*@172.16 deny\n",
     1,
     {{"bob", {"192.0.2.77", "x"}, 0, nullptr},
      {"bob", {"192.0.3.1", "x"}, 1, nullptr},
      {"bob", {"10.200.1.1", "x"}, 0, nullptr},
      {"bob", {"172.16.9.9", "x"}, 0, nullptr},
      {"bob", {"172.17.0.1", "x"}, 1, nullptr}},
     {}},
    {"host bits written never match",
     "ftpusers",
     "*@10.1.2.3/8 deny\n",
     1,
     {{"bob", {"10.1.2.3", "x"}, 1, nullptr}, {"bob", {"10.0.0.0", "x"}, 1, nullptr}},
     {}},
    {"whole IPv4 network",
     "ftpusers",
     "*@10.0.0.0/8 deny\n",
     1,
     {{"bob", {"10.1.2.3", "x"}, 0, nullptr}},
     {}},
    {"host glob without case",
     "ftpusers",
     "*@gw* deny\n",
     1,
     {{"bob", v4, 0, nullptr},
      {"bob", v6, 0, nullptr},
      {"bob", name_only, 0, nullptr},
      {"bob", v4_other, 1, nullptr}},
     {}},
    {"IPv4 network against an IPv6 client is a name glob",
     "ftpusers",
     "*@192.168.0.0/16 deny\n",
     1,
     {{"bob", {"2001:db8::5", "192.168.0.0/16"}, 0, nullptr}, {"bob", v6, 1, nullptr}},
     {}},
    {"IPv6 network",
     "ftpusers",
     "*@2001:db8::/32 deny\n",
     1,
     {{"bob", v6, 0, nullptr}, {"bob", v6_other, 1, nullptr}, {"bob", v4, 1, nullptr}},
     {}},
    {"IPv6 network with a partial byte",
     "ftpusers",
     "*@2001:db8:0:10::/60 deny\n",
     1,
     {{"bob", {"2001:db8:0:1f::1", "x"}, 0, nullptr},
      {"bob", {"2001:db8:0:20::1", "x"}, 1, nullptr}},
     {}},
    {"IPv6 single address",
     "ftpusers",
     "*@2001:db8::1 deny\n",
     1,
     {{"bob", v6, 0, nullptr}, {"bob", {"2001:db8::2", "x"}, 1, nullptr}},
     {}},
    {"IPv6 host bits written never match",
     "ftpusers",
     "*@2001:db8::1/32 deny\n",
     1,
     {{"bob", v6, 1, nullptr}},
     {}},
    {"IPv6 whole space",
     "ftpusers",
     "*@::/0 deny\n",
     1,
     {{"bob", v6, 0, nullptr}, {"bob", v4, 1, nullptr}},
     {}},
    {"IPv6 prefix too long is a name glob",
     "ftpusers",
     "*@2001:db8::/129 deny\n",
     1,
     {{"bob", v6, 1, nullptr}, {"bob", {"2001:db8::3", "2001:DB8::/129"}, 0, nullptr}},
     {}},
    {"IPv4-mapped network for an IPv6 client",
     "ftpusers",
     "*@::ffff:192.0.2.0/120 deny\n",
     1,
     {{"bob", {"::ffff:192.0.2.9", "x"}, 0, nullptr}},
     {}},
    {"group member",
     "ftpusers",
     "*:wheel deny\n",
     1,
     {{"alice", v4, 0, nullptr}, {"bob", v4, 1, nullptr}, {"carol", v4, 1, nullptr}},
     {}},
    {"group by primary group",
     "ftpusers",
     "*:ops deny\n",
     1,
     {{"carol", v4, 0, nullptr}, {"alice", v4, 1, nullptr}},
     {}},
    {"group glob", "ftpusers", "*:w?ee* deny\n", 1, {{"alice", v4, 0, nullptr}}, {}},
    {"group of an unknown user never matches",
     "ftpusers",
     "*:* deny\n",
     1,
     {{"nosuchuser", v4, 1, nullptr}, {"bob", v4, 0, nullptr}},
     {}},
    {"group list longer than the first array",
     "ftpusers",
     "*:g40 deny\n",
     1,
     {{"erin", v4, 0, nullptr}, {"alice", v4, 1, nullptr}},
     {}},
    {"unknown group ids are skipped", "ftpusers", "*:* deny\n", 1, {{"dave", v4, 1, nullptr}}, {}},
    {"user, group and host together",
     "ftpusers",
     "alice:wheel@192.0.2.0/24 deny\n",
     1,
     {{"alice", v4, 0, nullptr}, {"alice", v4_other, 1, nullptr}, {"bob", v4, 1, nullptr}},
     {}},
    {"user and host",
     "ftpusers",
     "bob@gw* deny\n",
     1,
     {{"bob", name_only, 0, nullptr}, {"alice", name_only, 1, nullptr}},
     {}},
    {"class word of the matching line",
     "ftpusers",
     "ftp allow guestclass\nalice deny blocked\n",
     1,
     {{"ftp", v4, 1, "guestclass"}, {"alice", v4, 0, "blocked"}, {"bob", v4, 1, nullptr}},
     {}},
    {"blanks, tabs, comments and extra words",
     "ftpusers",
     "# the list\n\n  root \t allow\tstaff  extra words # note\n",
     1,
     {{"root", v4, 1, "staff"}},
     {}},
    {"reserved class words reported at every check",
     "ftpusers",
     "bob allow all\n\nalice deny NONE\n",
     1,
     {{"bob", v4, 1, nullptr}, {"carol", v4, 1, nullptr}},
     {"ftpusers line 1: illegal user-defined class `all' - skipping entry",
      "ftpusers line 3: illegal user-defined class `NONE' - skipping entry",
      "ftpusers line 1: illegal user-defined class `all' - skipping entry",
      "ftpusers line 3: illegal user-defined class `NONE' - skipping entry"}},
    {"reserved class skipped before a later deny",
     "ftpusers",
     "bob allow all\n* deny\n",
     1,
     {{"bob", v4, 0, nullptr}},
     {"ftpusers line 1: illegal user-defined class `all' - skipping entry"}},
    {"missing ftpusers permits nobody", "ftpusers", nullptr, 1, {{"root", v4, 0, nullptr}}, {}},
    {"missing ftpchroot confines nobody", "ftpchroot", nullptr, 0, {{"bob", v4, 0, nullptr}}, {}},
    {"empty ftpusers permits everybody",
     "ftpusers",
     "",
     1,
     {{"root", v4, 1, nullptr}, {"nosuchuser", v6, 1, nullptr}},
     {}},
    {"comment-only ftpchroot confines nobody",
     "ftpchroot",
     "# nobody\n",
     0,
     {{"bob", v4, 0, nullptr}},
     {}},
};

// Runs DecidesAsTheFileSays once for each row of access_cases.
class AccessListCase : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessListCase, DecidesAsTheFileSays) {
    const AccessCase& c = GetParam();
    TempDir dir;
    // These files take effect only in the child, through the world's bind mounts below.
    std::string passwd = dir.write("passwd", test_passwd);
    std::string group = dir.write("group", test_group());
    // Restricting passwd, group and hosts to "files" keeps the child's lookups on the bound files
    // only.
    std::string nsswitch =
        dir.write("nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
    std::string etc = dir.file("etc");
    // This directory becomes config_dir in the child, so relative list names such as "ftpusers"
    // are looked up in it.
    std::filesystem::create_directory(etc);
    // A null content leaves the file absent, which denies everybody under ftpusers. "" writes an
    // empty file, which permits everybody.
    if (c.content != nullptr) dir.write(std::string("etc/") + c.file_name, c.content);
    // The child's syslog messages go to this socket, so warnings can be compared after the child
    // ends.
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(dir.file("log"));
    ASSERT_NE(log, nullptr);
    // Bind mounts replace the system's account files only inside the child's private world.
    World world{
        .binds = {{passwd, "/etc/passwd"}, {group, "/etc/group"}, {nsswitch, "/etc/nsswitch.conf"}},
        .private_dev = true,
        .syslog_socket = log->path()};
    // The lambda runs in the child. The string it returns comes back as result.output, shown by
    // the "01" expectations below.
    ChildResult result = run_in_world(world, [&]() {
        // etc outlives the child call, so this pointer stays valid for every check.
        config_dir = etc.c_str();
        std::ostringstream out;
        // All checks run in one child, so their warnings accumulate. The reserved-class case
        // expects each warning once per check, so the list is read again at every call.
        for (const Check& check : c.checks) {
            set_client(check.client);
            // Group matching uses this account, not the user argument. The unknown-user row
            // expects "*:*" never to match, while bob's known account does.
            login_state.user_account = copy_passwd_entry(check.user);
            // Rows expecting "(null)" show the pointer is set to null when the matching line has
            // no class word or no line matches.
            char* class_word = reinterpret_cast<char*>(1);  // must be reset at entry
            int verdict = check_access_file(c.file_name, check.user, c.default_result, &class_word);
            // Writes one "verdict word" line per check, with a null word printed as "(null)" for
            // the parent to compare.
            out << verdict << " " << (class_word != nullptr ? class_word : "(null)") << "\n";
            // The caller owns the returned word and releases it with free, which does nothing for
            // null.
            std::free(class_word);
        }
        return out.str();
    });
    // A crash or abort in the child fails here, before any output is parsed.
    ASSERT_EQ(result.status, ExitStatus::exit_code(0));
    std::istringstream in(result.output);
    for (const Check& check : c.checks) {
        // Starting at -1 means a missing line never passes as an expected 0 or 1.
        int verdict = -1;
        std::string class_word;
        in >> verdict >> class_word;
        EXPECT_EQ(verdict, check.expected)
            << check.user << " from " << check.client.address << " / " << check.client.name;
        EXPECT_EQ(class_word, check.expected_class != nullptr ? check.expected_class : "(null)")
            << check.user;
    }
    std::vector<std::string> warnings;
    // Every captured line must be an FTP-facility warning. The messages are then compared as a
    // list in order.
    for (const SyslogLine& line : log->lines()) {
        EXPECT_EQ(line.facility, LOG_FTP) << line.message;
        EXPECT_EQ(line.priority, LOG_WARNING) << line.message;
        warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings);
}

// The generator turns each case name into a test name by replacing every character that is not a
// letter or digit with '_'.
INSTANTIATE_TEST_SUITE_P(Lines, AccessListCase, testing::ValuesIn(access_cases),
                         [](const testing::TestParamInfo<AccessCase>& param_info) {
                             std::string name;
                             for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                                 // The unsigned char cast keeps isalnum defined for bytes above
                                 // 127.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// is_permitted_user reads ftpusers from config_dir with default 1. Root, listed without a word,
// gives 0 and unlisted nobody gives 1, hence "01".
TEST(IsPermittedUser, ChecksFtpusersWithDefaultOne) {
    TempDir dir;
    dir.write("ftpusers", "root\n# others are welcome\n");
    std::string directory = dir.path();
    ChildResult result = run_in_world({.private_dev = true}, [&]() {
        config_dir = directory.c_str();
        set_client(v4);
        return std::to_string(is_permitted_user("root")) +
               std::to_string(is_permitted_user("nobody"));
    });
    ASSERT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "01");
}

// An absolute list name is opened as given even though config_dir does not exist.
TEST(AccessFile, AbsoluteNameIsUsedAsItIs) {
    TempDir dir;
    std::string list = dir.write("list", "bob deny\n");
    ChildResult result = run_in_world({.private_dev = true}, [&]() {
        config_dir = "/nonexistent";
        set_client(v4);
        // Passing null for the class pointer is accepted when no class word is wanted.
        return std::to_string(check_access_file(list.c_str(), "bob", 1, nullptr)) +
               std::to_string(check_access_file(list.c_str(), "alice", 1, nullptr));
    });
    ASSERT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "01");
}

struct NetworkCase {
    // AF_UNSPEC is refused with -1 even for valid IPv4 text.
    int family;
    const char* text;
    int bits;                // -1: not a network
    std::vector<int> bytes;  // the leading bytes written
};

// parse_network returns the prefix length or -1 and writes the address bytes into the buffer it is
// given.
TEST(ParseNetwork, ReadsPrefixLengthsAndAddresses) {
    const NetworkCase cases[] = {
        {AF_INET, "192.0.2.1", 32, {192, 0, 2, 1}},
        {AF_INET, "192.168.0.0/16", 16, {192, 168, 0, 0}},
        {AF_INET, "10.1.2.3/8", 8, {10, 1, 2, 3}},
        {AF_INET, "10", 8, {10}},
        {AF_INET, "172.16", 16, {172, 16}},
        {AF_INET, "192.0.2", 24, {192, 0, 2}},
        {AF_INET, "192.168", 24, {192, 168, 0}},
        {AF_INET, "1.2.3.4.5", -1, {}},
        {AF_INET, "10.1.2.3/33", -1, {}},
        {AF_INET, "gw*", -1, {}},
        {AF_INET, "2001:db8::/32", -1, {}},
        {AF_INET6, "2001:db8::/32", 32, {0x20, 0x01, 0x0d, 0xb8, 0, 0}},
        {AF_INET6, "2001:db8::1", 128, {0x20, 0x01, 0x0d, 0xb8}},
        {AF_INET6, "2001:db8::1/64", 64, {0x20, 0x01, 0x0d, 0xb8}},
        {AF_INET6, "::/0", 0, {0, 0}},
        {AF_INET6,
         "::ffff:192.0.2.0/120",
         120,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 0}},
        {AF_INET6, "2001:db8::/128", 128, {0x20}},
        {AF_INET6, "2001:db8::/129", -1, {}},
        {AF_INET6, "2001:db8::/064", -1, {}},
        {AF_INET6, "2001:db8::/", -1, {}},
        {AF_INET6, "2001:db8::/6x", -1, {}},
        {AF_INET6, "2001:db8::/-1", -1, {}},
        {AF_INET6, "/32", -1, {}},
        {AF_INET6, "", -1, {}},
        {AF_INET6, "192.0.2.1", -1, {}},
        {AF_INET6, "2001:db8:::1", -1, {}},
        {AF_INET6, "gw*", -1, {}},
        {AF_UNSPEC, "192.0.2.1", -1, {}},
    };
    for (const NetworkCase& c : cases) {
        // Zeroing first lets bytes the parser does not write read as 0.
        unsigned char network[16] = {};
        // Four bytes for IPv4 and sixteen otherwise, AF_UNSPEC included.
        std::size_t size = c.family == AF_INET ? 4 : 16;
        EXPECT_EQ(parse_network(c.family, c.text, network, size), c.bits) << c.text;
        // Only the leading bytes each case lists are checked.
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(network[i], c.bytes[i]) << c.text << " byte " << i;
        }
    }
    // An IPv6 buffer that is too small is refused rather than overrun.
    unsigned char small[8] = {};
    EXPECT_EQ(parse_network(AF_INET6, "2001:db8::/32", small, sizeof small), -1);
    // Two hundred digits form no address in either notation and must give -1.
    std::string long_text(200, '1');
    unsigned char network[16] = {};
    EXPECT_EQ(parse_network(AF_INET6, long_text.c_str(), network, sizeof network), -1);
}

}  // namespace
