// The standalone listener through the real binary: "wharfd -D" on port 21 of a
// private network namespace that this test process enters for the duration of
// each test, so nothing binds or leaves on the machine's own network. The server
// runs in a test site's world, with the site's hosts, /run and syslog capture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "platform/socket_address.h"
#include "standalone_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ftp_port = 21;
constexpr auto start_limit = 5s;  // for the listener to bind
constexpr auto reply_limit = 5s;  // for one reply line
constexpr auto reap_limit = 10s;  // for sessions to end and be gone
constexpr int short_sessions = 20;

constexpr const char* test_hosts =
    "127.0.0.1 wharf-v4.test\n"
    "::1 wharf-v6.test\n";
constexpr const char* greeting_v4 = "220 wharf-v4.test FTP server (quorvel 20231001) ready.";
constexpr const char* greeting_v6 = "220 wharf-v6.test FTP server (quorvel 20231001) ready.";

SocketAddress loopback(int family, int port) {
    SocketAddress address;
    if (family == AF_INET) {
        address.in4.sin_family = AF_INET;
        address.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof(sockaddr_in);
    } else {
        address.in6.sin6_family = AF_INET6;
        address.in6.sin6_addr = in6addr_loopback;
        address.length = sizeof(sockaddr_in6);
    }
    address.set_port(htons(static_cast<in_port_t>(port)));
    return address;
}

SocketAddress wildcard(int family, int port) {
    SocketAddress address = loopback(family, port);
    if (family == AF_INET)
        address.in4.sin_addr.s_addr = htonl(INADDR_ANY);
    else
        address.in6.sin6_addr = in6addr_any;
    return address;
}

// A connected socket, or -1 with errno set.
int connect_to(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SocketAddress address = loopback(family, ftp_port);
    if (connect(fd, &address.sa, address.length) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The first reply line whose code is followed by a blank, without CR LF; empty
// when none came in time.
std::string read_final_line(int fd) {
    std::string text;
    const auto deadline = Clock::now() + reply_limit;
    while (Clock::now() < deadline) {
        std::size_t end = 0;
        while ((end = text.find("\r\n")) != std::string::npos) {
            std::string line = text.substr(0, end);
            text.erase(0, end + 2);
            if (line.size() >= 4 && line[3] == ' ') return line;
        }
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
}

class ListenerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site_.ok());
        original_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_net_, 0) << std::strerror(errno);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        in_private_net_ = true;
        bring_loopback_up();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(site_.write_etc("wharfd.conf", ""));
        ASSERT_TRUE(site_.write_hosts(test_hosts));
        log_ = SyslogCapture::open(site_.file_path("syslog"));
        ASSERT_NE(log_, nullptr);
    }

    void TearDown() override {
        for (int fd : clients_)
            close(fd);
        for (int fd : blockers_)
            close(fd);
        server_.reset();
        if (adopted_ > 0) {
            kill(adopted_, SIGKILL);
            waitpid(adopted_, nullptr, 0);
        }
        if (in_private_net_ && setns(original_net_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the original network namespace";
        if (original_net_ >= 0) close(original_net_);
    }

    static void bring_loopback_up() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
        close(fd);
    }

    // Start "wharfd -c <etc> -D" with `options` in the site's world. Returns the
    // pid of the process started, -1 (with a test failure) when it did not start.
    pid_t start_server(const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {"-D"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        server_ = start_in_world(site_world(site_, log_->path()),
                                 {.argv = server_arguments(site_, {.arguments = arguments}),
                                  .environment = server_environment({})});
        return server_ ? server_->pid() : -1;
    }

    // Kill the listener and its sessions (its process group) and reap it.
    void stop_server() { server_.reset(); }

    // Wait until a connection of `family` is accepted by the server and return the
    // greeting's line; the connection stays open until the test ends.
    std::string greeting(int family) {
        const auto deadline = Clock::now() + start_limit;
        while (Clock::now() < deadline) {
            int fd = connect_to(family);
            if (fd >= 0) {
                clients_.push_back(fd);
                return read_final_line(fd);
            }
            std::this_thread::sleep_for(20ms);
        }
        return "no connection: " + std::string(std::strerror(errno));
    }

    // Make `address` busy with a listening socket of our own.
    void take(int family) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        // A listening socket blocks the port even with SO_REUSEADDR, which keeps
        // the connections of an earlier case from blocking ours.
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        if (family == AF_INET6) {
            ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
        }
        SocketAddress address = wildcard(family, ftp_port);
        ASSERT_EQ(bind(fd, &address.sa, address.length), 0) << std::strerror(errno);
        ASSERT_EQ(listen(fd, 1), 0);
        blockers_.push_back(fd);
    }

    std::vector<std::string> error_log() {
        std::vector<std::string> errors;
        for (const SyslogLine& line : log_->lines()) {
            if (line.priority <= LOG_ERR) errors.push_back(line.message);
        }
        return errors;
    }

    TestSite site_;
    std::unique_ptr<SyslogCapture> log_;
    int original_net_ = -1;
    bool in_private_net_ = false;
    std::optional<ChildProcess> server_;
    pid_t adopted_ = -1;  // a detached listener, reaped by this process as subreaper
    std::vector<int> clients_;
    std::vector<int> blockers_;
};

