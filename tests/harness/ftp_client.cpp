// A small FTP client for tests.
#include "ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

namespace {

// Telnet's interpret-as-command byte and its interrupt-process and data-mark commands, sent ahead
// of an urgent line.
constexpr unsigned char telnet_iac = 255;
constexpr unsigned char telnet_ip = 244;
constexpr unsigned char telnet_dm = 242;
// Each recv takes at most this much into a stack buffer; fill and read_stream loop for more.
constexpr std::size_t read_chunk = 65536;

// Bytes as a C string literal would show them, for failure messages.
std::string printable(std::string_view bytes) {
    std::string text = "\"";
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '"' || c == '\\')
            text += std::string("\\") + static_cast<char>(c);
        else if (std::isprint(c))
            text += static_cast<char>(c);
        else {
            char escape[8];
            // The four characters and the NUL fit in the eight bytes.
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    return text + "\"";
}

// storage is large enough for either family; length is how much of it the address uses, and it
// goes to bind and connect.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Any family other than AF_INET is built as IPv6. inet_pton takes only a literal address, so a
// host name or malformed text gives nullopt, never a lookup.
std::optional<SocketAddress> address_of(const Endpoint& endpoint) {
    SocketAddress address;
    if (endpoint.family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(endpoint.port);
        if (inet_pton(AF_INET, endpoint.address.c_str(), &in4->sin_addr) != 1) return std::nullopt;
        address.length = sizeof *in4;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        if (inet_pton(AF_INET6, endpoint.address.c_str(), &in6->sin6_addr) != 1)
            return std::nullopt;
        address.length = sizeof *in6;
    }
    return address;
}

// A family other than the two leaves the address empty and the port untouched.
Endpoint endpoint_of(const sockaddr_storage& storage) {
    Endpoint endpoint;
    endpoint.family = storage.ss_family;
    char text[INET6_ADDRSTRLEN] = "";
    if (storage.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        endpoint.port = ntohs(in4.sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        endpoint.port = ntohs(in6.sin6_port);
    }
    endpoint.address = text;
    return endpoint;
}

// peer picks the far end (getpeername) over the near one; a failed call gives a default Endpoint.
Endpoint socket_endpoint(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int result = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (result < 0) return {};
    return endpoint_of(storage);
}

std::string describe(const Endpoint& endpoint) {
    return endpoint.address + " port " + std::to_string(endpoint.port);
}

bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

// The text after the code and separator of the last line: "230 Logged in" gives "Logged in", and a
// line of four characters or fewer gives "".
std::string Reply::text() const {
    if (lines.empty()) return "";
    const std::string& last = lines.back();
    return last.size() > 4 ? last.substr(4) : "";
}

std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    return out << "reply " << reply.code << " " << printable(reply.raw);
}

std::optional<Endpoint> parse_pasv_reply(const Reply& reply) {
    static const std::regex numbers(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
    std::smatch match;
    std::string text = reply.text();
    if (reply.code != 227 || !std::regex_search(text, match, numbers)) return std::nullopt;
    int value[6];
    for (int i = 0; i < 6; ++i) {
        value[i] = std::stoi(match[static_cast<std::size_t>(i) + 1]);
        if (value[i] > 255) return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.family = AF_INET;
    endpoint.address = std::to_string(value[0]) + "." + std::to_string(value[1]) + "." +
                       std::to_string(value[2]) + "." + std::to_string(value[3]);
    endpoint.port = static_cast<std::uint16_t>(value[4] * 256 + value[5]);
    return endpoint;
}

std::optional<std::uint16_t> parse_epsv_reply(const Reply& reply) {
    // Only the | delimiter is matched: "(|||6446|)" gives 6446, and a port of 0 or above 65535
    // refuses the reply.
    static const std::regex port(R"(\(\|\|\|(\d+)\|\))");
    std::smatch match;
    std::string text = reply.text();
    if (reply.code != 229 || !std::regex_search(text, match, port)) return std::nullopt;
    int value = std::stoi(match[1]);
    if (value <= 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// endpoint is both in and out: port 0 lets the kernel choose, and on success endpoint is rewritten
// with the address and port actually bound.
std::optional<Fd> listen_on(Endpoint& endpoint) {
    auto address = address_of(endpoint);
    if (!address) {
        ADD_FAILURE() << "bad listening address " << endpoint.address;
        return std::nullopt;
    }
    Fd listener(socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return std::nullopt;
    }
    if (endpoint.family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address->storage);
        // A v4-mapped address needs the socket to take IPv4 connections too; any other IPv6
        // address is kept to IPv6 only.
        int v6only = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) ? 0 : 1;
        setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(listener.get(), address->get(), address->length) < 0 ||
        listen(listener.get(), 8) < 0) {
        ADD_FAILURE() << "listen on " << describe(endpoint) << ": " << std::strerror(errno);
        return std::nullopt;
    }
    endpoint = socket_endpoint(listener.get(), false);
    return listener;
}

namespace {

constexpr int control_port_tries = 64;

// Can the server bind the port below `control`'s, as its active-mode data port?
// An IPv4-mapped control connection is seen by the server as plain IPv4.
bool data_port_bindable(const Endpoint& control) {
    Endpoint data = control;
    // Example: control port 40001 probes 40000; the caller has already excluded ports 0 and 1, for
    // which the subtraction would give 65535 or 0.
    data.port = static_cast<std::uint16_t>(control.port - 1);
    if (data.family == AF_INET6 && data.address.rfind("::ffff:", 0) == 0) {
        data.family = AF_INET;
        data.address = data.address.substr(7);
    }
    auto address = address_of(data);
    if (!address) return false;
    Fd probe(socket(data.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // SO_REUSEADDR lets a port held only by connections in TIME_WAIT still count as bindable.
    return probe.valid() &&
           setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           bind(probe.get(), address->get(), address->length) == 0;
}

}  // namespace

// A fixed port is listened on as given, with no check of its neighbour. Port 0 asks for
// kernel-chosen ports until one whose port below is bindable; a listen failure ends the search
// with nullopt.
std::optional<Fd> listen_for_control(Endpoint& endpoint) {
    if (endpoint.port != 0) return listen_on(endpoint);
    for (int attempt = 1;; ++attempt) {
        Endpoint candidate = endpoint;
        std::optional<Fd> listener = listen_on(candidate);
        if (!listener) return std::nullopt;
        // On the 64th attempt the candidate is kept even if its neighbour is taken, so the loop
        // always ends.
        if (attempt == control_port_tries ||
            (candidate.port > 1 && data_port_bindable(candidate))) {
            endpoint = candidate;
            return listener;
        }
    }
}

// The socket is non-blocking so connect can be bounded by the timeout, then made blocking for the
// caller. options.source, when set, binds the near end first, in the destination's family.
std::optional<Fd> connect_to(const Endpoint& endpoint, Millis timeout,
                             const ConnectOptions& options) {
    auto address = address_of(endpoint);
    if (!address) {
        ADD_FAILURE() << "bad address " << endpoint.address;
        return std::nullopt;
    }
    Fd connection(socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.valid()) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return std::nullopt;
    }
    if (!options.source.empty()) {
        auto source = address_of({.family = endpoint.family, .address = options.source});
        if (!source || bind(connection.get(), source->get(), source->length) < 0) {
            ADD_FAILURE() << "bind to " << options.source << ": " << std::strerror(errno);
            return std::nullopt;
        }
    }
    int error = 0;
    if (connect(connection.get(), address->get(), address->length) < 0) {
        error = errno;
        // EINPROGRESS means the connect goes on: once the socket is writable, SO_ERROR holds its
        // outcome. Any other errno stays in error and fails below.
        if (error == EINPROGRESS) {
            if (!wait_ready(connection.get(), POLLOUT, Deadline(timeout))) {
                ADD_FAILURE() << "connect to " << describe(endpoint) << ": timed out";
                return std::nullopt;
            }
            socklen_t length = sizeof error;
            getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error != 0 || !set_blocking(connection.get(), true)) {
        ADD_FAILURE() << "connect to " << describe(endpoint) << ": " << std::strerror(error);
        return std::nullopt;
    }
    return connection;
}

// Reads until the peer closes (recv returns 0); the deadline covers the whole stream, not each
// chunk. MSG_DONTWAIT keeps a wake-up with nothing to read from blocking; EAGAIN and EINTR just go
// round again.
std::optional<std::string> read_stream(int fd, Millis timeout) {
    Deadline deadline(timeout);
    std::string data;
    char buffer[read_chunk];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) {
            ADD_FAILURE() << "data stream: no end within " << timeout.count() << " ms after "
                          << data.size() << " bytes";
            return std::nullopt;
        }
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return data;
        if (got > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "data stream: " << std::strerror(errno) << " after " << data.size()
                          << " bytes";
            return std::nullopt;
        }
    }
}

// The deadline bounds the whole write. MSG_NOSIGNAL turns a closed peer into an EPIPE failure here
// instead of a SIGPIPE that would end the test process.
bool write_all(int fd, std::string_view data, Millis timeout) {
    Deadline deadline(timeout);
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) {
            ADD_FAILURE() << "write: only " << done << " of " << data.size() << " bytes within "
                          << timeout.count() << " ms";
            return false;
        }
        ssize_t sent =
            send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write: " << std::strerror(errno) << " after " << done << " bytes";
            return false;
        }
    }
    return true;
}

