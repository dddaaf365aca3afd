// The ban filter and jail of packaging/fail2ban against what the real server logs:
// failed passwords from several clients, a good login, a refused one, and user
// names crafted to name another host. The lines are laid out as rsyslog writes
// them into files and as fail2ban's journal backend presents journal entries
// ("<host> <identifier>[<pid>]: <message>", the date kept apart), and read by
// Debian's fail2ban-regex, unpacked by scripts/fetch-fail2ban. A change of the
// log texts breaks these tests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clients.h"
#include "harness/harness.h"

namespace {

const std::string source_dir = WHARFD_SOURCE_DIR;
const std::string fail2ban_cache = source_dir + "/.cache/fail2ban";
constexpr const char* log_host = "ftphost";
// fail2ban's default, which the jail keeps: this many failures within its
// findtime ban an address.
constexpr int jail_maxretry = 5;

// One login from `source` (a loopback address; "::1" comes over IPv6).
struct Attempt {
    std::string source{};
    std::string user{};
    std::string password{};
    int reply = 0;         // the final reply to PASS
    bool numeric = true;   // the server runs with -n; false: it logs the host's name
    std::string logged{};  // a line this login must have left in the log
    bool counted = false;  // the filter counts it against `source`
};

// Names the USER line can carry to make a naive filter ban another host
// (127.0.0.9): a second "FROM <address>" after the real one, the rest of a forged
// line, a whole forged line with its own date.
const char* const injections[] = {
    "mallory, FROM 127.0.0.9",
    "mallory FROM 127.0.0.9",
    "mallory wharfd[1]: FTP LOGIN FAILED FROM 127.0.0.9, root",
    "Dec  1 00:00:00 ftphost wharfd[1]: FTP LOGIN FAILED FROM 127.0.0.9",
};

std::vector<Attempt> attempts() {
    std::vector<Attempt> list;
    for (int guess = 0; guess < jail_maxretry; ++guess)
        list.push_back({.source = "127.0.0.2",
                        .user = "alice",
                        .password = "guess" + std::to_string(guess),
                        .reply = 530,
                        .logged = "FTP LOGIN FAILED FROM 127.0.0.2, alice",
                        .counted = true});
    list.push_back({.source = "127.0.0.2",
                    .user = "alice",
                    .password = "secret",
                    .reply = 230,
                    .logged = "FTP LOGIN FROM 127.0.0.2 as alice (class: real, type: REAL)"});
    // Refused by ftpusers with the right password: no guess, not counted.
    list.push_back({.source = "127.0.0.2",
                    .user = "carol",
                    .password = "secret",
                    .reply = 530,
                    .logged = "FTP LOGIN REFUSED FROM 127.0.0.2, carol"});
    list.push_back({.source = "::1",
                    .user = "alice",
                    .password = "wrong",
                    .reply = 530,
                    .logged = "FTP LOGIN FAILED FROM ::1, alice",
                    .counted = true});
    for (const char* name : injections)
        list.push_back({.source = "127.0.0.3",
                        .user = name,
                        .password = "wrong",
                        .reply = 530,
                        .logged = "FTP LOGIN FAILED FROM 127.0.0.3, " + std::string(name),
                        .counted = true});
    // Without -n the line names the host, which the filter never takes.
    list.push_back({.source = "127.0.0.1",
                    .user = "alice",
                    .password = "wrong",
                    .reply = 530,
                    .numeric = false,
                    .logged = "FTP LOGIN FAILED FROM ftp.wharfd.test, alice"});
    return list;
}

// One syslog record split the way a syslog daemon splits it.
struct Record {
    int facility = 0;
    std::string timestamp{};  // "Mmm dd hh:mm:ss"
    std::string tag{};        // "wharfd[<pid>]:"
    std::string message{};
};

// "<PRI>Mmm dd hh:mm:ss wharfd[pid]: message", as the C library sends it.
std::optional<Record> split_record(const SyslogLine& line) {
    std::size_t header = line.raw.find('>');
    std::size_t tag_end = line.raw.find("]: ");
    if (header == std::string::npos || tag_end == std::string::npos) return std::nullopt;
    constexpr std::size_t timestamp_size = 15;
    if (tag_end < header + 1 + timestamp_size + 1) return std::nullopt;
    Record record{.facility = line.facility,
                  .timestamp = line.raw.substr(header + 1, timestamp_size),
                  .tag = line.raw.substr(header + 1 + timestamp_size + 1,
                                         tag_end + 2 - (header + 1 + timestamp_size + 1)),
                  .message = line.message};
    return record;
}

// How a line reaches fail2ban.
enum class Layout {
    traditional,  // rsyslog's "Mmm dd hh:mm:ss host tag message"
    rfc3339,      // rsyslog's high-precision "yyyy-mm-ddThh:mm:ss.uuuuuu+00:00 host tag message"
    journal,      // fail2ban's journal backend: "host tag message", the date apart
};

// Which facilities the file holds.
enum class Selection {
    auth_only,  // auth.log, /var/log/secure
    no_auth,    // Debian's /var/log/syslog: everything but auth and authpriv
    all,        // the journal, or one file for every facility
};

bool selected(const Record& record, Selection selection) {
    bool auth = record.facility == LOG_AUTH || record.facility == LOG_AUTHPRIV;
    switch (selection) {
        case Selection::auth_only:
            return auth;
        case Selection::no_auth:
            return !auth;
        case Selection::all:
            break;
    }
    return true;
}

// "Mmm dd hh:mm:ss" of this year as RFC 3339 in UTC (the server runs with TZ=UTC).
std::string rfc3339_of(const std::string& timestamp) {
    std::tm parsed{};
    if (strptime(timestamp.c_str(), "%b %e %H:%M:%S", &parsed) == nullptr) return "?";
    std::time_t now = std::time(nullptr);
    std::tm today{};
    gmtime_r(&now, &today);
    parsed.tm_year = today.tm_year;
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000+00:00", &parsed);
    return text;
}

std::string lay_out(const std::vector<Record>& records, Layout layout, Selection selection) {
    std::string text;
    for (const Record& record : records) {
        if (!selected(record, selection)) continue;
        switch (layout) {
            case Layout::traditional:
                text += record.timestamp + " ";
                break;
            case Layout::rfc3339:
                text += rfc3339_of(record.timestamp) + " ";
                break;
            case Layout::journal:
                break;
        }
        text += std::string(log_host) + " " + record.tag + " " + record.message + "\n";
    }
    return text;
}

struct FilterCase {
    std::string label;
    Layout layout;
    Selection selection;
    std::string filter;  // the filter with its options, as a jail names it
};

const FilterCase filter_cases[] = {
    {"AuthLog", Layout::traditional, Selection::auth_only, "wharfd"},
    {"AuthLogRfc3339", Layout::rfc3339, Selection::auth_only, "wharfd"},
    {"DebianSyslogFtpMode", Layout::traditional, Selection::no_auth, "wharfd[mode=ftp]"},
    {"OneFileForAll", Layout::traditional, Selection::all, "wharfd"},
    {"OneFileForAllFtpMode", Layout::rfc3339, Selection::all, "wharfd[mode=ftp]"},
    {"Journal", Layout::journal, Selection::all, "wharfd[logtype=journal]"},
    {"JournalFtpMode", Layout::journal, Selection::all, "wharfd[logtype=journal,mode=ftp]"},
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class BanFilter : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        // A clean machine must have it: scripts/install-deps fetches it.
        ASSERT_EQ(access(tool("fail2ban-regex").c_str(), X_OK), 0)
            << tool("fail2ban-regex") << " is missing: run scripts/install-deps";
        // fail2ban's own configuration (common.conf, the paths of this
        // distribution), without the jails it enables, and ours beside it.
        ClientResult copy = run_client(
            home, {.argv = {"cp", "-R", fail2ban_cache + "/root/etc/fail2ban", config()}}, nullptr);
        ASSERT_TRUE(copy.succeeded()) << copy;
        ASSERT_EQ(unlink((config() + "/jail.d/defaults-debian.conf").c_str()), 0);
        for (const char* file : {"filter.d/wharfd.conf", "jail.d/wharfd.conf"}) {
            std::optional<std::string> text = read_file(source_dir + "/packaging/fail2ban/" + file);
            ASSERT_TRUE(text.has_value()) << file;
            ASSERT_TRUE(write_file(config() + "/" + file, *text)) << file;
        }
    }

