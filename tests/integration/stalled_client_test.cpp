// A client that stops reading cannot hold its session: MLSD is cut off by the idle
// time-out like every transfer and answers an urgent ABOR between entries, and the
// replies of STAT of a path stop waiting for the control connection after the
// time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "harness/harness.h"

namespace {

constexpr std::size_t long_name_length = 240;

// The `index`th number of a file of /proc/sys (tcp_wmem: minimum, default, maximum).
long long number_in(const char* path, int index) {
    std::ifstream in(path);
    long long value = 0;
    for (int i = 0; i <= index; ++i)
        in >> value;
    return value;
}

class StalledClient : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        site.add_user({.name = "bob", .password = "secret"});
        site.write_etc("ftpusers", "");
        ASSERT_TRUE(site.add_dir("big"));
        // A listing larger than what the two ends of a loopback connection buffer
        // when nobody reads (the sender's buffer grows up to tcp_wmem's maximum, the
        // receiver's stays near tcp_rmem's default), so the server must block.
        long long buffered = number_in("/proc/sys/net/ipv4/tcp_wmem", 2) +
                             2 * number_in("/proc/sys/net/ipv4/tcp_rmem", 1);
        long long per_entry = static_cast<long long>(long_name_length) + 40;
        entries = static_cast<int>(std::min<long long>(buffered / per_entry + 4000, 200000));
        std::string directory = site.root_path("big") + "/";
        for (int i = 0; i < entries; ++i) {
            std::string name = std::to_string(i);
            name.resize(long_name_length, 'n');
            int fd = open((directory + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << name;
            close(fd);
        }
    }

    // A session of bob's with `arguments`.
    std::unique_ptr<ServerProcess> session(std::vector<std::string> arguments = {}) {
        auto server = ServerProcess::start(site, {.arguments = std::move(arguments)});
        if (server == nullptr) return nullptr;
        FtpClient& client = server->client();
        EXPECT_EQ(client.read_reply().code, 220);
        client.command("USER bob");
        EXPECT_EQ(client.command("PASS secret").code, 230);
        return server;
    }

    TestSite site;
    int entries = 0;
};

// MLSD polls for urgent commands between entries, as the other transfers do.
TEST_F(StalledClient, UrgentAbortStopsMlsd) {
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    EXPECT_EQ(client.command("MLSD " + site.root_path("big")).raw,
              "150 Opening ASCII mode data connection for 'MLSD'.\r\n");
    char first[4096];
    for (std::size_t got = 0; got < sizeof first;) {
        ssize_t n = read(data->get(), first + got, sizeof first - got);
        ASSERT_GT(n, 0) << "no first block of the listing";
        got += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(client.send_urgent_line("ABOR"));
    // Reading on lets the server reach its next entry, where it sees the abort.
    std::optional<std::string> rest = read_stream(data->get(), std::chrono::seconds(20));
    ASSERT_TRUE(rest);
    std::string listed = std::string(first, sizeof first) + *rest;
    EXPECT_LT(std::count(listed.begin(), listed.end(), '\n'), entries) << "the whole listing came";
    EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
    EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
    EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
}

// One wait of the shortest class time-out covers both ways of not reading: the
// data connection of MLSD, and the control connection under a STAT reply.
TEST_F(StalledClient, MlsdAndStatOfAPathEndAfterTheTimeout) {
    site.write_etc("wharfd.conf", "timeout all 30\n");
    auto mlsd = session({"-l"});
    auto stat = session({"-l"});
    ASSERT_NE(mlsd, nullptr);
    ASSERT_NE(stat, nullptr);
    std::optional<Fd> data = mlsd->client().open_passive();
    ASSERT_TRUE(data);
    EXPECT_EQ(mlsd->client().command("MLSD " + site.root_path("big")).code, 150);
    ASSERT_TRUE(stat->client().send_line("STAT " + site.root_path("big")));

    // Neither is read from now on.
    const Millis limit = std::chrono::seconds(50);
    EXPECT_EQ(mlsd->wait_exit(limit), ExitStatus::exit_code(1));
    EXPECT_EQ(stat->wait_exit(limit), ExitStatus::exit_code(1));

    EXPECT_EQ(mlsd->client().read_until_eof(),
              "421 Timeout (30 seconds): closing control connection.\r\n");
    // The STAT reply was cut off where the client stopped taking it, and nothing
    // was written after it: no idle time-out of a finished command ended this one.
    std::optional<std::string> stat_replies =
        stat->client().read_until_eof(std::chrono::seconds(20));
    ASSERT_TRUE(stat_replies);
    EXPECT_TRUE(stat_replies->starts_with("211-status of " + site.root_path("big") + ":\r\n"));
    EXPECT_EQ(stat_replies->find("211 End of Status"), std::string::npos);
    EXPECT_EQ(stat_replies->find("421 Timeout"), std::string::npos);
    for (ServerProcess* server : {mlsd.get(), stat.get()})
        EXPECT_TRUE(server->log().wait_for("User bob timed out after 30 seconds"))
            << server->log().dump();
}

}  // namespace
