// The transfer log's text fields (host, file name, user) come from outside: a name
// a client chose or a local user gave a file. They are written so that a record
// stays one line of blank-separated fields and carries no control character:
// blanks, backslashes, control characters and bytes that are not UTF-8 become a
// backslash and three octal digits; other names are written unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fields of a record after the 24-character time: transfer time, host, size,
// name, type, action, direction, access mode, user, "FTP 0 *", status.
const std::regex record_form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} )"
                             R"(\d+ (\S+) \d+ (\S+) b _ ([io]) a (\S+) FTP 0 \* c)");

struct NameCase {
    std::string label;
    std::string name;    // as the client sends it, under /incoming/
    std::string logged;  // the record's file-name field
};

const NameCase name_cases[] = {
    {"Plain", "plain-name_1.txt", "/incoming/plain-name_1.txt"},
    {"Blank", "two words.txt", "/incoming/two\\040words.txt"},
    {"Tab", "tab\there", "/incoming/tab\\011here"},
    {"TerminalEscape", "\x1b]0;owned\x07\x1b[2J", "/incoming/\\033]0;owned\\007\\033[2J"},
    {"Backslash", "back\\040slash", "/incoming/back\\134040slash"},
    {"Delete", "del\x7f", "/incoming/del\\177"},
    {"Utf8", "caf\xc3\xa9 \xe2\x82\xac", "/incoming/caf\xc3\xa9\\040\xe2\x82\xac"},
    {"C1ControlInUtf8", "csi\302\2332J", "/incoming/csi\\302\\2332J"},
    {"RawC1Control", "csi\2332J", "/incoming/csi\\2332J"},
    {"NotUtf8", "latin\xe9\xfe", "/incoming/latin\\351\\376"},
    {"OverlongSlash", "over\xc0\xaflong", "/incoming/over\\300\\257long"},
};

