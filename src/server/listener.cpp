// The standalone listener: listens on the FTP port of every wildcard address and
// forks one session process per accepted connection, up to the caps on sessions
// in all and per client address.
#include "server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "base/settings.h"
#include "login/identity.h"
#include "server/session_table.h"
#include "server/tls_setup.h"
#include "tls/tls_session.h"

ListenerLimits listener_limits;

namespace {

constexpr const char* ftp_service = "ftp";
// As long a queue as the kernel allows (net.core.somaxconn caps it). A burst of
// clients waits there while the listener forks; with a short queue the kernel
// drops handshakes, and a client whose last ACK was dropped believes it is
// connected and waits for a greeting that never comes.
constexpr int listen_backlog = SOMAXCONN;

constexpr const char* too_many_sessions_reply = "421 Too many connections, try again later.\r\n";
constexpr const char* too_many_from_address_reply =
    "421 Too many connections from your address.\r\n";
// What a refused client sent before its 421 is read and dropped, at most this
// many reads of one buffer each: bounded, so a client that keeps sending cannot
// hold the listener.
constexpr int refused_input_reads = 4;
constexpr std::size_t refused_input_buffer = 4096;

// The listening sockets, as the array handed to poll; sized by the resolver's
// result. The child closes the same descriptors.
struct Listeners {
    pollfd* polled = nullptr;
    nfds_t count = 0;
};

// Set by SIGCHLD; the loop reaps when it sees it.
volatile sig_atomic_t child_ended = 0;
// The signal mask the listener started with, which a session gets back.
sigset_t original_mask;

void on_child_ended(int) { child_ended = 1; }

// Ended sessions are reaped by the listener, which must know them to count the
// live ones. SIGCHLD stays blocked except inside the wait (ppoll with the returned
// mask), so the flag changes only there and no ended child slips in between the
// test of the flag and the wait.
sigset_t watch_children() {
    struct sigaction action {};
    action.sa_handler = on_child_ended;
    action.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) < 0) log_message(LOG_WARNING, "sigaction SIGCHLD: %m");
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &original_mask);
    sigset_t waiting = original_mask;
    sigdelset(&waiting, SIGCHLD);
    return waiting;
}

// Reap every ended child and forget its row; each pid is reaped, and so
// forgotten, exactly once.
void reap_children() {
    child_ended = 0;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;  // 0: the others still run; -1 (ECHILD): none left
        remove_session(pid);
    }
}

void set_option(int fd, int level, int option, const char* name) {
    int on = 1;
    if (setsockopt(fd, level, option, &on, sizeof on) < 0)
        log_message(LOG_WARNING, "setsockopt (%s): %m", name);
}