TEST_F(ListenerTest, BothFamiliesAreServedInTheForeground) {
    pid_t server = start_server({"-f"});
    ASSERT_GT(server, 0);
    EXPECT_EQ(greeting(AF_INET), greeting_v4);
    EXPECT_EQ(greeting(AF_INET6), greeting_v6);
    // A session answers commands, not only the greeting.
    ASSERT_EQ(write(clients_[1], "NOOP\r\n", 6), 6);
    EXPECT_EQ(read_final_line(clients_[1]), "200 NOOP command successful.");
    // -f: the process we started is the listener and has not left our session.
    std::optional<ProcessState> info = process_state(server);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->state, 'Z');
    EXPECT_NE(info->session, server);
    EXPECT_EQ(error_log(), std::vector<std::string>{});
    // The sessions hold no listening socket: with the listener gone, while both
    // sessions still run, nobody accepts on the port any more.
    kill(server, SIGKILL);
    EXPECT_EQ(server_->wait_exit(), ExitStatus::killed_by(SIGKILL));
    for (int family : {AF_INET, AF_INET6}) {
        errno = 0;
        int fd = connect_to(family);
        EXPECT_EQ(fd, -1) << family;
        EXPECT_EQ(errno, ECONNREFUSED) << family;
        if (fd >= 0) close(fd);
    }
}

TEST_F(ListenerTest, FamilyOptionLimitsTheListeners) {
    struct Case {
        const char* option;
        int served;
        int refused;
        const char* greeting;
    };
    const Case cases[] = {
        {"-4", AF_INET, AF_INET6, greeting_v4},
        {"-6", AF_INET6, AF_INET, greeting_v6},
    };
    for (const Case& c : cases) {
        ASSERT_GT(start_server({"-f", c.option}), 0);
        EXPECT_EQ(greeting(c.served), c.greeting) << c.option;
        errno = 0;
        int fd = connect_to(c.refused);
        EXPECT_EQ(fd, -1) << c.option;
        EXPECT_EQ(errno, ECONNREFUSED) << c.option;
        if (fd >= 0) close(fd);
        stop_server();
        for (int client : clients_)
            close(client);
        clients_.clear();
    }
}

TEST_F(ListenerTest, AnAddressInUseIsSkippedSilently) {
    struct Case {
        int taken;
        int served;
        const char* greeting;
    };
    const Case cases[] = {
        {AF_INET, AF_INET6, greeting_v6},
        {AF_INET6, AF_INET, greeting_v4},
    };
    for (const Case& c : cases) {
        take(c.taken);
        ASSERT_GT(start_server({"-f"}), 0);
        EXPECT_EQ(greeting(c.served), c.greeting);
        EXPECT_EQ(server_->wait_exit(200ms), ExitStatus{}) << "the listener ended";
        EXPECT_EQ(error_log(), std::vector<std::string>{});
        stop_server();
        for (int fd : clients_)
            close(fd);
        for (int fd : blockers_)
            close(fd);
        clients_.clear();
        blockers_.clear();
    }
}

TEST_F(ListenerTest, WithEveryAddressInUseTheListenerExits1) {
    take(AF_INET);
    take(AF_INET6);
    ASSERT_GT(start_server({"-f"}), 0);
    ExitStatus status = server_->wait_exit(start_limit);
    ASSERT_NE(status, ExitStatus{}) << "the listener is still running";
    EXPECT_EQ(status, ExitStatus::exit_code(1));
    EXPECT_EQ(error_log(), std::vector<std::string>{std::strerror(EADDRINUSE)});
}

TEST_F(ListenerTest, ShortSessionsLeaveNoZombies) {
    pid_t server = start_server({"-f"});
    ASSERT_GT(server, 0);
    for (int i = 0; i < short_sessions; ++i) {
        int family = i % 2 == 0 ? AF_INET : AF_INET6;
        ASSERT_EQ(greeting(family), family == AF_INET ? greeting_v4 : greeting_v6) << i;
        // Closing the control connection ends the session.
        close(clients_.back());
        clients_.pop_back();
    }
    const auto deadline = Clock::now() + reap_limit;
    std::vector<ProcessState> children = children_of(server);
    while (!children.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        children = children_of(server);
    }
    int zombies = 0;
    for (const ProcessState& child : children)
        zombies += child.state == 'Z' ? 1 : 0;
    EXPECT_EQ(zombies, 0);
    EXPECT_EQ(children.size(), 0u);
    // The listener itself goes on serving.
    EXPECT_EQ(greeting(AF_INET), greeting_v4);
}

TEST_F(ListenerTest, WithoutForegroundTheListenerDetaches) {
    // The detached listener's parent exits; as subreaper we inherit the listener
    // and can end it by its pid afterwards.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_GT(start_server({}), 0);
    EXPECT_EQ(server_->wait_exit(start_limit), ExitStatus::exit_code(0));
    EXPECT_EQ(greeting(AF_INET), greeting_v4);
    std::vector<ProcessState> adopted;
    for (const ProcessState& child : children_of(getpid())) {
        if (child.name == "wharfd") adopted.push_back(child);
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    ASSERT_EQ(adopted.size(), 1u);
    adopted_ = adopted[0].pid;
    // A session leader of its own: it has left the terminal's session.
    EXPECT_EQ(adopted[0].session, adopted[0].pid);
    EXPECT_EQ(error_log(), std::vector<std::string>{});
}

}  // namespace
