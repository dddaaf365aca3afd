// Active-mode destinations: EPRT parsing and the checks every PORT, LPRT and EPRT
// passes before its destination may be used.
#include "transfer/active.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/reply.h"
#include "base/session.h"
#include "config/class_settings.h"
#include "platform/socket_address.h"
#include "transfer/data_channel.h"

namespace {

// A whole unsigned decimal number, nothing left over.
bool parse_decimal(const char* text, unsigned long& value) {
    // An empty text is refused here because strtoul would read it as 0 with `end` at the
    // terminator, which passes the test below.
    if (text[0] == '\0') return false;
    char* end = nullptr;
    // Cleared first, so an ERANGE left by an earlier call is not taken for an overflow of this
    // number.
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0';
}

void refuse_eprt() {
    send_reply(500, "Invalid argument, rejected.");
    // With use_default_dest set, the next active connection goes to the control peer and never to
    // a destination given before the refused command.
    data_channel.use_default_dest = true;
}

// The same host, at a port that is not privileged, in the same IPv6 scope.
bool destination_is_the_client(const SocketAddress& dest) {
    if (dest.family() == AF_INET6 &&
        dest.in6.sin6_scope_id != connection.remote_addr.in6.sin6_scope_id)
        return false;
    char dest_host[host_text_size];
    char dest_port[service_text_size];
    char client_host[host_text_size];
    char client_port[service_text_size];
    const int flags = NI_NUMERICHOST | NI_NUMERICSERV;
    // Both ends are turned into numeric text, so the host comparison below is between the same
    // kind of text. If either conversion fails, the destination is refused.
    if (getnameinfo(&dest.sa, dest.length, dest_host, sizeof dest_host, dest_port, sizeof dest_port,
                    flags) != 0 ||
        getnameinfo(&connection.remote_addr.sa, connection.remote_addr.length, client_host,
                    sizeof client_host, client_port, sizeof client_port, flags) != 0)
        return false;
    unsigned long port = 0;
    // A destination at a privileged port is a service, never the client's listener.
    if (!parse_decimal(dest_port, port) || port < lowest_unprivileged_port) return false;
    // Only the hosts must match. The destination port may differ from the client's control port.
    return std::strcmp(dest_host, client_host) == 0;
}

}  // namespace

int family_to_epsv_proto(int family) {
    if (family == AF_INET) return 1;
    if (family == AF_INET6) return 2;
    return -1;
}

int epsv_proto_to_family(int protocol) {
    if (protocol == 1) return AF_INET;
    if (protocol == 2) return AF_INET6;
    return -1;
}

void reply_epsv_unsupported(const char* text) {
    // The protocol number offered comes from the local end of the control connection.
    int protocol = family_to_epsv_proto(connection.local_addr.family());
    if (protocol == -1)
        send_reply(501, "%s", text);
    else
        send_reply(522, "%s, use (%d)", text, protocol);
}

int cmd_eprt(const char* argument, SocketAddress& candidate) {
    // The fields are cut out of this copy by writing NULs over the delimiters. Every return path
    // frees it.
    char* copy = strdup_or_die(argument);
    char delimiter = copy[0];
    char* fields[3] = {nullptr, nullptr, nullptr};
    // For an empty argument the cursor is null, so the first field is not found and the command is
    // refused.
    char* cursor = delimiter != '\0' ? copy + 1 : nullptr;
    // Each of the three fields must end in the delimiter. For example, "|2|::1|2121|" gives "2",
    // "::1" and "2121". Anything after the fourth delimiter is not looked at.
    for (char*& field : fields) {
        char* end = cursor != nullptr ? std::strchr(cursor, delimiter) : nullptr;
        if (end == nullptr) {
            std::free(copy);
            refuse_eprt();
            return -1;
        }
        *end = '\0';
        field = cursor;
        cursor = end + 1;
    }
    const char* protocol_text = fields[0];
    const char* host = fields[1];
    const char* port = fields[2];
    unsigned long port_number = 0;
    unsigned long protocol = 0;
    // Requiring decimal digits here keeps a service name from reaching getaddrinfo.
    if (!parse_decimal(port, port_number)) {
        std::free(copy);
        refuse_eprt();
        return -1;
    }
    // An unknown protocol gets 522 or 501 naming the usable protocol, not the plain 500.
    if (!parse_decimal(protocol_text, protocol) || (protocol != 1 && protocol != 2)) {
        std::free(copy);
        reply_epsv_unsupported("Protocol not supported");
        data_channel.use_default_dest = true;
        return -1;
    }
    addrinfo hints{};
    // The host must be a literal, so no name lookup is made. The family follows the protocol
    // number, so protocol 1 with an IPv6 literal fails.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = epsv_proto_to_family(static_cast<int>(protocol));
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int status = getaddrinfo(host, port, &hints, &result);
    // The copy is freed only here because `host` and `port` point into it.
    std::free(copy);
    if (status != 0 || result == nullptr || result->ai_next != nullptr ||
        result->ai_addrlen > sizeof(sockaddr_in6)) {
        if (result != nullptr) freeaddrinfo(result);
        refuse_eprt();
        return -1;
    }
    candidate.clear();
    std::memcpy(&candidate.storage, result->ai_addr, result->ai_addrlen);
    candidate.length = result->ai_addrlen;
    freeaddrinfo(result);
    // The control connection's scope replaces any scope parsed from the text, so the scope check
    // in destination_is_the_client passes for it.
    if (connection.remote_addr.family() == AF_INET6 && candidate.family() == AF_INET6)
        candidate.in6.sin6_scope_id = connection.remote_addr.in6.sin6_scope_id;
    return 0;
}

void check_port_command(const char* command, int family, const SocketAddress& candidate) {
    DataChannel& channel = data_channel;
    if (channel.epsv_all != 0) {
        send_reply(501, "%s disallowed after EPSV ALL", command);
        channel.use_default_dest = true;
        return;
    }
    // With family -1 (EPRT), only the candidate's family must match the control peer. PORT and
    // LPRT also need the control peer to be of their own family.
    bool acceptable = (family == -1 || family == connection.remote_addr.family()) &&
                      candidate.family() == connection.remote_addr.family();
    if (acceptable && curclass.has(class_flag::checkportcmd))
        acceptable = destination_is_the_client(candidate);
    if (!acceptable) {
        send_reply(500, "Illegal %s command rejected", command);
        channel.use_default_dest = true;
        return;
    }
    channel.active_dest = candidate;
    channel.use_default_dest = false;
    // A passive listener left from PASV is closed, so the next transfer connects actively.
    if (channel.pasv_fd != -1) {
        close(channel.pasv_fd);
        channel.pasv_fd = -1;
    }
    send_reply(200, "%s command successful.", command);
}
