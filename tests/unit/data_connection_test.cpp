// Active and passive data connections, driven through the grammar in-process with
// real loopback sockets standing in for the client's side.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <regex>

#include <fcntl.h>

#include <chrono>

#include "base/fatal.h"
#include "harness/private_world.h"
#include "server/signals.h"
#include "session_fixture.h"
#include "transfer/data_connection.h"

namespace {

SocketAddress make_address(const char* host, int port) {
    SocketAddress address;
    if (std::strchr(host, ':') != nullptr) {
        address.in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host, &address.in6.sin6_addr);
        address.length = sizeof(sockaddr_in6);
    } else {
        address.in4.sin_family = AF_INET;
        inet_pton(AF_INET, host, &address.in4.sin_addr);
        address.length = sizeof(sockaddr_in);
    }
    address.set_port(htons(static_cast<in_port_t>(port)));
    return address;
}

// A loopback listener of the test's own, on a port the system picks.
struct Listener {
    int fd = -1;
    int port = 0;
    // Binds to port 0 on the loopback address of the chosen family, then asks getsockname which
    // port the system handed out. The length is reset to the full storage size first, because
    // getsockname reads it as the room available and writes back the size it used.
    explicit Listener(int family = AF_INET) {
        fd = socket(family, SOCK_STREAM, 0);
        SocketAddress address = make_address(family == AF_INET ? "127.0.0.1" : "::1", 0);
        bind(fd, &address.sa, address.length);
        listen(fd, 4);
        address.length = sizeof address.storage;
        getsockname(fd, &address.sa, &address.length);
        port = ntohs(address.port());
    }
    // Tests that close fd early set it to -1 first, so this close cannot hit a descriptor number
    // that has since been reused.
    ~Listener() { close(fd); }
};