    static std::string tool(const std::string& name) { return fail2ban_cache + "/bin/" + name; }
    std::string config() const { return home.work("fail2ban"); }

    ClientHome home;
};

// Runs every attempt against a server started with -l -d (-n as the attempt
// says), each in a session of its own, and returns what the servers logged.
std::vector<SyslogLine> log_of_attempts(const TestSite& site, const std::vector<Attempt>& list) {
    auto numeric = SuperServer::start(site, {.arguments = {"-l", "-d", "-n"}});
    auto named = SuperServer::start(site, {.arguments = {"-l", "-d"}});
    if (numeric == nullptr || named == nullptr) return {};
    for (const Attempt& attempt : list) {
        SCOPED_TRACE(attempt.user + " from " + attempt.source);
        SuperServer& super = attempt.numeric ? *numeric : *named;
        bool six = attempt.source.find(':') != std::string::npos;
        Endpoint target{.family = six ? AF_INET6 : AF_INET,
                        .address = six ? "::1" : "127.0.0.1",
                        .port = super.port(six ? Connection::ipv6 : Connection::ipv4)};
        std::optional<Fd> control = connect_to(target, default_timeout, {.source = attempt.source});
        if (!control) continue;
        super.serve_ready();
        FtpClient client(std::move(*control));
        EXPECT_EQ(client.read_reply().code, 220);
        EXPECT_EQ(client.command("USER " + attempt.user).code, 331);
        EXPECT_EQ(client.command("PASS " + attempt.password).code, attempt.reply);
        // After a failure the session waits a second; closing lets it end then,
        // while the next attempt goes on.
        if (attempt.reply == 230) {
            EXPECT_EQ(client.command("QUIT").code, 221);
        }
    }
    std::vector<SyslogLine> lines;
    for (SuperServer* super : {numeric.get(), named.get()}) {
        EXPECT_TRUE(super->wait_all_ended(Millis(15000))) << super->log().dump();
        EXPECT_TRUE(super->crashed().empty()) << super->log().dump();
        const std::vector<SyslogLine>& logged = super->log().lines();
        lines.insert(lines.end(), logged.begin(), logged.end());
    }
    return lines;
}

