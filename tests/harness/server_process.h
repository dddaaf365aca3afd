// Starting the real server the way a super-server does, inside a private mount
// namespace that shows it the test site's world, and ending it again.
//
// The test makes a loopback connection, forks, and the child
//   - enters its own mount namespace (mounts made private, so nothing leaks out),
//   - binds the site's run/ over /run (/var/run links there), its wtmp over
//     /var/log/wtmp, its passwd, group, shells, hosts and nsswitch.conf over the
//     files of /etc, and its pam.d/ over /etc/pam.d,
//   - mounts a tmpfs on /dev with null, zero and urandom, and binds a syslog
//     capture socket there as /dev/log,
//   - puts the accepted socket on descriptors 0, 1 and 2 and execs the server with
//     "-c <site>/etc" and the test's arguments, TZ=UTC and a plain PATH
// (site_world and start_in_world of private_world.h).
// The parent keeps the client end and the child's pid; the child is killed (its
// process group, by id) and reaped when the ServerProcess goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "ftp_client.h"
#include "private_world.h"
#include "syslog_capture.h"
#include "test_site.h"

// How the test's client reaches the server.
enum class Connection {
    ipv4,         // 127.0.0.1
    ipv6,         // ::1
    ipv4_mapped,  // an IPv4 client on an IPv6 socket: the server sees ::ffff:127.0.0.1
};

struct ServerOptions {
    std::vector<std::string> arguments{};  // after "-c <site>/etc"
    Connection connection = Connection::ipv4;
    bool config_dir_option = true;  // false: no "-c <site>/etc" in front
    std::string program = WHARFD_BINARY;
    std::vector<std::string> environment{};  // extra "NAME=value" entries
    std::uint16_t port = 0;                  // the server's end of the control connection, 0: any
    // Descriptors of the test (above 2) left open in the server under the same
    // numbers, as a careless super-server leaves its own descriptors behind.
    std::vector<int> inherited{};
};

// The command line and the environment that ServerProcess::start gives the server.
std::vector<std::string> server_arguments(const TestSite& site, const ServerOptions& options);
std::vector<std::string> server_environment(const ServerOptions& options);

class ServerProcess {
public:
    // Starts the server for `site`; null when anything failed, with the reason
    // recorded as a test failure.
    static std::unique_ptr<ServerProcess> start(const TestSite& site,
                                                const ServerOptions& options = {});

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The control connection.
    FtpClient& client() { return client_; }
    // What the server sent to syslog.
    SyslogCapture& log() { return *log_; }
    pid_t pid() const { return child_.pid(); }

    bool send_signal(int signal_number);
    // Waits until the server is blocked reading descriptor 0, i.e. it has written its
    // last reply and waits for input. A signal sent right after a reply could
    // otherwise land while stdio is still flushing it. False (and a test failure)
    // when that does not happen in time.
    bool wait_until_reading(Millis timeout = default_timeout);
    // Waits at most `timeout` for the server to end; `running` when it has not.
    ExitStatus wait_exit(Millis timeout = default_timeout) { return child_.wait_exit(timeout); }

private:
    ServerProcess(ChildProcess child, FtpClient client, std::unique_ptr<SyslogCapture> log)
        : child_(std::move(child)), client_(std::move(client)), log_(std::move(log)) {}

    ChildProcess child_;
    FtpClient client_;
    std::unique_ptr<SyslogCapture> log_;
};

// Starts the server for `site` and logs in as `user` with `password`: the greeting
// must be 220 and the login 230. Null (with a test failure) when the server did not
// start or the login did not succeed.
std::unique_ptr<ServerProcess> start_logged_in(const TestSite& site, std::string_view user,
                                               std::string_view password,
                                               const ServerOptions& options = {});