// Returns -1, with the socket already closed, when the connect fails; callers check for that with
// ASSERT_GE(client, 0).
int connect_to(const char* host, int port) {
    SocketAddress address = make_address(host, port);
    int fd = socket(address.family(), SOCK_STREAM, 0);
    if (connect(fd, &address.sa, address.length) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until end of stream, a read error, or five seconds with nothing to read, and never more
// than 1000 reads of 4096 bytes. A peer that never closes its side therefore costs one five-second
// wait instead of a hung test.
std::string read_all(int fd) {
    std::string got;
    char buffer[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A named function, so that EXPECT_PRED2 and ASSERT_PRED2 can print the text and the prefix when
// the check fails.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix);
}

// The port announced by a 227, 228 or 229 reply.
int announced_port(const std::string& reply) {
    // Tries the 229 form "(|||port|)" first, then takes the last two numbers before ")" as high
    // and low byte. For example "(127,0,0,1,23,112)" gives 23 * 256 + 112 = 6000; a 228 reply ends
    // the same way. No match gives -1, and connect_to then fails.
    std::smatch m;
    if (std::regex_search(reply, m, std::regex(R"(\(\|\|\|(\d+)\|\))"))) return std::stoi(m[1]);
    if (std::regex_search(reply, m, std::regex(R"(,(\d+),(\d+)\))")))
        return std::stoi(m[1]) * 256 + std::stoi(m[2]);
    return -1;
}

class DataConnectionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        use_control_connection("127.0.0.1", "127.0.0.1");
        log_in();
    }
    void TearDown() override {
        // A listener a test left open is closed here, so the next test does not start with it.
        if (data_channel.pasv_fd != -1) close(data_channel.pasv_fd);
        data_channel.pasv_fd = -1;
        SessionTest::TearDown();
    }
    // The server compares data destinations and passive peers with these addresses; the host
    // strings also decide the address family of the session.
    void use_control_connection(const char* client, const char* server) {
        connection.remote_addr = make_address(client, 40021);
        connection.local_addr = make_address(server, 2121);
    }
    // Open the data connection as a transfer would, write `text`, close it.
    std::string send_through_data_connection(const char* name, long long size, const char* text) {
        // open_data_connection writes its 150 or 425 reply to the control output, which drain then
        // takes. On failure the stream is null and nothing is written or closed.
        FILE* stream = open_data_connection(name, size, "w");
        std::string reply = drain();
        if (stream != nullptr) {
            std::fputs(text, stream);
            close_data_connection(stream);
        }
        return reply;
    }
};

TEST_F(DataConnectionTest, PassiveTransferFromPasvToClose) {
    std::string reply = run("PASV");
    ASSERT_PRED2(starts_with, reply, "227 Entering Passive Mode (127,0,0,1,") << reply;
    int client = connect_to("127.0.0.1", announced_port(reply));
    ASSERT_GE(client, 0);
    EXPECT_EQ(send_through_data_connection("file.txt", 1, "x"),
              "150 Opening ASCII mode data connection for 'file.txt' (1 byte).\r\n");
    EXPECT_EQ(read_all(client), "x");
    close(client);
    // Closing the data connection resets both descriptors to -1 but keeps the expected size.
    EXPECT_EQ(data_channel.pasv_fd, -1);
    EXPECT_EQ(data_channel.data_fd, -1);
    EXPECT_EQ(data_channel.transfer_size_expected, 1);
}

// A size of -1 leaves the byte count out of the reply, 0 still shows it, and a local byte type is
// announced as BINARY.
TEST_F(DataConnectionTest, OpeningReplyNamesTypeAndSize) {
    struct Case {
        const char* type;
        long long size;
        const char* reply;
    } cases[] = {
        {"TYPE A", -1, "150 Opening ASCII mode data connection for 'f'.\r\n"},
        {"TYPE I", 0, "150 Opening BINARY mode data connection for 'f' (0 bytes).\r\n"},
        {"TYPE L 8", 2, "150 Opening BINARY mode data connection for 'f' (2 bytes).\r\n"},
    };
    for (const Case& c : cases) {
        run(c.type);
        // Each case opens a fresh EPSV listener and connects to it before the transfer accepts.
        int client = connect_to("127.0.0.1", announced_port(run("EPSV")));
        EXPECT_EQ(send_through_data_connection("f", c.size, ""), c.reply) << c.type;
        close(client);
    }
}

TEST_F(DataConnectionTest, PassivePortsRotateThroughTheRange) {
    // Four neighbouring ports that are free right now (other tests run alongside).
    auto all_free = [](int first) {
        for (int port = first; port < first + 4; ++port) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            SocketAddress address = make_address("127.0.0.1", port);
            bool bound = bind(fd, &address.sa, address.length) == 0;
            close(fd);
            if (!bound) return false;
        }
        return true;
    };
    // Candidate starts are spread over 20000 to 49999 and depend on the process id, so test
    // processes running in parallel probe different places; 50 attempts at most.
    int low = 0;
    for (int attempt = 0; attempt < 50 && low == 0; ++attempt) {
        int candidate = 20000 + static_cast<int>((getpid() * 7919 + attempt * 104729) % 30000);
        if (all_free(candidate)) low = candidate;
    }
    ASSERT_NE(low, 0) << "no four free neighbouring ports";
    curclass.portmin = low;
    curclass.portmax = low + 3;
    // With the last port at low + 1 the next PASV takes low + 2, then low + 3, then wraps to
    // portmin and comes back to low + 1.
    data_channel.last_passive_port = low + 1;
    int expected[] = {low + 2, low + 3, low, low + 1};
    for (int port : expected)
        EXPECT_EQ(announced_port(run("PASV")), port);
}

// No last passive port is set here, and the first choice still falls between portmin and portmax.
TEST_F(DataConnectionTest, FirstPortOfARangeIsInTheRange) {
    curclass.portmin = 50000;
    curclass.portmax = 50003;
    int port = announced_port(run("PASV"));
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 50003);
}

// Somebody else on the network connects to the listener first: with the port
// check on, that connection is refused, not handed the client's data.
TEST_F(DataConnectionTest, PassiveConnectionFromAnotherHostIsRefused) {
    use_control_connection("127.0.0.2", "127.0.0.1");
    int thief = connect_to("127.0.0.1", announced_port(run("PASV")));
    ASSERT_GE(thief, 0);
    EXPECT_EQ(send_through_data_connection("secret", -1, "data"),
              "425 Can't open data connection.\r\n");
    EXPECT_EQ(read_all(thief), "");
    close(thief);
    EXPECT_EQ(data_channel.pasv_fd, -1);

    // With checkportcmd cleared, the same mismatched peer is handed the data.
    curclass.flags &= ~class_flag::checkportcmd;
    int other = connect_to("127.0.0.1", announced_port(run("PASV")));
    ASSERT_GE(other, 0);
    EXPECT_EQ(send_through_data_connection("public", -1, "data"),
              "150 Opening ASCII mode data connection for 'public'.\r\n");
    EXPECT_EQ(read_all(other), "data");
    close(other);
}