Endpoint FtpClient::local_endpoint() const { return socket_endpoint(control_.get(), false); }
Endpoint FtpClient::peer_endpoint() const { return socket_endpoint(control_.get(), true); }

// CR LF is added here, so line is given without one.
bool FtpClient::send_line(std::string_view line) { return send_raw(std::string(line) + "\r\n"); }

bool FtpClient::send_raw(std::string_view bytes) { return write_all(control_.get(), bytes); }

// One send with MSG_OOB; a partial send counts as a failure just as an error does.
bool FtpClient::send_urgent(std::string_view bytes) {
    ssize_t sent = send(control_.get(), bytes.data(), bytes.size(), MSG_OOB | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "urgent send: " << std::strerror(errno);
        return false;
    }
    return true;
}

// IAC IP IAC goes as ordinary data and the DM as the single urgent byte, so the urgent mark points
// at the DM; the command line follows as ordinary data.
bool FtpClient::send_urgent_line(std::string_view line) {
    const char interrupt[] = {static_cast<char>(telnet_iac), static_cast<char>(telnet_ip),
                              static_cast<char>(telnet_iac)};
    const char synch = static_cast<char>(telnet_dm);
    return send_raw(std::string_view(interrupt, sizeof interrupt)) &&
           send_urgent(std::string_view(&synch, 1)) && send_line(line);
}

