// Opening and closing data connections, passive first, else active.
#include "transfer/data_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/alarm.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/plural.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "login/identity.h"
#include "platform/socket_address.h"
#include "tls/data_tls.h"
#include "tls/tls_session.h"
#include "transfer/data_channel.h"
#include "transfer/parameters.h"

namespace {

// The stdio buffer of the data stream. Listings and name lists are written
// through it a line at a time; the stream's own buffer (4 KiB on a socket) would
// make a write system call of every few lines. One data stream is open at a
// time, so one buffer serves; its pages are only touched by a transfer.
constexpr std::size_t data_stream_buffer_size = 64 * 1024;
char data_stream_buffer[data_stream_buffer_size];

FILE* open_data_stream(int fd, const char* mode) {
    FILE* stream = fdopen(fd, mode);
    if (stream != nullptr)
        std::setvbuf(stream, data_stream_buffer, _IOFBF, sizeof data_stream_buffer);
    return stream;
}

// The stream of the data socket `fd` under PROT P, after its 150: the TLS
// handshake runs first, and a client that fails it, or does not resume the
// control connection's session, gets 522 and not a byte. Takes `fd` over: it is
// closed when no stream comes of it.
FILE* open_protected_stream(int fd, const char* mode) {
    switch (start_data_tls(fd, mode[0] == 'w', curclass.timeout)) {
        case DataTlsStart::ready:
            break;
        case DataTlsStart::not_resumed:
            send_reply(522,
                       "Data connection must resume the TLS session of the control connection.");
            close(fd);
            return nullptr;
        case DataTlsStart::failed:
            send_reply(522, "TLS negotiation on the data connection failed.");
            close(fd);
            return nullptr;
    }
    FILE* stream = open_data_tls_stream(fd, mode, data_stream_buffer, sizeof data_stream_buffer,
                                        curclass.timeout);
    if (stream == nullptr) {
        end_data_tls(0);
        close(fd);
        send_reply(425, "Can't open data connection.");
    }
    return stream;
}

constexpr unsigned connect_retry_sleep = 5;
constexpr unsigned connect_retry_limit = 90;
constexpr unsigned bind_retries = 10;

void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

void announce(const char* name, long long size) {
    char size_text[32] = "";
    if (size != -1)
        std::snprintf(size_text, sizeof size_text, " (%lld byte%s)", size, plural(size));
    send_reply(150, "Opening %s mode data connection for '%s'%s.",
               transfer_parameters.transfer_type == TYPE_A ? "ASCII" : "BINARY", name, size_text);
}

// The data connection comes from the client's own host. Anybody who can reach
// the listener could otherwise connect first and read a download or write an
// upload meant for the client.
bool peer_is_the_client(const SocketAddress& peer) {
    if (peer.family() != connection.remote_addr.family()) return false;
    std::size_t length = peer.family() == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
    return std::memcmp(peer.address_bytes(), connection.remote_addr.address_bytes(), length) == 0;
}

FILE* accept_passive(const char* name, long long size, const char* mode) {
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    arm_alarm(curclass.timeout);
    int fd = accept4(data_channel.pasv_fd, &peer.sa, &peer.length, SOCK_CLOEXEC);
    arm_alarm(0);
    if (fd >= 0 && curclass.has(class_flag::checkportcmd) && !peer_is_the_client(peer)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        send_reply(425, "Can't open data connection.");
        close(data_channel.pasv_fd);
        data_channel.pasv_fd = -1;
        return nullptr;
    }
    close(data_channel.pasv_fd);
    data_channel.pasv_fd = fd;
    if (peer.family() == AF_INET && !connection.ipv4_mapped)
        set_option(fd, IPPROTO_IP, IP_TOS, IPTOS_THROUGHPUT);
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    announce(name, size);
    if (tls_session.protect_data) {
        FILE* stream = open_protected_stream(fd, mode);
        if (stream == nullptr) data_channel.pasv_fd = -1;
        return stream;
    }
    FILE* stream = open_data_stream(fd, mode);
    if (stream == nullptr) {
        // The 150 has gone out; the caller sends nothing more, so leave no socket.
        close(fd);
        data_channel.pasv_fd = -1;
    }
    return stream;
}

// Leave root again after binding; failing to do so must not go unnoticed.
void return_from_root(bool raised) {
    if (!raised) return;
    uid_t uid = login_state.user_account != nullptr ? login_state.user_account->pw_uid : 0;
    if (!set_effective_user(uid)) {
        log_message(
            LOG_NOTICE, "user %s: can't seteuid: %m",
            login_state.user_account != nullptr ? login_state.user_account->pw_name : "unknown");
        fatal_error("Can't drop privileges.");
    }
}

in_port_t active_local_port() {
    int port = data_port_option != 0 ? data_port_option : ntohs(connection.local_addr.port()) - 1;
    port &= 0xffff;
    // Without root, and without the one capability a confined session keeps for
    // it, a port below 1024 cannot be bound: let the system choose one.
    if (drop_privileges != 0 && !login_state.bind_capability_kept &&
        port < lowest_unprivileged_port)
        port = 0;
    return htons(static_cast<in_port_t>(port));
}

// The local end of an active connection, bound to the data port; null with errno
// set on failure.
FILE* getdatasock(const char* mode) {
    bool raised = false;
    if (drop_privileges == 0 && geteuid() != 0) {
        if (!set_effective_user(0)) {
            log_message(LOG_NOTICE, "getdatasock: can't seteuid 0: %m");
            fatal_error("Can't reset privileges.");
        }
        raised = true;
    }
    int fd = socket(connection.local_addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
        int on = 1;
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    }
    if (ok) {
        data_channel.active_local_addr = connection.local_addr;
        data_channel.active_local_addr.set_port(active_local_port());
        const SocketAddress& local = data_channel.active_local_addr;
        ok = bind(fd, &local.sa, local.length) == 0;
        for (unsigned retry = 1; !ok && errno == EADDRINUSE && retry <= bind_retries; ++retry) {
            sleep(retry);
            ok = bind(fd, &local.sa, local.length) == 0;
        }
    }
    int saved = errno;
    return_from_root(raised);
    if (!ok) {
        if (fd >= 0) close(fd);
        errno = saved;
        return nullptr;
    }
    if (!connection.ipv4_mapped && connection.local_addr.family() == AF_INET) {
        int tos = IPTOS_THROUGHPUT;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
            log_message(LOG_WARNING, "setsockopt (IP_TOS): %m");
    }
    FILE* stream = open_data_stream(fd, mode);
    if (stream == nullptr) {
        saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

FILE* connect_active(const char* name, long long size, const char* mode) {
    DataChannel& channel = data_channel;
    if (channel.use_default_dest) channel.active_dest = connection.remote_addr;
    channel.use_default_dest = true;
    int last_error = 0;
    for (unsigned waited = 0;;) {
        FILE* stream = getdatasock(mode);
        if (stream == nullptr) {
            int saved = errno;
            char host[host_text_size] = "?";
            char port[service_text_size] = "?";
            const SocketAddress& local = channel.active_local_addr;
            if (getnameinfo(&local.sa, local.length, host, sizeof host, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
                std::strcpy(host, "?");
                std::strcpy(port, "?");
            }
            send_reply(425, "Can't create data socket (%s,%s): %s.", host, port,
                       std::strerror(saved));
            return nullptr;
        }
        channel.data_fd = fileno(stream);
        const SocketAddress& dest = channel.active_dest;
        if (connect(channel.data_fd, &dest.sa, dest.length) == 0) {
            announce(name, size);
            if (!tls_session.protect_data) return stream;
            // The plain stream gives way to the TLS one on the same socket.
            int fd = fcntl(channel.data_fd, F_DUPFD_CLOEXEC, 0);
            std::fclose(stream);
            channel.data_fd = -1;
            if (fd < 0) {
                send_reply(425, "Can't open data connection.");
                return nullptr;
            }
            FILE* secured = open_protected_stream(fd, mode);
            if (secured != nullptr) channel.data_fd = fd;
            return secured;
        }
        last_error = errno;
        std::fclose(stream);
        channel.data_fd = -1;
        if (last_error != EADDRINUSE) break;
        sleep(connect_retry_sleep);
        end_session_if_signalled();  // a signal that ends the session cut the sleep short
        waited += connect_retry_sleep;
        if (waited > connect_retry_limit) break;
    }
    errno = last_error;
    reply_with_errno(425, "Can't build data connection");
    return nullptr;
}

}  // namespace

bool refused_without_protection() {
    if (!curclass.tls_required_for_data() || tls_session.protect_data) return false;
    send_reply(521, "Data connections must be protected: send PROT P.");
    return true;
}

FILE* open_data_connection(const char* name, long long size, const char* mode) {
    // The commands ask before they open or create a file; this is the last word.
    if (refused_without_protection()) return nullptr;
    data_channel.transfer_size_expected = size;
    data_channel.transfer_bytes_done = 0;
    FILE* stream = data_channel.pasv_fd != -1 ? accept_passive(name, size, mode)
                                              : connect_active(name, size, mode);
    if (stream != nullptr) set_data_connection_open(true);
    return stream;
}

int data_socket(FILE* data) {
    int fd = fileno(data);
    return fd >= 0 ? fd : tls_session.data_fd;
}

void close_data_connection(FILE* stream) {
    if (stream == nullptr) return;
    int closed_fd = data_socket(stream);
    // The stream may still hold bytes (a name list or MLSD that ended early), which
    // fclose writes: a client that has stopped reading must not hold the session
    // there, so that write is bounded by the time-out like every other.
    arm_alarm(curclass.timeout);
    std::fclose(stream);
    arm_alarm(0);
    set_data_connection_open(false);
    data_channel.data_fd = -1;
    if (data_channel.pasv_fd != -1 && data_channel.pasv_fd != closed_fd)
        close(data_channel.pasv_fd);
    data_channel.pasv_fd = -1;
}