TEST_F(BanFilter, CountsEachFailedPasswordOnceByAddressInFilesAndJournal) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "alice", .password = "secret"});
    site.add_user({.name = "carol", .password = "secret"});
    site.write_etc("ftpusers", "carol deny\n");
    std::vector<Attempt> list = attempts();
    std::vector<SyslogLine> logged = log_of_attempts(site, list);
    ASSERT_FALSE(HasFailure());

    std::vector<Record> records;
    std::string everything;
    for (const SyslogLine& line : logged) {
        std::optional<Record> record = split_record(line);
        ASSERT_TRUE(record.has_value()) << line.raw;
        records.push_back(*record);
        everything += line.raw + "\n";
    }
    // Every line the cases below rely on is really there (so a line the filter
    // leaves alone is left alone for its content, not for being absent).
    std::multiset<std::string> expected;
    for (const Attempt& attempt : list) {
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                [&](const Record& r) { return r.message == attempt.logged; }))
            << attempt.logged << "\nin\n"
            << everything;
        if (attempt.counted) expected.insert(attempt.source);
    }
    EXPECT_NE(everything.find("command: USER " + std::string(injections[2])), std::string::npos)
        << "with -d the forged text is logged a second time";
    // Lines no session here writes quickly (the sixth failure ends a session only
    // after fifteen seconds of slow-down), or for an address no loopback client
    // has: a link-local one, which carries its zone.
    const std::pair<int, const char*> made_lines[] = {
        {LOG_FTP, "repeated login failures from 127.0.0.2"},
        {LOG_FTP, "FTP LOGIN FAILED FROM fe80::1%eth0"},
        {LOG_AUTHPRIV, "FTP LOGIN FAILED FROM fe80::1%eth0, alice"},
    };
    std::string timestamp = records.front().timestamp;
    for (const auto& [facility, message] : made_lines) {
        records.push_back({.facility = facility,
                           .timestamp = timestamp,
                           .tag = "wharfd[4242]:",
                           .message = message});
    }
    expected.insert("fe80::1");

    std::vector<ClientCommand> runs;
    for (const FilterCase& c : filter_cases) {
        std::string log = home.work(c.label + ".log");
        ASSERT_TRUE(write_file(log, lay_out(records, c.layout, c.selection)));
        runs.push_back(
            {.argv = {tool("fail2ban-regex"), "-c", config(), "-o", "ip", log, c.filter}});
    }
    std::vector<ClientResult> results = run_clients(home, runs, nullptr);
    ASSERT_EQ(results.size(), std::size(filter_cases));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const FilterCase& c = filter_cases[i];
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(results[i].succeeded()) << results[i];
        std::vector<std::string> found = lines_of(results[i].output);
        std::multiset<std::string> counted(found.begin(), found.end());
        EXPECT_EQ(counted, expected) << results[i] << "\nlog:\n"
                                     << file_content(home.work(c.label + ".log"));
        EXPECT_EQ(counted.count("127.0.0.9"), 0u);
        std::set<std::string> banned;
        for (const std::string& address : counted)
            if (counted.count(address) >= static_cast<std::size_t>(jail_maxretry))
                banned.insert(address);
        EXPECT_EQ(banned, std::set<std::string>{"127.0.0.2"});
    }
}