TEST_F(DataConnectionTest, ExhaustedRangeGives425) {
    // A range of two ports, both held by the test's own sockets.
    Listener a;
    curclass.portmin = a.port;
    curclass.portmax = a.port + 1;
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress address = make_address("127.0.0.1", a.port + 1);
    bool held = bind(holder, &address.sa, address.length) == 0;
    if (!held) {
        close(holder);
        GTEST_SKIP() << "port next to a fresh one is busy";
    }
    const std::string busy =
        "425 Can't open passive connection: Resource temporarily unavailable.\r\n";
    EXPECT_EQ(run("PASV"), busy);
    EXPECT_EQ(run("LPSV"), busy);
    EXPECT_EQ(run("EPSV"), busy);
    EXPECT_EQ(data_channel.pasv_fd, -1);
    close(holder);
}

// The advertised address replaces the local one in the PASV and LPSV replies; LPSV announces
// family 4 and length 4, then 2 port bytes. EPSV carries no address, so it is left alone.
TEST_F(DataConnectionTest, AdvertisedAddressOnlyInPasvAndLpsv) {
    curclass.advertise = make_address("198.51.100.1", 0);
    EXPECT_PRED2(starts_with, run("PASV"), "227 Entering Passive Mode (198,51,100,1,");
    EXPECT_PRED2(starts_with, run("LPSV"), "228 Entering Long Passive Mode (4,4,198,51,100,1,2,");
    EXPECT_PRED2(starts_with, run("EPSV"), "229 Entering Extended Passive Mode (");
}

// On an IPv4 session any protocol number but 1 gets 522 naming 1, and a mismatch leaves the open
// listener where it was.
TEST_F(DataConnectionTest, ExtendedPassiveProtocolNumbers) {
    EXPECT_EQ(run("EPSV 2"), "522 Network protocol mismatch, use (1)\r\n");
    EXPECT_EQ(run("EPSV 7"), "522 Network protocol mismatch, use (1)\r\n");
    EXPECT_PRED2(starts_with, run("EPSV 1"), "229 Entering Extended Passive Mode (|||");
    int listener = data_channel.pasv_fd;
    run("EPSV 2");  // a mismatch leaves the listener alone
    EXPECT_EQ(data_channel.pasv_fd, listener);
}

// On an IPv6 session PASV cannot announce an address and fails with 425, LPSV announces family 6
// with all 16 bytes of ::1, and EPSV expects protocol 2.
TEST_F(DataConnectionTest, PassiveModesOnAnIpv6ControlConnection) {
    use_control_connection("::1", "::1");
    EXPECT_PRED2(starts_with, run("PASV"), "425 Can't open passive connection: ");
    std::string lpsv = run("LPSV");
    EXPECT_PRED2(starts_with, lpsv,
                 "228 Entering Long Passive Mode (6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,")
        << lpsv;
    EXPECT_EQ(run("EPSV 1"), "522 Network protocol mismatch, use (2)\r\n");
    int client = connect_to("::1", announced_port(run("EPSV")));
    ASSERT_GE(client, 0);
    EXPECT_EQ(send_through_data_connection("six", -1, "v6"),
              "150 Opening ASCII mode data connection for 'six'.\r\n");
    EXPECT_EQ(read_all(client), "v6");
    close(client);
}

// One active-mode command with the control peer it arrives from and whether the destination check
// is on.
struct PortCheckCase {
    const char* client;  // control connection peer
    bool checkportcmd;
    const char* line;
    const char* reply;
};