bool FtpClient::shutdown_write() {
    if (shutdown(control_.get(), SHUT_WR) == 0) return true;
    ADD_FAILURE() << "shutdown: " << std::strerror(errno);
    return false;
}

// Only the first failure is reported, with the bytes still unread; after it every fill fails at
// once. Returns false so callers can return its result directly.
bool FtpClient::broken(const char* what) {
    if (!broken_)
        ADD_FAILURE() << "control connection: " << what << "; unread bytes "
                      << printable(received_);
    broken_ = true;
    return false;
}

// At most one recv per call. End of stream or ECONNRESET only sets at_eof_, so bytes already
// received can still be read; the next fill that is needed then fails. EAGAIN and EINTR return
// true with nothing added, and the caller's loop waits again.
bool FtpClient::fill(const Deadline& deadline, const char* waiting_for) {
    if (broken_) return false;
    if (at_eof_)
        return broken((std::string("end of connection while waiting for ") + waiting_for).c_str());
    if (!wait_ready(control_.get(), POLLIN, deadline))
        return broken((std::string("timed out waiting for ") + waiting_for).c_str());
    char buffer[read_chunk];
    ssize_t got = recv(control_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0)
        received_.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno == ECONNRESET)
        at_eof_ = true;
    else if (errno != EAGAIN && errno != EINTR)
        return broken(std::strerror(errno));
    return true;
}

// The line keeps its LF (and any CR before it); bytes after it stay in received_ for the next
// read.
std::optional<std::string> FtpClient::read_line(const Deadline& deadline) {
    for (;;) {
        std::size_t end = received_.find('\n');
        if (end != std::string::npos) {
            std::string line = received_.substr(0, end + 1);
            received_.erase(0, end + 1);
            return line;
        }
        if (!fill(deadline, "a reply line")) return std::nullopt;
    }
}

// The first line fixes the code; the reply ends at a line that starts with that code and a blank.
// Example: "211-Features\r\n MLST\r\n211 End\r\n" gives code 211 and three lines. lines hold the
// text without line ends, raw the bytes as received.
Reply FtpClient::read_reply(Millis timeout) {
    Deadline deadline(timeout);
    Reply reply;
    std::string code_prefix;
    for (;;) {
        std::optional<std::string> raw = read_line(deadline);
        // A read failure returns code 0 with the lines read so far.
        if (!raw) {
            reply.code = 0;
            return reply;
        }
        reply.raw += *raw;
        std::string line = *raw;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        reply.lines.push_back(line);
        if (code_prefix.empty()) {
            bool well_formed = line.size() >= 4 &&
                               std::isdigit(static_cast<unsigned char>(line[0])) &&
                               std::isdigit(static_cast<unsigned char>(line[1])) &&
                               std::isdigit(static_cast<unsigned char>(line[2])) &&
                               (line[3] == ' ' || line[3] == '-');
            // A first line without three digits and a blank or hyphen marks the connection broken,
            // and the reply returns before its code is set.
            if (!well_formed) {
                broken(("malformed reply line " + printable(*raw)).c_str());
                return reply;
            }
            code_prefix = line.substr(0, 3) + " ";
            if (line[3] == ' ') break;
        } else if (line.compare(0, 4, code_prefix) == 0) {
            break;
        }
    }
    // stoi stops at the blank: "211 " gives 211.
    reply.code = std::stoi(code_prefix);
    return reply;
}