// A listening socket for `address`, or -1 with errno set.
int open_listener(const addrinfo& address) {
    // Non-blocking, so that a connection that vanishes between poll and accept
    // cannot stall the listener in accept.
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
    if (fd < 0) return -1;
    set_option(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
    // Linux lets an IPv6 wildcard socket take IPv4 too, which would make the
    // IPv4 wildcard's bind fail; each family gets its own socket instead.
    if (address.ai_family == AF_INET6) set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY");
    if (bind(fd, address.ai_addr, address.ai_addrlen) < 0 || listen(fd, listen_backlog) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Listeners open_listeners() {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = listen_family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int error = getaddrinfo(nullptr, ftp_service, &hints, &results);
    if (error != 0) {
        log_message(LOG_ERR, "getaddrinfo: %s", gai_strerror(error));
        end_session(1);
    }
    if (results == nullptr) {
        log_message(LOG_ERR, "no addresses available");
        end_session(1);
    }
    std::size_t size = 0;
    for (const addrinfo* a = results; a != nullptr; a = a->ai_next)
        ++size;
    Listeners listeners;
    listeners.polled = static_cast<pollfd*>(std::calloc(size, sizeof(pollfd)));
    if (listeners.polled == nullptr) {
        log_message(LOG_ERR, "malloc: %m");
        end_session(1);
    }
    int last_error = 0;
    for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
        int fd = open_listener(*a);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        listeners.polled[listeners.count] = {.fd = fd, .events = POLLIN, .revents = 0};
        ++listeners.count;
    }
    if (listeners.count == 0) {
        errno = last_error;
        log_message(LOG_ERR, "%m");
        end_session(1);
    }
    freeaddrinfo(results);
    return listeners;
}

// In the child: the connection becomes descriptors 0, 1 and 2, and nothing of
// the listener stays open.
void become_session(int connection, const Listeners& listeners) {
    // The session starts with the signal state the listener was started with;
    // programs it runs inherit the mask.
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    // The listening sockets go first: the connection is a different descriptor,
    // so it survives even when a listener sits on 0, 1 or 2.
    for (nfds_t i = 0; i < listeners.count; ++i)
        close(listeners.polled[i].fd);
    for (int target = 0; target <= 2; ++target) {
        if (connection != target && dup2(connection, target) < 0) {
            log_message(LOG_ERR, "dup2: %m");
            end_session(1);
        }
    }
    if (connection > 2) close(connection);
}

// Answer a connection over a cap with 421 and close it, without a fork.
void refuse(int connection, const ClientKey& key, Refusal refusal) {
    char address[INET6_ADDRSTRLEN];
    client_key_text(key, address, sizeof address);
    const char* reply = too_many_from_address_reply;
    if (refusal == Refusal::too_many_sessions) {
        reply = too_many_sessions_reply;
        log_message(LOG_NOTICE, "connection from %s refused: %d sessions running", address,
                    live_sessions());
    } else {
        log_message(LOG_NOTICE, "connection from %s refused: %d sessions from that address",
                    address, sessions_from(key));
    }
    // Never waits: a new connection's send buffer takes the line at once, and a
    // client that never reads leaves it there; no SIGPIPE for a client gone.
    if (send(connection, reply, std::strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone already; there is nobody to tell.
    }
    // Closing with unread input would reset the connection, and a reset can
    // destroy the 421 before the client has read it.
    char discard[refused_input_buffer];
    for (int i = 0; i < refused_input_reads; ++i) {
        if (recv(connection, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
    }
    close(connection);
}

// Accept one connection on `listener` and fork its session, or refuse it. True
// only in the child, which is then the session.
bool serve_connection(int listener, const Listeners& listeners) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int connection =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (connection < 0) {
        // Nothing waiting any more is no failure.
        if (errno != EAGAIN && errno != EWOULDBLOCK) log_message(LOG_ERR, "accept: %m");
        return false;
    }
    ClientKey key = client_key(peer);
    Refusal refusal = check_session_limits(key, listener_limits.max_sessions,
                                           listener_limits.max_sessions_per_address);
    if (refusal != Refusal::none) {
        refuse(connection, key, refusal);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        become_session(connection, listeners);
        return true;
    }
    if (pid < 0)
        log_message(LOG_ERR, "fork: %m");
    else
        add_session(pid, key);  // SIGCHLD is blocked: the child cannot be reaped before this
    close(connection);
    return false;
}

}  // namespace

void run_standalone_listener() {
    // A certificate that cannot be used stops the server before it listens, with
    // the file named where the admin who started it looks. Each session makes its
    // own context from the files again, so the keys of its sessions are its own.
    char tls_error[512] = "";
    if (!make_session_tls(tls_error, sizeof tls_error)) {
        std::fprintf(stderr, "wharfd: TLS certificate or key unusable: %s\n", tls_error);
        log_message(LOG_ERR, "TLS certificate or key unusable: %s", tls_error);
        end_session(1);
    }
    reset_tls_session();
    if (!stay_foreground && daemon(1, 0) < 0) {
        log_message(LOG_ERR, "failed to daemonize: %m");
        end_session(1);
    }
    sigset_t waiting_mask = watch_children();
    if (!open_session_table(listener_limits.max_sessions)) {
        log_message(LOG_ERR, "malloc: %m");
        end_session(1);
    }
    Listeners listeners = open_listeners();
    load_name_services();
    for (;;) {
        if (child_ended) reap_children();
        if (ppoll(listeners.polled, listeners.count, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            log_message(LOG_ERR, "poll: %m");
            end_session(1);
        }
        for (nfds_t i = 0; i < listeners.count; ++i) {
            if ((listeners.polled[i].revents & POLLIN) == 0) continue;
            if (serve_connection(listeners.polled[i].fd, listeners)) return;
        }
    }
}