// With the check on, the host must be the control peer and the port at least 1024: 3,255 is 1023
// and is refused, 4,0 is 1024 and is taken. EPRT takes any delimiter character, does not accept
// host names, answers an unknown protocol with 522, and a family unlike the control connection's
// is refused.
const PortCheckCase port_check_cases[] = {
    {"127.0.0.1", true, "EPRT |1|127.0.0.1|6000|", "200 EPRT command successful.\r\n"},
    {"127.0.0.2", true, "EPRT |1|127.0.0.1|6000|", "500 Illegal EPRT command rejected\r\n"},
    {"127.0.0.2", false, "EPRT |1|127.0.0.1|6000|", "200 EPRT command successful.\r\n"},
    {"127.0.0.1", true, "EPRT x1x127.0.0.1x6000x", "200 EPRT command successful.\r\n"},
    {"127.0.0.1", true, "EPRT |1|127.0.0.1|6000", "500 Invalid argument, rejected.\r\n"},
    {"127.0.0.1", true, "EPRT |1|localhost|6000|", "500 Invalid argument, rejected.\r\n"},
    {"127.0.0.1", true, "EPRT |1|127.0.0.1|60x|", "500 Invalid argument, rejected.\r\n"},
    {"127.0.0.1", true, "EPRT |3|127.0.0.1|6000|", "522 Protocol not supported, use (1)\r\n"},
    {"127.0.0.1", true, "EPRT |2|::1|6000|", "500 Illegal EPRT command rejected\r\n"},
    {"127.0.0.1", true, "PORT 127,0,0,1,3,255", "500 Illegal PORT command rejected\r\n"},
    {"127.0.0.1", true, "PORT 127,0,0,1,4,0", "200 PORT command successful.\r\n"},
    {"127.0.0.1", false, "PORT 127,0,0,1,3,255", "200 PORT command successful.\r\n"},
    {"127.0.0.1", true, "LPRT 4,4,127,0,0,1,2,23,112", "200 LPRT command successful.\r\n"},
    {"127.0.0.1", true, "LPRT 4,4,127,0,0,1,3,23,112", "500 Illegal LPRT command rejected\r\n"},
    {"127.0.0.1", true, "LPRT 4,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,23,112",
     "500 Illegal LPRT command rejected\r\n"},
    {"::1", true, "PORT 127,0,0,1,23,112", "500 Illegal PORT command rejected\r\n"},
    {"::1", true, "LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,23,112",
     "200 LPRT command successful.\r\n"},
    {"::1", true, "EPRT |2|::1|6000|", "200 EPRT command successful.\r\n"},
    {"::1", true, "EPRT |1|127.0.0.1|6000|", "500 Illegal EPRT command rejected\r\n"},
};

TEST_F(DataConnectionTest, ActiveDestinationsAreChecked) {
    for (const PortCheckCase& c : port_check_cases) {
        // Session state is reset for each case, so one accepted destination cannot carry over into
        // the next case.
        reset_session_state();
        log_in();
        use_control_connection(c.client, std::strchr(c.client, ':') ? "::1" : "127.0.0.1");
        if (!c.checkportcmd) curclass.flags &= ~class_flag::checkportcmd;
        EXPECT_EQ(run(c.line), c.reply) << c.line << " from " << c.client;
        // Only replies starting with 2 count as accepted, and only these may clear
        // use_default_dest.
        bool accepted = c.reply[0] == '2';
        EXPECT_EQ(data_channel.use_default_dest, !accepted) << c.line;
    }
}

struct RefusedDestinationCase {
    const char* line;
    const char* reply;
};

// Lines that follow an accepted PORT and must not leave a destination in force:
// neither the one they name (an FTP bounce past the check) nor the earlier one.
const RefusedDestinationCase refused_destination_cases[] = {
    {"PORT 10,9,9,9,0,25 ", "500 'PORT 10,9,9,9,0,25 ': command not understood.\r\n"},
    {"PORT 127,0,0,1,0,25 ", "500 'PORT 127,0,0,1,0,25 ': command not understood.\r\n"},
    {"PORT 10,9,9,9,0,25,1", "500 'PORT 10,9,9,9,0,25,1': command not understood.\r\n"},
    {"PORT 10,9,9,9,0,25", "500 Illegal PORT command rejected\r\n"},
    {"LPRT 4,4,10,9,9,9,2,0,25 ", "500 'LPRT 4,4,10,9,9,9,2,0,25 ': command not understood.\r\n"},
    {"LPRT 4,4,127,0,0,1,2,23,113,9",
     "500 'LPRT 4,4,127,0,0,1,2,23,113,9': command not understood.\r\n"},
    {"EPRT", "500 'EPRT': command not understood.\r\n"},
    {"EPRT |1|10.9.9.9|25", "500 Invalid argument, rejected.\r\n"},
    {"EPRT |1|10.9.9.9|25|", "500 Illegal EPRT command rejected\r\n"},
};