Reply FtpClient::command(std::string_view line, Millis timeout) {
    // A failed send returns a default Reply without waiting for one.
    if (!send_line(line)) return {};
    return read_reply(timeout);
}

// Exactly count bytes; anything beyond stays buffered for the next read.
std::optional<std::string> FtpClient::read_bytes(std::size_t count, Millis timeout) {
    Deadline deadline(timeout);
    while (received_.size() < count) {
        if (!fill(deadline, (std::to_string(count) + " bytes").c_str())) return std::nullopt;
    }
    std::string bytes = received_.substr(0, count);
    received_.erase(0, count);
    return bytes;
}

// Returns every byte buffered up to the end, including any left by earlier reads, and leaves the
// buffer empty.
std::optional<std::string> FtpClient::read_until_eof(Millis timeout) {
    Deadline deadline(timeout);
    while (!at_eof_) {
        if (!fill(deadline, "the end of the connection")) return std::nullopt;
    }
    return std::exchange(received_, std::string());
}

std::optional<Fd> FtpClient::open_passive(Millis timeout) {
    Reply reply = command("PASV", timeout);
    std::optional<Endpoint> endpoint = parse_pasv_reply(reply);
    if (!endpoint) {
        ADD_FAILURE() << "PASV: expected a 227 reply with an address, got " << reply;
        return std::nullopt;
    }
    return connect_to(*endpoint, timeout);
}

// The data connection is opened before the command is sent, and the reply to the command must be
// 150.
std::optional<Fd> FtpClient::start_passive(std::string_view command_line) {
    std::optional<Fd> connection = open_passive();
    if (!connection) return std::nullopt;
    Reply opening = command(command_line);
    if (opening.code != 150) {
        ADD_FAILURE() << command_line << ": expected 150, got " << opening;
        return std::nullopt;
    }
    return connection;
}

// The data is written and the data connection let go before the final reply is read.
Reply FtpClient::send_passive(std::string_view command_line, std::string_view data) {
    std::optional<Fd> connection = start_passive(command_line);
    if (!connection || !write_all(connection->get(), data)) return {};
    connection->reset();
    return read_reply();
}

// Reads the data to its end before the final reply; any failure returns an empty pair.
std::pair<Reply, std::string> FtpClient::receive_passive(std::string_view command_line) {
    std::optional<Fd> connection = start_passive(command_line);
    if (!connection) return {};
    std::optional<std::string> data = read_stream(connection->get());
    if (!data) return {};
    return {read_reply(), *data};
}

std::optional<Fd> FtpClient::open_extended_passive(Millis timeout) {
    Reply reply = command("EPSV", timeout);
    std::optional<std::uint16_t> port = parse_epsv_reply(reply);
    if (!port) {
        ADD_FAILURE() << "EPSV: expected a 229 reply with a port, got " << reply;
        return std::nullopt;
    }
    // EPSV gives only a port, so the address is that of the control connection's far end.
    Endpoint endpoint = peer_endpoint();
    endpoint.port = *port;
    return connect_to(endpoint, timeout);
}

// Listens on the near address of the control connection, on a port the kernel picks.
std::optional<ActiveListener> ActiveListener::open(const FtpClient& control) {
    Endpoint endpoint = control.local_endpoint();
    endpoint.port = 0;
    std::optional<Fd> listener = listen_on(endpoint);
    if (!listener) return std::nullopt;
    return ActiveListener(std::move(*listener), endpoint);
}

std::string ActiveListener::port_argument() const {
    std::string argument = endpoint_.address;
    for (char& c : argument) {
        if (c == '.') c = ',';
    }
    return argument + "," + std::to_string(endpoint_.port / 256) + "," +
           std::to_string(endpoint_.port % 256);
}

std::string ActiveListener::eprt_argument() const {
    return std::string(endpoint_.family == AF_INET6 ? "|2|" : "|1|") + endpoint_.address + "|" +
           std::to_string(endpoint_.port) + "|";
}

// Waits up to timeout for a connection, then accepts it without asking for the peer's address.
std::optional<Fd> ActiveListener::accept(Millis timeout) {
    if (!wait_ready(listener_.get(), POLLIN, Deadline(timeout))) {
        ADD_FAILURE() << "active data connection: nobody connected to " << describe(endpoint_)
                      << " within " << timeout.count() << " ms";
        return std::nullopt;
    }
    Fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
        ADD_FAILURE() << "accept: " << std::strerror(errno);
        return std::nullopt;
    }
    return connection;
}
