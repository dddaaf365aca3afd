// The caps of the standalone listener through the real binary: sessions in all
// (-m) and per client address (-M). A connection over a cap gets its 421 from the
// listener itself, which forks nothing for it, and a client that never reads its
// 421 cannot hold the listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "standalone_fixture.h"

namespace {

constexpr const char* from_address_reply = "421 Too many connections from your address.\r\n";
constexpr const char* in_all_reply = "421 Too many connections, try again later.\r\n";

std::string server_for(const std::string& source) {
    return source.find(':') != std::string::npos ? "::1" : "127.0.0.1";
}

class ListenerLimitsTest : public StandaloneTest {
protected:
    // A session from `source` that has been greeted; a test failure otherwise.
    std::optional<FtpClient> session_from(const std::string& source) {
        std::optional<Fd> fd = connect_from(source, server_for(source));
        if (!fd) return std::nullopt;
        FtpClient client(std::move(*fd));
        Reply greeting = client.read_reply();
        if (greeting.code != 220) {
            ADD_FAILURE() << "session from " << source << ": " << greeting;
            return std::nullopt;
        }
        return client;
    }

    // The syslog messages of the listener's refusals.
    std::vector<std::string> refusals() {
        std::vector<std::string> found;
        for (const SyslogLine& line : log_->lines()) {
            if (line.message.find(" refused: ") == std::string::npos) continue;
            EXPECT_EQ(line.priority, LOG_NOTICE) << line.raw;
            found.push_back(line.message);
        }
        return found;
    }
};

struct CapCase {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> filling;  // sources of the sessions that fill the cap
    std::string refused;               // source of the next connection, refused
    const char* reply;                 // what the refused connection gets
    std::vector<std::string> served;   // sources still served while the cap holds
    const char* logged;                // the refusal's syslog message
};

const CapCase cap_cases[] = {
    {.label = "PerIPv4Address",
     .options = {"-M", "3"},
     .filling = {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
     .refused = "127.0.0.1",
     .reply = from_address_reply,
     .served = {"127.0.0.2", "::1"},
     .logged = "connection from 127.0.0.1 refused: 3 sessions from that address"},
    {.label = "PerIPv6Address",
     .options = {"-M", "2"},
     .filling = {"::1", "::1"},
     .refused = "::1",
     .reply = from_address_reply,
     .served = {"127.0.0.1"},
     .logged = "connection from ::1 refused: 2 sessions from that address"},
    {.label = "InAll",
     .options = {"-m", "3"},
     .filling = {"127.0.0.1", "127.0.0.2", "::1"},
     .refused = "127.0.0.3",
     .reply = in_all_reply,
     .served = {},
     .logged = "connection from 127.0.0.3 refused: 3 sessions running"},
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.label; }

class CapTest : public ListenerLimitsTest, public testing::WithParamInterface<CapCase> {};

TEST_P(CapTest, TheNextConnectionGets421WithoutAForkAndAnEndedSessionMakesRoom) {
    const CapCase& c = GetParam();
    ASSERT_GT(start_listener(c.options), 0);
    std::vector<FtpClient> sessions;
    for (const std::string& source : c.filling) {
        std::optional<FtpClient> client = session_from(source);
        ASSERT_TRUE(client.has_value()) << source;
        sessions.push_back(std::move(*client));
    }
    ASSERT_TRUE(wait_for_children(c.filling.size()));
    std::vector<pid_t> before = live_children(listener());
    std::sort(before.begin(), before.end());

    // Over the cap: the 421, then the end of the connection.
    std::optional<Fd> refused = connect_from(c.refused, server_for(c.refused));
    ASSERT_TRUE(refused.has_value());
    FtpClient refused_client(std::move(*refused));
    EXPECT_EQ(refused_client.read_reply().raw, c.reply);
    EXPECT_EQ(refused_client.read_until_eof(), "");
    // No child was made for it.
    std::vector<pid_t> after = live_children(listener());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    // The sessions already running go on.
    EXPECT_EQ(sessions[0].command("NOOP").raw, "200 NOOP command successful.\r\n");

    // Other clients are served as long as the cap they would pass is not reached.
    for (const std::string& source : c.served) {
        std::optional<FtpClient> other = session_from(source);
        ASSERT_TRUE(other.has_value()) << source;
        EXPECT_EQ(other->command("QUIT").code, 221) << source;
    }
    ASSERT_TRUE(wait_for_children(c.filling.size()));

    // When a session ends, its place is free again.
    EXPECT_EQ(sessions.back().command("QUIT").code, 221);
    sessions.pop_back();
    ASSERT_TRUE(wait_for_children(c.filling.size() - 1));
    std::optional<FtpClient> again = session_from(c.refused);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->command("NOOP").code, 200);

    EXPECT_TRUE(log_->wait_for(c.logged)) << log_->dump();
    EXPECT_EQ(refusals(), std::vector<std::string>{c.logged});
}

INSTANTIATE_TEST_SUITE_P(Caps, CapTest, testing::ValuesIn(cap_cases), CaseLabel());

TEST_F(ListenerLimitsTest, RefusedClientsThatNeverReadDoNotHoldTheListener) {
    constexpr int flood = 40;
    ASSERT_GT(start_listener({"-m", "4", "-M", "2"}), 0);
    // Two sessions from one address fill its cap; two more fill the cap in all.
    std::vector<FtpClient> sessions;
    for (const char* source : {"127.0.0.1", "127.0.0.1", "::1", "::1"}) {
        std::optional<FtpClient> client = session_from(source);
        ASSERT_TRUE(client.has_value()) << source;
        sessions.push_back(std::move(*client));
    }
    ASSERT_TRUE(wait_for_children(4));
    std::vector<pid_t> before = live_children(listener());
    std::sort(before.begin(), before.end());

    // Clients over the caps that never read, with the smallest receive buffer,
    // and that send all they can; every other one resets its connection at once,
    // so the listener writes its 421 to a connection already gone.
    const std::string junk(64 * 1024, 'x');
    std::vector<Fd> flooding;
    for (int i = 0; i < flood; ++i) {
        std::string source = i % 2 == 0 ? "127.0.0.1" : "127.0.0." + std::to_string(10 + i);
        std::optional<Fd> fd = connect_from(source, "127.0.0.1");
        ASSERT_TRUE(fd.has_value()) << i;
        int smallest = 1;
        setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        if (send(fd->get(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // The listener may have closed it already; that is its right.
        }
        if (i % 4 == 1) {
            linger reset{.l_onoff = 1, .l_linger = 0};
            setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            continue;  // closed (reset) when the Fd goes
        }
        flooding.push_back(std::move(*fd));
    }

    // The listener forked nothing for them, still runs, and serves the moment a
    // place is free.
    std::vector<pid_t> after = live_children(listener());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(sessions[0].command("NOOP").code, 200);
    EXPECT_EQ(sessions.back().command("QUIT").code, 221);
    ASSERT_TRUE(wait_for_children(3));
    std::optional<FtpClient> next = session_from("127.0.0.200");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->command("NOOP").code, 200);
    ASSERT_TRUE(wait_for_children(4));

    // One notice per refused connection.
    Deadline deadline(default_timeout);
    while (refusals().size() < static_cast<std::size_t>(flood) && !deadline.expired())
        wait_ready(-1, 0, Deadline(Millis(50)));
    EXPECT_EQ(refusals().size(), static_cast<std::size_t>(flood)) << log_->dump();
}

// The fields "SigBlk" and "SigCgt" of /proc/<pid>/status: blocked and caught signals.
std::string signal_field(pid_t pid, const std::string& field) {
    std::string status = file_content("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return "";
    at += field.size() + 3;
    return status.substr(at, status.find('\n', at) - at);
}

TEST_F(ListenerLimitsTest, ASessionDoesNotKeepTheListenersSignalState) {
    // The listener blocks SIGCHLD outside its wait and catches it; a session, and
    // every program it starts, must start from the default.
    ASSERT_GT(start_listener({}), 0);
    std::optional<FtpClient> client = session_from("127.0.0.1");
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(wait_for_children(1));
    pid_t session = live_children(listener()).at(0);
    // The session waits for a command here, with nothing blocked.
    EXPECT_EQ(client->command("NOOP").code, 200);
    EXPECT_EQ(signal_field(session, "SigBlk"), "0000000000000000");
    std::string caught = signal_field(session, "SigCgt");
    ASSERT_EQ(caught.size(), 16u);
    unsigned long long mask = std::stoull(caught, nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGCHLD - 1)), 0u) << caught;
}

TEST_F(ListenerLimitsTest, ABurstOfClientsWaitsInTheQueueWhileTheListenerIsBusy) {
    // More clients at once than the listener accepts in the time their
    // handshakes take. A handshake the kernel cannot queue is lost, and a client
    // whose last ACK was dropped believes it is connected and waits for a
    // greeting that never comes.
    constexpr int burst = 60;
    pid_t server = start_listener({"-M", "100"});
    ASSERT_GT(server, 0);
    // Stopped, the listener accepts nothing: the kernel alone completes the
    // handshakes, into the listen queue.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    std::vector<Fd> clients;
    std::vector<pollfd> pending;
    for (int i = 0; i < burst; ++i) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(fd.valid());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(21);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int result = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
        pending.push_back({.fd = fd.get(), .events = POLLOUT, .revents = 0});
        clients.push_back(std::move(fd));
    }
    std::vector<int> connected;
    Deadline deadline(Millis(3000));
    while (!pending.empty() && wait_any(pending, deadline) > 0) {
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].revents == 0) {
                ++i;
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) connected.push_back(pending[i].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    ASSERT_EQ(kill(server, SIGCONT), 0);
    EXPECT_EQ(connected.size(), static_cast<std::size_t>(burst))
        << "handshakes the listen queue did not take";
    // Once the listener runs again, every client that got through is greeted.
    int greeted = 0;
    for (Fd& fd : clients) {
        if (std::find(connected.begin(), connected.end(), fd.get()) == connected.end()) continue;
        int flags = fcntl(fd.get(), F_GETFL);
        ASSERT_EQ(fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK), 0);
        FtpClient client(std::move(fd));
        greeted += client.read_reply().code == 220 ? 1 : 0;
    }
    EXPECT_EQ(greeted, static_cast<int>(connected.size()));
}

}  // namespace