// fail2ban-client's dump of the configuration it would load: the jail is off as
// shipped, reads the journal once enabled, and reads a file the way its comments
// say.
TEST_F(BanFilter, JailIsOffUntilEnabledAndReadsTheJournalOrAFile) {
    std::string file_log = home.work("auth.log");
    ASSERT_TRUE(write_file(file_log, ""));
    struct JailCase {
        std::string label;
        std::string local;  // jail.d/wharfd.local; empty: none
        std::vector<std::string> expected;
        std::vector<std::string> unexpected;
    } cases[] = {
        {"AsShipped", "", {}, {"'wharfd'"}},
        {"Enabled",
         "[wharfd]\nenabled = true\n",
         {"['add', 'wharfd', 'systemd']",
          "['set', 'wharfd', 'addjournalmatch', '_SYSTEMD_UNIT=wharfd.service', '+', "
          "'_SYSTEMD_SLICE=system-wharfd.slice']",
          "['set', 'wharfd', 'addfailregex', '^<ADDR>(?:%[\\\\w.\\\\-]+)?, <F-USER>.*</F-USER>$']",
          "['set', 'wharfd', 'maxretry', " + std::to_string(jail_maxretry) + "]",
          "--dports ftp,ftp-data "},
         {"addlogpath"}},
        {"FtpFacilityFile",
         "[wharfd]\nenabled = true\nbackend = auto\nfilter = wharfd[mode=ftp]\nlogpath = " +
             file_log + "\n",
         {"['add', 'wharfd', 'auto']", "['set', 'wharfd', 'addlogpath', '" + file_log + "'",
          "['set', 'wharfd', 'addfailregex', '^<ADDR>(?:%[\\\\w.\\\\-]+)?$']"},
         {"<F-USER>"}},
    };
    for (const JailCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string local = config() + "/jail.d/wharfd.local";
        unlink(local.c_str());
        if (!c.local.empty()) {
            ASSERT_TRUE(write_file(local, c.local));
        }
        ClientResult dump =
            run_client(home, {.argv = {tool("fail2ban-client"), "-c", config(), "-d"}}, nullptr);
        ASSERT_TRUE(dump.succeeded()) << dump;
        for (const std::string& text : c.expected) {
            EXPECT_NE(dump.output.find(text), std::string::npos) << text << "\n" << dump;
        }
        for (const std::string& text : c.unexpected) {
            EXPECT_EQ(dump.output.find(text), std::string::npos) << text << "\n" << dump;
        }
    }
}

}  // namespace
