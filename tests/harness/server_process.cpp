// Starting the server under test in the site's private world, and ending it.
#include "server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

// The test process's own environment, scanned only to pass sanitizer settings on to the child.
extern char** environ;

namespace {

// The longest sleep between two reads of /proc/<pid>/syscall in wait_until_reading.
constexpr Millis idle_poll_interval{2};
constexpr const char* child_path =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* child_time_zone = "TZ=UTC";

// Builds the child's entire environment: TZ and PATH first, then the sanitizer variables copied
// from the test, then options.environment last; nothing else from the test's environment reaches
// the server.
std::vector<std::string> child_environment_of(const ServerOptions& options) {
    std::vector<std::string> environment = {child_time_zone, child_path};
    // Sanitizer builds keep their settings.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=") ||
            text.starts_with("LSAN_OPTIONS=") || text.starts_with("WHARFD_SANITIZER_REPORTS="))
            environment.emplace_back(text);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    return environment;
}

Endpoint listen_endpoint(Connection connection) {
    switch (connection) {
        case Connection::ipv6:
            return {.family = AF_INET6, .address = "::1"};
        case Connection::ipv4_mapped:
            return {.family = AF_INET6, .address = "::ffff:127.0.0.1"};
        case Connection::ipv4:
            break;
    }
    return {.family = AF_INET, .address = "127.0.0.1"};
}

// A connected pair over loopback: the client end and the server's accepted end.
std::optional<std::pair<Fd, Fd>> connect_pair(Connection connection, std::uint16_t port) {
    Endpoint endpoint = listen_endpoint(connection);
    endpoint.port = port;
    std::optional<Fd> listener = listen_for_control(endpoint);
    if (!listener) return std::nullopt;
    Endpoint target = endpoint;
    if (connection == Connection::ipv4_mapped)
        target = {.family = AF_INET, .address = "127.0.0.1", .port = endpoint.port};
    std::optional<Fd> client = connect_to(target);
    if (!client) return std::nullopt;
    // Waits for the pending connection before accepting, so that accept4 on the listener cannot
    // block the test indefinitely.
    if (!wait_ready(listener->get(), POLLIN, Deadline(default_timeout))) {
        ADD_FAILURE() << "loopback accept timed out";
        return std::nullopt;
    }
    // SOCK_CLOEXEC keeps this end from leaking into programs exec'd later; the server receives it
    // only as its descriptors 0, 1 and 2.
    Fd accepted(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
        ADD_FAILURE() << "accept: " << std::strerror(errno);
        return std::nullopt;
    }
    return std::make_pair(std::move(*client), std::move(accepted));
}

}  // namespace

// With the default options this gives {WHARFD_BINARY, "-c", "<site>/etc"} followed by
// options.arguments.
std::vector<std::string> server_arguments(const TestSite& site, const ServerOptions& options) {
    std::vector<std::string> arguments = {options.program};
    if (options.config_dir_option) arguments.insert(arguments.end(), {"-c", site.etc_path()});
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    return arguments;
}

std::vector<std::string> server_environment(const ServerOptions& options) {
    return child_environment_of(options);
}

std::unique_ptr<ServerProcess> ServerProcess::start(const TestSite& site,
                                                    const ServerOptions& options) {
    if (!site.ok()) {
        ADD_FAILURE() << "the test site is not usable";
        return nullptr;
    }
    // A static counter, so each server started by this test process captures syslog on its own
    // socket: syslog-1, syslog-2, and so on.
    static int started = 0;
    std::string socket_path = site.file_path("syslog-" + std::to_string(++started));
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(socket_path);
    if (log == nullptr) return nullptr;
    auto pair = connect_pair(options.connection, options.port);
    if (!pair) return nullptr;

    ChildCommand command{.argv = server_arguments(site, options),
                         .environment = server_environment(options),
                         .stdio = {pair->second.get(), pair->second.get(), pair->second.get()},
                         .inherited = options.inherited};
    std::optional<ChildProcess> child = start_in_world(site_world(site, socket_path), command);
    if (!child) return nullptr;
    // The parent closes its copy of the server end once the child has started, so the client sees
    // end of file when the server's own copies close.
    pair->second.reset();
    return std::unique_ptr<ServerProcess>(
        new ServerProcess(std::move(*child), FtpClient(std::move(pair->first)), std::move(log)));
}

std::unique_ptr<ServerProcess> start_logged_in(const TestSite& site, std::string_view user,
                                               std::string_view password,
                                               const ServerOptions& options) {
    auto server = ServerProcess::start(site, options);
    if (server == nullptr) return nullptr;
    FtpClient& client = server->client();
    // The greeting must be read before USER is sent; the USER reply is not checked and is printed
    // only on failure, so 220, then 331, then 530 fails on the 530.
    Reply greeting = client.read_reply();
    Reply name = client.command("USER " + std::string(user));
    Reply login = client.command("PASS " + std::string(password));
    if (greeting.code != 220 || login.code != 230) {
        ADD_FAILURE() << "login as " << user << ": " << greeting << name << login;
        return nullptr;
    }
    return server;
}

bool ServerProcess::send_signal(int signal_number) {
    // A reaped child is not signalled, since its pid may already belong to another process; errno
    // is reported only when kill itself failed.
    if (!child_.reaped() && kill(child_.pid(), signal_number) == 0) return true;
    ADD_FAILURE() << "signal " << signal_number << " to server " << child_.pid() << ": "
                  << (child_.reaped() ? "it has ended" : std::strerror(errno));
    return false;
}

bool ServerProcess::wait_until_reading(Millis timeout) {
    // /proc/<pid>/syscall starts with the number and the arguments of the call the
    // process is blocked in: read(0, ...) is "0 0x0 ...".
    std::string path = "/proc/" + std::to_string(child_.pid()) + "/syscall";
    std::string state;
    Deadline deadline(timeout);
    for (;;) {
        Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // A failed open or read leaves the state empty, so polling continues until the deadline.
        char buffer[128] = "";
        ssize_t got = file.valid() ? read(file.get(), buffer, sizeof buffer - 1) : -1;
        state.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (state.starts_with("0 0x0 ")) return true;
        if (deadline.expired()) break;
        // With no descriptor passed, this call only waits: min(2 ms, time left), so with 1 ms
        // remaining it waits 1 ms.
        wait_ready(-1, 0, Deadline(std::min(idle_poll_interval, Millis(deadline.remaining_ms()))));
    }
    ADD_FAILURE() << "server " << child_.pid() << " not waiting for input within "
                  << timeout.count() << " ms; its state: " << state;
    return false;
}