TEST(TransferLog, NamesCannotForgeFieldsOrDriveTerminals) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    site.add_dir("incoming", {.mode = 0777});
    std::string log_path = site.file_path("xferlog");
    auto server =
        start_logged_in(site, "ftp", "guest@example.org", {.arguments = {"-L", log_path, "-X"}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    for (const NameCase& c : name_cases) {
        std::optional<Fd> data = client.open_passive();
        ASSERT_TRUE(data);
        ASSERT_EQ(client.command("STOR /incoming/" + c.name).code, 150) << c.label;
        EXPECT_TRUE(write_all(data->get(), "data\n"));
        data->reset();
        EXPECT_EQ(client.read_reply().code, 226) << c.label;
    }
    client.command("QUIT");
    server->wait_exit();

    std::vector<std::string> records = lines_of(file_content(log_path));
    ASSERT_EQ(records.size(), std::size(name_cases)) << file_content(log_path);
    std::vector<std::string> copies;
    for (const std::string& message : server->log().messages()) {
        if (message.starts_with("xferlog: ")) copies.push_back(message.substr(9));
    }
    ASSERT_EQ(copies.size(), std::size(name_cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const NameCase& c = name_cases[i];
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(records[i], fields, record_form))
            << c.label << ": " << records[i];
        EXPECT_EQ(fields[1], site_host_ipv4) << c.label;
        EXPECT_EQ(fields[2], c.logged) << c.label;
        EXPECT_EQ(fields[3], "i") << c.label;
        EXPECT_EQ(fields[4], "guest@example.org") << c.label;
        // The syslog copy is the same record.
        EXPECT_EQ(copies[i], records[i]) << c.label;
    }
}

// A link with an ordinary name resolves to a name with a line feed in it: the
// record still is one line.
TEST(TransferLog, ResolvedNameWithLineFeedStaysOneRecord) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    const std::string forged =
        "x\nMon Oct  2 12:00:00 2023 1 evil 1 /etc/shadow b _ o r root FTP 0 * c";
    site.add_file("pub/" + forged, "secret\n");
    site.add_symlink("pub/innocent", forged);
    std::string log_path = site.file_path("xferlog");
    auto server =
        start_logged_in(site, "ftp", "guest@example.org", {.arguments = {"-L", log_path}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    ASSERT_EQ(client.command("RETR /pub/innocent").code, 150);
    EXPECT_TRUE(read_stream(data->get()));
    EXPECT_EQ(client.read_reply().code, 226);
    client.command("QUIT");
    server->wait_exit();

    std::vector<std::string> records = lines_of(file_content(log_path));
    ASSERT_EQ(records.size(), 1u) << file_content(log_path);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(records[0], fields, record_form)) << records[0];
    EXPECT_EQ(fields[2],
              "/pub/x\\012Mon\\040Oct\\040\\0402\\04012:00:00\\0402023\\0401\\040evil\\0401\\040"
              "/etc/shadow\\040b\\040_\\040o\\040r\\040root\\040FTP\\0400\\040*\\040c");
    EXPECT_EQ(fields[3], "o");
}

// logrotate with the packaged configuration renames the log while a session runs.
// That session's later records go to the renamed file (it keeps its descriptor,
// as a confined session must), a new session writes the new file, and every
// record is in one of them exactly once.
TEST(TransferLog, RotationDuringASessionLosesNoRecord) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    site.add_dir("incoming", {.mode = 0777});
    std::string log_path = site.file_path("xferlog");
    std::string packaged =
        file_content(std::string(WHARFD_SOURCE_DIR) + "/packaging/logrotate/wharfd");
    std::size_t at = packaged.find("/var/log/xferlog {");
    ASSERT_NE(at, std::string::npos) << packaged;
    packaged.replace(at, std::strlen("/var/log/xferlog"), log_path);
    std::string config_path = site.file_path("logrotate.conf");
    {
        std::ofstream config(config_path);
        config << packaged;
    }

    auto upload = [](ServerProcess& server, const std::string& name) {
        FtpClient& client = server.client();
        client.command("TYPE I");
        std::optional<Fd> data = client.open_passive();
        ASSERT_TRUE(data);
        ASSERT_EQ(client.command("STOR /incoming/" + name).code, 150) << name;
        EXPECT_TRUE(write_all(data->get(), "data\n"));
        data->reset();
        EXPECT_EQ(client.read_reply().code, 226) << name;
        // The record is written after the 226: the session is back at its next
        // command only once it is in the file.
        EXPECT_TRUE(server.wait_until_reading()) << name;
    };
    const ServerOptions options{.arguments = {"-L", log_path}};
    auto running = start_logged_in(site, "ftp", "guest@example.org", options);
    ASSERT_NE(running, nullptr);
    upload(*running, "before");

    ChildCommand rotate{
        .argv = {"logrotate", "-f", "-s", site.file_path("logrotate.state"), config_path},
        .program = "/usr/sbin/logrotate",
        .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
    std::optional<ChildProcess> rotation = start_in_world(World{}, rotate);
    ASSERT_TRUE(rotation);
    ASSERT_EQ(rotation->wait_exit(), ExitStatus::exit_code(0));
    ASSERT_TRUE(read_file(log_path + ".1").has_value()) << "logrotate renamed nothing";

    upload(*running, "during");
    auto later = start_logged_in(site, "ftp", "guest@example.org", options);
    ASSERT_NE(later, nullptr);
    upload(*later, "after");
    for (ServerProcess* server : {running.get(), later.get()}) {
        server->client().command("QUIT");
        server->wait_exit();
    }

    auto names = [](const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& record : lines_of(text)) {
            std::smatch fields;
            if (std::regex_match(record, fields, record_form)) found.push_back(fields[2]);
        }
        return found;
    };
    EXPECT_EQ(names(file_content(log_path + ".1")),
              (std::vector<std::string>{"/incoming/before", "/incoming/during"}))
        << file_content(log_path + ".1");
    EXPECT_EQ(names(file_content(log_path)), (std::vector<std::string>{"/incoming/after"}))
        << file_content(log_path);
}

}  // namespace