// Each case first stores an accepted destination, then sends the line under test. Trailing blanks
// and extra numbers fail in the grammar, and a wrong host fails in the check; in every case the
// default destination comes back in force and the stored bytes stay as they were.
TEST_F(DataConnectionTest, RefusedDestinationLinesLeaveNoneInForce) {
    for (const RefusedDestinationCase& c : refused_destination_cases) {
        reset_session_state();
        log_in();
        use_control_connection("127.0.0.1", "127.0.0.1");
        ASSERT_EQ(run("PORT 127,0,0,1,23,112"), "200 PORT command successful.\r\n");
        SocketAddress accepted = data_channel.active_dest;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_TRUE(data_channel.use_default_dest) << c.line;
        // Nothing the refused line named was written.
        EXPECT_EQ(std::memcmp(&accepted.storage, &data_channel.active_dest.storage,
                              sizeof accepted.storage),
                  0)
            << c.line;
    }
}

TEST_F(DataConnectionTest, LprtSetsTheSameDestinationAsPort) {
    run("PORT 127,0,0,1,23,112");
    SocketAddress from_port = data_channel.active_dest;
    run("LPRT 4,4,127,0,0,1,2,23,112");
    EXPECT_EQ(
        std::memcmp(&from_port.storage, &data_channel.active_dest.storage, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(ntohs(data_channel.active_dest.port()), 6000);
}

// EPSV ALL may be repeated; afterwards the four other modes answer 501, while plain EPSV still
// opens a listener that works.
TEST_F(DataConnectionTest, EpsvAllShutsOutTheOtherModes) {
    EXPECT_EQ(run("EPSV ALL"), "200 EPSV ALL command successful.\r\n");
    EXPECT_EQ(run("EPSV ALL"), "200 EPSV ALL command successful.\r\n");
    EXPECT_EQ(run("PORT 127,0,0,1,23,112"), "501 PORT disallowed after EPSV ALL\r\n");
    EXPECT_EQ(run("EPRT |1|127.0.0.1|6000|"), "501 EPRT disallowed after EPSV ALL\r\n");
    EXPECT_EQ(run("PASV"), "501 PASV disallowed after EPSV ALL\r\n");
    EXPECT_EQ(run("LPSV"), "501 LPSV disallowed after EPSV ALL\r\n");
    int client = connect_to("127.0.0.1", announced_port(run("EPSV")));
    ASSERT_GE(client, 0);
    EXPECT_EQ(send_through_data_connection("f", -1, "ok"),
              "150 Opening ASCII mode data connection for 'f'.\r\n");
    EXPECT_EQ(read_all(client), "ok");
    close(client);
}

// A refused PORT keeps the passive listener open, while an accepted one closes it and sets pasv_fd
// to -1.
TEST_F(DataConnectionTest, AcceptedPortAbandonsTheListenerRefusedDoesNot) {
    run("PASV");
    int listener = data_channel.pasv_fd;
    ASSERT_NE(listener, -1);
    run("PORT 127,0,0,1,3,255");  // refused: port below 1024
    EXPECT_EQ(data_channel.pasv_fd, listener);
    run("PORT 127,0,0,1,23,112");
    EXPECT_EQ(data_channel.pasv_fd, -1);
}

// PORT stores a destination and PASV then opens a listener. The transfer goes through the
// listener, and the stored destination stays in force for later.
TEST_F(DataConnectionTest, ListenerIsUsedBeforeAStoredDestination) {
    Listener active;
    run("PORT 127,0,0," + std::to_string(1) + "," + std::to_string(active.port / 256) + "," +
        std::to_string(active.port % 256));
    int client = connect_to("127.0.0.1", announced_port(run("PASV")));
    ASSERT_GE(client, 0);
    send_through_data_connection("f", -1, "passive");
    EXPECT_EQ(read_all(client), "passive");
    close(client);
    EXPECT_FALSE(data_channel.use_default_dest);  // the PORT destination still waits
}

// With data_port_option at 0 the local data port is the control port minus one. The probe listener
// is opened and closed only to learn a port the system just freed. The first transfer goes to the
// PORT destination, the second to the control peer's address.
TEST_F(DataConnectionTest, ActiveConnectionGoesToPortOnceThenToTheControlPeer) {
    Listener destination;
    Listener control_peer;
    data_port_option = 0;
    connection.remote_addr = make_address("127.0.0.1", control_peer.port);
    // The data port is the control port minus one; pick one the system just freed.
    Listener probe;
    int free_port = probe.port;
    close(probe.fd);
    probe.fd = -1;
    connection.local_addr = make_address("127.0.0.1", free_port + 1);
    run("PORT 127,0,0,1," + std::to_string(destination.port / 256) + "," +
        std::to_string(destination.port % 256));
    EXPECT_EQ(send_through_data_connection("one", -1, "first"),
              "150 Opening ASCII mode data connection for 'one'.\r\n");
    int first = accept(destination.fd, nullptr, nullptr);
    EXPECT_EQ(read_all(first), "first");
    close(first);
    // The local port equals free_port because the control port was set to free_port + 1.
    EXPECT_EQ(ntohs(data_channel.active_local_addr.port()), free_port);

    EXPECT_EQ(send_through_data_connection("two", -1, "second"),
              "150 Opening ASCII mode data connection for 'two'.\r\n");
    int second = accept(control_peer.fd, nullptr, nullptr);
    EXPECT_EQ(read_all(second), "second");
    close(second);
}

// The listener is closed before PORT, so the connect is refused. The refusal comes back at once as
// 425 with the system's message, and no data descriptor stays open.
TEST_F(DataConnectionTest, RefusedConnectIsNotRetried) {
    Listener closed_soon;
    int port = closed_soon.port;
    close(closed_soon.fd);
    closed_soon.fd = -1;
    data_port_option = 0;
    Listener probe;
    connection.local_addr = make_address("127.0.0.1", probe.port + 1);
    close(probe.fd);
    probe.fd = -1;
    run("PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256));
    FILE* stream = open_data_connection("f", -1, "w");
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(drain(), "425 Can't build data connection: Connection refused.\r\n");
    EXPECT_EQ(data_channel.data_fd, -1);
}

// A nonzero data_port_option is used as the local port of the active connection.
TEST_F(DataConnectionTest, DataPortOptionAndDroppedPrivileges) {
    Listener destination;
    Listener probe;
    data_port_option = probe.port;
    close(probe.fd);
    probe.fd = -1;
    std::string port_line = "PORT 127,0,0,1," + std::to_string(destination.port / 256) + "," +
                            std::to_string(destination.port % 256);
    run(port_line);
    send_through_data_connection("f", -1, "");
    EXPECT_EQ(ntohs(data_channel.active_local_addr.port()), probe.port);
    close(accept(destination.fd, nullptr, nullptr));

    // Without root a control port of 21 would give data port 20: any port instead.
    data_port_option = 0;
    // Control port 21 would give data port 20, below 1024; with privileges dropped the local port
    // is left at 0 so the system picks one. drop_privileges is reset at the end so later tests run
    // as before.
    drop_privileges = 1;
    connection.local_addr = make_address("127.0.0.1", 21);
    run(port_line);
    send_through_data_connection("f", -1, "");
    EXPECT_EQ(ntohs(data_channel.active_local_addr.port()), 0);
    close(accept(destination.fd, nullptr, nullptr));
    drop_privileges = 0;
}

// A data stream can still hold buffered bytes when a transfer ends early (an ASCII
// download that was aborted); closing it writes them. A client that stopped
// reading must not hold the session in that last write beyond the time-out.
TEST_F(DataConnectionTest, ClosingAStreamTheClientNoLongerReadsEndsAtTheTimeout) {
    using namespace std::chrono_literals;
    // The body runs in a child process, so the time-out can end that process without taking the
    // test runner with it; the limit for the child is 15 seconds.
    ChildResult result = run_in_world(
        World{},
        [&]() -> std::string {
            install_signal_handlers();  // the child starts with every signal at its default
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "no socketpair";
            // The client's side takes nothing more: fill the connection up.
            fcntl(ends[0], F_SETFL, O_NONBLOCK);
            char block[4096] = {};
            for (int i = 0; i < 100000 && write(ends[0], block, sizeof block) > 0; ++i) {
            }
            fcntl(ends[0], F_SETFL, 0);
            FILE* data = fdopen(ends[0], "w");
            if (data == nullptr) return "no stream";
            // These bytes stay in the stdio buffer until close_data_connection flushes them into
            // the full socket.
            std::fputs("still buffered\r\n", data);
            data_channel.data_fd = ends[0];
            curclass.timeout = 1;
            close_data_connection(data);
            // The child reports in its output whether the close was ended by the one-second
            // time-out or returned without an end being recorded.
            return session_end_signalled() ? "ended by the time-out" : "returned, no end recorded";
        },
        15s);
    EXPECT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "ended by the time-out");
}

}  // namespace
