// The test's super-server: loopback listeners, one server process per connection.
#include "super_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "ftp_client.h"

namespace {

// Enough for every client of a parallel test to connect at once.
constexpr int listen_backlog = 64;
// Sessions accepted in one serve_ready call at most, so a flood cannot keep the
// caller from its own work.
constexpr int accepts_per_call = 64;
// The longest wait_all_ended waits between passes, so an ended session is noticed within 20 ms
// even when its pidfd is -1.
constexpr Millis reap_interval{20};

// Writes the port the listener got into `port`; the listener is made non-blocking so that
// serve_ready's accept loop ends with EAGAIN instead of blocking.
std::optional<Fd> loopback_listener(const char* address, int family, std::uint16_t& port) {
    Endpoint endpoint{.family = family, .address = address};
    std::optional<Fd> listener = listen_for_control(endpoint);
    if (!listener) return std::nullopt;
    if (listen(listener->get(), listen_backlog) < 0 ||
        fcntl(listener->get(), F_SETFL, O_NONBLOCK) < 0) {
        ADD_FAILURE() << "listener on " << address << ": " << std::strerror(errno);
        return std::nullopt;
    }
    port = endpoint.port;
    return listener;
}

}  // namespace

std::unique_ptr<SuperServer> SuperServer::start(const TestSite& site, ServerOptions options) {
    if (!site.ok()) {
        ADD_FAILURE() << "the test site is not usable";
        return nullptr;
    }
    std::unique_ptr<SuperServer> super(new SuperServer(site, std::move(options)));
    // A static counter, so each super-server started by this test process gets its own capture
    // socket path.
    static int opened = 0;
    super->log_ = SyslogCapture::open(site.file_path("super-syslog-" + std::to_string(++opened)));
    if (super->log_ == nullptr) return nullptr;
    auto ipv4 = loopback_listener("127.0.0.1", AF_INET, super->port4_);
    auto ipv6 = loopback_listener("::1", AF_INET6, super->port6_);
    // Both listeners are required; if only one opened, it is closed together with `super` when
    // null is returned.
    if (!ipv4 || !ipv6) return nullptr;
    super->listener4_ = std::move(*ipv4);
    super->listener6_ = std::move(*ipv6);
    return super;
}

void SuperServer::serve_ready() {
    // The world and the command are built once per call and shared by every session accepted in
    // it; only stdio changes from one session to the next.
    const World world = site_world(site_, log_->path());
    ChildCommand command{.argv = server_arguments(site_, options_),
                         .environment = server_environment(options_)};
    for (const Fd* listener : {&listener4_, &listener6_}) {
        // An EINTR retry still counts toward the 64, so each listener gets at most 64 attempts per
        // call.
        for (int count = 0; count < accepts_per_call; ++count) {
            Fd connection(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    ADD_FAILURE() << "accept: " << std::strerror(errno);
                // EAGAIN or EWOULDBLOCK means nothing more is pending on this listener; any other
                // error is recorded, and the loop moves on to the next listener.
                break;
            }
            // accept4 without SOCK_NONBLOCK: the session gets a blocking socket, as
            // from inetd.
            std::fill(std::begin(command.stdio), std::end(command.stdio), connection.get());
            // `connection` is closed at the end of this iteration, after the child holds its
            // copies, so the parent keeps no copy that would hold the session open.
            std::optional<ChildProcess> session = start_in_world(world, command);
            // A failed start is not counted in started_; the connection then closes, and that
            // close is all the client sees.
            if (!session) continue;  // the failure is recorded; the client sees a close
            ++started_;
            running_.push_back(std::move(*session));
        }
    }
    // Reaps after accepting, so ended_ already includes any session that ended while this call was
    // running.
    reap_ended();
}

void SuperServer::reap_ended() {
    // wait_exit(0) only looks; an ended session moves to ended_, and erase returns the next
    // iterator so none is skipped.
    for (auto session = running_.begin(); session != running_.end();) {
        ExitStatus status = session->wait_exit(Millis(0));
        if (status.kind == ExitStatus::running) {
            ++session;
            continue;
        }
        ended_.push_back(status);
        session = running_.erase(session);
    }
}

// Each pass accepts new connections and reaps, so sessions that arrive while waiting are also
// waited for; between passes it waits on the listeners and the pidfds for at most reap_interval.
bool SuperServer::wait_all_ended(Millis timeout) {
    Deadline deadline(timeout);
    for (;;) {
        serve_ready();
        if (running_.empty()) return true;
        if (deadline.expired()) break;
        std::vector<pollfd> watched;
        for (int fd : listeners())
            watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        for (const ChildProcess& session : running_)
            watched.push_back({.fd = session.pidfd(), .events = POLLIN, .revents = 0});
        wait_any(watched, Deadline(std::min(reap_interval, Millis(deadline.remaining_ms()))));
    }
    ADD_FAILURE() << running_.size() << " session(s) still running after " << timeout.count()
                  << " ms";
    return false;
}

// Keeps only signalled endings: of {exited 0, signalled, exited 1}, only the signalled one is
// returned, and nonzero exit codes are not counted.
std::vector<ExitStatus> SuperServer::crashed() const {
    std::vector<ExitStatus> crashes;
    for (const ExitStatus& status : ended_) {
        if (status.kind == ExitStatus::signalled) crashes.push_back(status);
    }
    return crashes;
}
