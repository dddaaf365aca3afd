// The program name is the server's own, whatever the process title shows: the
// lister's warnings relayed by STAT name "wharfd", and the title of the running
// session is one title, not the previous ones piled up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/harness.h"

namespace {

// The process title as ps shows it: /proc/<pid>/cmdline up to its first NUL.
std::string process_title(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.substr(0, text.find('\0'));
}

TEST(ProcessTitle, DoesNotBecomeTheProgramName) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    site.add_dir("pub/deeper");
    auto server = start_logged_in(site, "anonymous", "a@b");
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    // Titles that are longer than the program's path, one after another.
    ASSERT_EQ(client.command("CWD /pub/deeper").code, 250);
    ASSERT_EQ(client.command("CWD ../..").code, 250);
    ASSERT_EQ(client.command("PWD").code, 257);

    Reply missing = client.command("STAT missing");
    ASSERT_EQ(missing.lines.size(), 3u) << missing;
    EXPECT_EQ(missing.lines[1], "wharfd: missing: No such file or directory") << missing;

    ASSERT_EQ(client.command("NOOP").code, 200);
    ASSERT_TRUE(server->wait_until_reading());
    EXPECT_EQ(process_title(server->pid()), "wharfd: ftp.wharfd.test: anonymous: NOOP");
}

}  // namespace
