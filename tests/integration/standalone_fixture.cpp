// The standalone server in a private network namespace, seen from /proc.
#include "standalone_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket_address.h"

namespace {

using namespace std::chrono_literals;

// Whether a socket of this network namespace listens on port 21 in `table`
// (/proc/net/tcp or tcp6).
bool listening_in(const char* table) {
    // A missing table yields no lines and so false. The header line ("sl local_address ...") fails
    // the suffix test without a case of its own.
    std::ifstream file(table);
    std::string line;
    while (std::getline(file, line)) {
        // "sl local_address rem_address st ...": the local port (hexadecimal, 0015
        // for 21) ends the second field, and the fourth is the state (0A: listening).
        std::istringstream fields(line);
        std::string number, local, remote, state;
        fields >> number >> local >> remote >> state;
        // The size test keeps compare inside the string. Matching only the ":0015" suffix fits
        // both the 8-digit IPv4 and the 32-digit IPv6 addresses, so one function reads tcp and
        // tcp6. For example, "0100007F:0015" with state "0A" counts.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":0015") == 0 && state == "0A")
            return true;
    }
    return false;
}

// Reads the current flags first and ORs in IFF_UP, so the other flags of lo stay as they were. An
// ASSERT failure here returns only from this function, so the caller must check HasFatalFailure.
void bring_loopback_up() {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
}

std::optional<SocketAddress> numeric_address(const std::string& text, int port) {
    SocketAddress address;
    if (inet_pton(AF_INET, text.c_str(), &address.in4.sin_addr) == 1) {
        address.in4.sin_family = AF_INET;
        address.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text.c_str(), &address.in6.sin6_addr) == 1) {
        address.in6.sin6_family = AF_INET6;
        address.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    address.set_port(htons(static_cast<in_port_t>(port)));
    return address;
}

}  // namespace

std::optional<ProcessState> process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A process that has ended gives an unopened stream, so getline fails and the result is none.
    if (!std::getline(file, text)) return std::nullopt;
    // The name is in parentheses and may itself hold blanks and parentheses.
    std::size_t open = text.find('(');
    // rfind takes the last ')', so for "12 (a) b) S 1 12 12" the name is "a) b" and the fields
    // start at " S".
    std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessState info;
    info.pid = pid;
    info.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    pid_t group = 0;
    // After the name come the state, the parent, the process group (read and dropped) and the
    // session. A truncated line fails the stream and gives none.
    rest >> info.state >> info.parent >> group >> info.session;
    if (!rest) return std::nullopt;
    return info;
}

std::vector<ProcessState> children_of(pid_t parent) {
    std::vector<ProcessState> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    // Non-numeric entries such as "self" are skipped by the end check. A process that ends between
    // readdir and the read of its stat is dropped, because process_state gives none.
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::optional<ProcessState> info = process_state(static_cast<pid_t>(pid));
        if (info && info->parent == parent) children.push_back(*info);
    }
    closedir(proc);
    return children;
}

std::vector<pid_t> live_children(pid_t parent) {
    std::vector<pid_t> pids;
    for (const ProcessState& child : children_of(parent)) {
        if (child.state != 'Z') pids.push_back(child.pid);
    }
    return pids;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> descriptors;
    std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(directory.c_str());
    if (fds == nullptr) return descriptors;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." leave end at the start of the name and are skipped. When pid is the caller
        // itself, the descriptor opendir holds is listed too.
        if (end == entry->d_name || *end != '\0') continue;
        char target[512];
        // readlink writes no NUL, so the string is built from the returned length. A link that
        // cannot be read, such as a descriptor closed meanwhile, is recorded as "?".
        ssize_t length =
            readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        descriptors[static_cast<int>(fd)] =
            length >= 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
    }
    closedir(fds);
    return descriptors;
}

std::optional<MemoryUse> memory_use(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    MemoryUse use;
    bool seen = false;
    // Lines look like "Rss:   1234 kB"; the unit is never read. Only Rss marks the file as seen,
    // so a file without Pss leaves pss_kib at 0.
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "Rss:") {
            use.rss_kib = value;
            seen = true;
        } else if (key == "Pss:") {
            use.pss_kib = value;
        }
    }
    if (!seen) return std::nullopt;
    return use;
}

