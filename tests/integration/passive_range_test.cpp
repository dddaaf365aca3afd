// Passive listeners inside a configured port range, through the standalone server
// in a private network namespace, so the range's ports belong to the test alone.
// A download's data connection is closed by the server first, so its end of the
// connection waits in TIME_WAIT for a minute on the range's port: the range must
// still be usable then, or a busy server (or several behind one balancer, each
// with a range of its own) runs out of passive ports. A port that another socket
// listens on must still be skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "standalone_fixture.h"

namespace {

constexpr std::uint16_t range_low = 40000;
constexpr std::uint16_t range_high = 40002;
constexpr const char* range_config = "portrange all 40000 40002\n";
// Three rounds over the range's three ports.
constexpr int downloads = 9;

// The local ports of this network namespace's IPv4 connections that were closed
// on their own side and are not gone yet (FIN_WAIT1, FIN_WAIT2, TIME_WAIT), read
// from /proc.
std::set<std::uint16_t> ports_closed_but_not_gone() {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::set<std::uint16_t> ports;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "04" && state != "05" && state != "06") continue;
        std::size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

class PassiveRange : public StandaloneTest {
protected:
    // A guest session of the listener, logged in; null with a test failure.
    std::optional<FtpClient> guest_session() {
        EXPECT_TRUE(site_.write_etc("ftpusers", "ftp allow\nanonymous allow\n* deny\n"));
        EXPECT_TRUE(site_.write_etc("wharfd.conf", range_config));
        EXPECT_TRUE(site_.add_file("pub/note.txt", "a note\n"));
        if (start_listener({}) <= 0) return std::nullopt;
        std::optional<Fd> fd = connect_from("127.0.0.1", "127.0.0.1");
        if (!fd) return std::nullopt;
        FtpClient client(std::move(*fd));
        EXPECT_EQ(client.read_reply().code, 220);
        EXPECT_EQ(client.command("USER ftp").code, 331);
        if (client.command("PASS range@example.org").code != 230) {
            ADD_FAILURE() << "the guest did not log in";
            return std::nullopt;
        }
        EXPECT_EQ(client.command("TYPE I").code, 200);
        return client;
    }

    // PASV (even `index`) or EPSV (odd): the announced port, none with a test
    // failure.
    static std::optional<std::uint16_t> open_listener(FtpClient& client, int index) {
        if (index % 2 == 0) {
            Reply reply = client.command("PASV");
            std::optional<Endpoint> endpoint = parse_pasv_reply(reply);
            if (reply.code != 227 || !endpoint) {
                ADD_FAILURE() << "PASV of download " << index << ": " << reply;
                return std::nullopt;
            }
            return endpoint->port;
        }
        Reply reply = client.command("EPSV");
        std::optional<std::uint16_t> port = parse_epsv_reply(reply);
        if (reply.code != 229 || !port) {
            ADD_FAILURE() << "EPSV of download " << index << ": " << reply;
            return std::nullopt;
        }
        return port;
    }

    // RETR over a listener just announced on `port`.
    static void download(FtpClient& client, std::uint16_t port) {
        std::optional<Fd> data =
            connect_to({.family = AF_INET, .address = "127.0.0.1", .port = port});
        ASSERT_TRUE(data);
        EXPECT_EQ(client.command("RETR /pub/note.txt").code, 150);
        EXPECT_EQ(read_stream(data->get()), std::optional<std::string>("a note\n"));
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    }
};

TEST_F(PassiveRange, PortsOfFinishedDownloadsAreTakenAgainAtOnce) {
    std::optional<FtpClient> client = guest_session();
    ASSERT_TRUE(client);
    std::set<std::uint16_t> used;
    for (int index = 0; index < downloads; ++index) {
        std::optional<std::uint16_t> port = open_listener(*client, index);
        ASSERT_TRUE(port) << "download " << index << " of " << downloads
                          << "; ports used so far: " << used.size();
        EXPECT_GE(*port, range_low);
        EXPECT_LE(*port, range_high);
        // From the fourth download on, every port a scan may take carries the
        // server's end of an earlier download: the listener shares its port with it.
        if (used.size() == 3) {
            EXPECT_EQ(ports_closed_but_not_gone().count(*port), 1u)
                << "port " << *port << " of download " << index
                << " holds no closed connection, so this test proves nothing";
        }
        used.insert(*port);
        download(*client, *port);
    }
    EXPECT_EQ(used.size(), 3u);
    EXPECT_EQ(client->command("QUIT").code, 221);
}

TEST_F(PassiveRange, APortAnotherSocketListensOnIsSkipped) {
    // The worst neighbour: it asked for SO_REUSEADDR as well.
    Fd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(other.valid());
    int on = 1;
    ASSERT_EQ(setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(range_low + 1);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(other.get(), 1), 0) << std::strerror(errno);

    std::optional<FtpClient> client = guest_session();
    ASSERT_TRUE(client);
    std::set<std::uint16_t> used;
    for (int index = 0; index < downloads; ++index) {
        std::optional<std::uint16_t> port = open_listener(*client, index);
        ASSERT_TRUE(port);
        EXPECT_NE(*port, range_low + 1) << "download " << index << " shares the other listener";
        used.insert(*port);
        download(*client, *port);
    }
    EXPECT_EQ(used, (std::set<std::uint16_t>{range_low, range_high}));
}

}  // namespace