std::optional<Fd> connect_from(const std::string& source, const std::string& server,
                               Millis timeout) {
    // Both addresses must be of one family, because the socket takes the remote's family and must
    // bind the local address.
    std::optional<SocketAddress> local = numeric_address(source, 0);
    std::optional<SocketAddress> remote = numeric_address(server, 21);
    if (!local || !remote || local->family() != remote->family()) {
        ADD_FAILURE() << "bad addresses " << source << " -> " << server;
        return std::nullopt;
    }
    // The socket is non-blocking so that the connect can be bounded by `timeout`.
    Fd fd(socket(remote->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || bind(fd.get(), &local->sa, local->length) < 0) {
        ADD_FAILURE() << "socket from " << source << ": " << std::strerror(errno);
        return std::nullopt;
    }
    int error = 0;
    // An immediate success leaves error at 0. EINPROGRESS waits until the socket is writable, then
    // reads the real outcome from SO_ERROR. Any other errno stays in error and is reported below.
    if (connect(fd.get(), &remote->sa, remote->length) < 0) {
        error = errno;
        if (error == EINPROGRESS) {
            if (!wait_ready(fd.get(), POLLOUT, Deadline(timeout))) {
                ADD_FAILURE() << "connect from " << source << ": timed out";
                return std::nullopt;
            }
            socklen_t length = sizeof error;
            getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    // The returned descriptor is put back in blocking mode.
    int flags = fcntl(fd.get(), F_GETFL);
    if (error != 0 || flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ADD_FAILURE() << "connect from " << source << " to " << server << ": "
                      << std::strerror(error);
        return std::nullopt;
    }
    return fd;
}

void StandaloneTest::SetUp() {
    ASSERT_TRUE(site_.ok());
    // The original namespace is kept open so TearDown can setns back. in_private_net_ is set only
    // after unshare succeeds, so a failed unshare never triggers setns.
    original_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_net_, 0) << std::strerror(errno);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    in_private_net_ = true;
    bring_loopback_up();
    // Stops SetUp when bring_loopback_up failed an assertion, because that failure returned only
    // from the helper.
    if (HasFatalFailure()) return;
    log_ = SyslogCapture::open(site_.file_path("syslog"));
    ASSERT_NE(log_, nullptr);
}

void StandaloneTest::TearDown() {
    // The listener's process group holds its sessions: they go with it.
    server_.reset();
    if (in_private_net_ && setns(original_net_, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "cannot return to the original network namespace";
    // Closed even when setns failed, so the descriptor is never left open.
    if (original_net_ >= 0) close(original_net_);
}

pid_t StandaloneTest::start_listener(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"-D", "-f"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_ = start_in_world(site_world(site_, log_->path()),
                             {.argv = server_arguments(site_, {.arguments = arguments}),
                              .environment = server_environment({})});
    if (!server_) return -1;
    // The tables are this thread's network namespace, the private one.
    Deadline deadline(default_timeout);
    // Both families must list the listener. A listener that exits early gives a non-empty status
    // from wait_exit(Millis(0)), so the wait fails at once instead of at the deadline.
    while (!(listening_in("/proc/thread-self/net/tcp") &&
             listening_in("/proc/thread-self/net/tcp6"))) {
        if (deadline.expired() || server_->wait_exit(Millis(0)) != ExitStatus{}) {
            ADD_FAILURE() << "the listener does not listen on port 21\n" << log_->dump();
            return -1;
        }
        // With descriptor -1, this is a 20 ms pause between polls of the tables.
        wait_ready(-1, 0, Deadline(Millis(20)));
    }
    return server_->pid();
}

bool StandaloneTest::wait_for_children(std::size_t count, Millis timeout) {
    Deadline deadline(timeout);
    for (;;) {
        // A zombie is a session that has ended but that the listener has not
        // reaped, and so still counts against its caps.
        std::vector<ProcessState> children = children_of(listener());
        // Both conditions must hold: with count 2 and children in states S and Z, the size matches
        // but reaped is false, so the wait goes on.
        bool reaped = std::none_of(children.begin(), children.end(),
                                   [](const ProcessState& child) { return child.state == 'Z'; });
        if (reaped && children.size() == count) return true;
        if (deadline.expired()) return false;
        wait_ready(-1, 0, Deadline(Millis(20)));
    }
}
