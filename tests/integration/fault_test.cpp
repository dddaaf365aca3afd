// Faults a session must survive, or end from as it should, through the real
// binary and a hostile client: signals that land inside a locked C library call or
// at random moments, clients that vanish, stall, or never read, a full disk under
// an upload, over-long lines, random bytes and Telnet floods. Each ends only its
// own session, with its reply, log line and exit status, and leaves the files on
// disk as they should be.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "platform/sanitizer_build.h"

namespace {

using namespace std::chrono_literals;

// The preload and the sanitizer runtime both want to come first.
constexpr bool preload_works = !address_sanitizer_build;

constexpr const char* class_config = "timeout all 30\n";
constexpr const char* timeout_reply = "421 Timeout (30 seconds): closing control connection.\r\n";
constexpr const char* timed_out_line = "User bob timed out after 30 seconds";
constexpr const char* goodbye_not_logged_in =
    "221 Thank you for using the FTP service on ftp.wharfd.test.\r\n";
// Larger than what the two ends of a loopback connection buffer, so a server that
// sends it to a client that does not read must wait.
constexpr std::size_t big_size = 32 * 1024 * 1024;
// How long a session that must end may take, except those that wait for the
// class time-out.
constexpr Millis end_limit = 10s;

std::string signal_line(int signal_number) { return "got signal " + std::to_string(signal_number); }

// The text of a file in /proc of `pid`.
std::string read_proc(pid_t pid, const char* name) {
    return file_content("/proc/" + std::to_string(pid) + "/" + name);
}

// The server sleeps in the system call numbered `call` on a descriptor other than
// the control connection (a data connection; for ppoll, the first argument is
// the list of descriptors it waits on, never the control connection alone).
bool sleeps_in_data_call(pid_t pid, int call) {
    std::string state = read_proc(pid, "syscall");
    std::string prefix = std::to_string(call) + " ";
    return state.starts_with(prefix) && !state.starts_with(prefix + "0x0 ");
}

// `piece` `times` times over.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Polls `condition` every 10 ms for at most ten seconds.
bool wait_for(const std::function<bool()>& condition) {
    for (int round = 0; round < 1000; ++round) {
        if (condition()) return true;
        wait_ready(-1, 0, Deadline(Millis(10)));
    }
    return false;
}

// Sends all of `bytes` without ever raising SIGPIPE here; false when the peer
// stopped taking them (reset, closed) or the deadline passed.
bool send_quietly(int fd, std::string_view bytes, const Deadline& deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes `fd` so that the peer sees a reset, as when a client's host drops off.
void reset_connection(Fd& fd) {
    linger abort_at_once{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    fd.reset();
}

// Writes `bytes` on the control connection while reading whatever the server
// answers meanwhile (it may answer more than the socket buffers hold), then reads
// on to the end. Everything read, or none on a time-out.
std::optional<std::string> converse(int fd, std::string_view bytes, Millis limit) {
    Deadline deadline(limit);
    std::string received;
    std::size_t sent = 0;
    bool open = true;
    while (open) {
        std::vector<pollfd> watched{
            {.fd = fd,
             .events = static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)),
             .revents = 0}};
        if (wait_any(watched, deadline) == 0) return std::nullopt;
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                open = false;
        }
        if (open && sent < bytes.size() && (watched[0].revents & POLLOUT) != 0) {
            ssize_t n =
                send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
    }
    return received;
}

class Faults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        site.add_user({.name = "bob", .password = "secret"});
        site.write_etc("ftpusers", "");
        site.write_etc("wharfd.conf", class_config);
        ASSERT_TRUE(site.add_dir("up", {.mode = 0777}));
        ASSERT_TRUE(site.add_file("small", "a small file\n"));
    }

    // A big file to send, made only by the tests that need one.
    void add_big_file() { ASSERT_TRUE(site.add_file("big", std::string(big_size, 'x'))); }

    std::unique_ptr<ServerProcess> bob(std::vector<std::string> arguments = {"-d", "-l"},
                                       std::vector<std::string> environment = {}) {
        return start_logged_in(
            site, "bob", "secret",
            {.arguments = std::move(arguments), .environment = std::move(environment)});
    }

    // Starts a transfer on `data`, an upload of `sent` to `target` or a download of
    // the big file, and waits until the server is blocked in the middle of it: an
    // upload has stored what came and waits for more, a download has filled the
    // connection and waits for room. False, with a test failure, otherwise.
    bool start_blocked_transfer(ServerProcess& server, const Fd& data, bool upload,
                                const std::string& target, const std::string& sent) {
        FtpClient& client = server.client();
        if (upload) {
            EXPECT_EQ(client.command("STOR " + target).code, 150);
            if (!write_all(data.get(), sent)) {
                ADD_FAILURE() << "upload data not sent";
                return false;
            }
            bool stored = wait_for([&] {
                // An upload into a file waits in splice, others in read.
                return (sleeps_in_data_call(server.pid(), SYS_splice) ||
                        sleeps_in_data_call(server.pid(), SYS_read)) &&
                       file_content(target).size() == sent.size();
            });
            EXPECT_TRUE(stored) << "the server did not store the data and wait for more";
            return stored;
        }
        EXPECT_EQ(client.command("RETR " + site.root_path("big")).code, 150);
        // A file is sent with sendfile on a non-blocking socket and waits for room in
        // ppoll; other sends wait inside write.
        bool filled = wait_for([&] {
            return sleeps_in_data_call(server.pid(), SYS_ppoll) ||
                   sleeps_in_data_call(server.pid(), SYS_write);
        });
        EXPECT_TRUE(filled) << "the server did not fill the connection and wait for room";
        return filled;
    }

    // The login and the logout entry of one session are both in wtmp.
    void expect_logged_out() {
        std::vector<utmpx> history = read_login_records(site.file_path("wtmp"));
        ASSERT_EQ(history.size(), 2U);
        EXPECT_EQ(history[0].ut_type, USER_PROCESS);
        EXPECT_EQ(history[1].ut_type, DEAD_PROCESS);
    }

    TestSite site;
};

// --- Signals inside locked calls ------------------------------------------
//
// A preloaded library raises the signal from inside syslog, while it holds a lock
// as the C library does: a handler that logs (or replies, or writes the logout
// record) from there waits on that lock for ever. The session must instead end as
// the signal says, from ordinary code.

struct LockedCallCase {
    const char* label;
    int signal_number;
    const char* logged_text;  // the syslog message inside which the signal comes
    const char* command;      // "RETR" (in TYPE I over PASV), a command line, or null: the
                              // signal comes during the login
    std::string after;        // what the client gets in answer to the command (after
                              // the 150 of a RETR when `opening_sent`), up to the end
    bool opening_sent;        // RETR: the 150 reaches the client. It is still buffered
                              // when the signal comes: the alarm's 421 goes out after
                              // it, a fatal signal ends the session without sending it.
    std::string logged;       // the session's last words in the log
};

const LockedCallCase locked_call_cases[] = {
    {"AlarmWhileLoggingTheOpeningReply", SIGALRM, "<--- 150 ", "RETR", timeout_reply, true,
     timed_out_line},
    {"TermWhileLoggingTheOpeningReply", SIGTERM, "<--- 150 ", "RETR", "", false,
     signal_line(SIGTERM)},
    {"AlarmWhileLoggingACommand", SIGALRM, "command: NOOP", "NOOP", timeout_reply, false,
     timed_out_line},
    {"HangupWhileLoggingACommand", SIGHUP, "command: NOOP", "NOOP", "", false, signal_line(SIGHUP)},
    {"BrokenPipeWhileLoggingACommand", SIGPIPE, "command: NOOP", "NOOP", "", false,
     "lost connection"},
    {"QuitWhileLoggingTheLogin", SIGQUIT, "<--- 230 ", nullptr, "", false, signal_line(SIGQUIT)},
};

class SignalInsideALockedCall : public Faults,
                                public testing::WithParamInterface<LockedCallCase> {};

TEST_P(SignalInsideALockedCall, EndsTheSessionAsTheSignalSays) {
    if (!preload_works) GTEST_SKIP() << "no preloaded library under the sanitizers";
    const LockedCallCase& c = GetParam();
    std::string trigger =
        "WHARFD_RAISE_IN_SYSLOG=" + std::to_string(c.signal_number) + ":" + c.logged_text;
    ServerOptions options{
        .arguments = {"-d", "-l"},
        .environment = {std::string("LD_PRELOAD=") + SIGNAL_INSIDE_LIBRARY, trigger}};
    std::unique_ptr<ServerProcess> server;
    if (c.command != nullptr) {
        server = start_logged_in(site, "bob", "secret", options);
        ASSERT_NE(server, nullptr);
    } else {
        // The signal comes while the login's 230 is logged, before it is sent.
        server = ServerProcess::start(site, options);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->client().read_reply().code, 220);
        EXPECT_EQ(server->client().command("USER bob").code, 331);
        ASSERT_TRUE(server->client().send_line("PASS secret"));
    }
    FtpClient& client = server->client();
    std::string expected = c.after;
    std::optional<Fd> data;
    if (c.command != nullptr && std::string_view(c.command) == "RETR") {
        EXPECT_EQ(client.command("TYPE I").code, 200);
        data = client.open_passive();
        ASSERT_TRUE(data);
        std::string path = site.root_path("small");
        ASSERT_TRUE(client.send_line("RETR " + path));
        if (c.opening_sent)
            expected = "150 Opening BINARY mode data connection for '" + path +
                       "' (13 bytes).\r\n" + c.after;
    } else if (c.command != nullptr) {
        ASSERT_TRUE(client.send_line(c.command));
    }
    EXPECT_EQ(client.read_until_eof(end_limit), expected);
    EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(1));
    EXPECT_TRUE(server->log().wait_for(c.logged)) << server->log().dump();
    expect_logged_out();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInsideALockedCall, testing::ValuesIn(locked_call_cases),
                         CaseLabel());

// --- Signals at random moments --------------------------------------------
//
// A whole session that logs every line (-d) is sent at once: login, a download, an
// upload and a listing over active data connections, then NOOP and QUIT. Each run
// gets one signal at a seeded random moment, in one of three ways:
//   - the test sends it once a random number of data bytes has moved, so it lands
//     wherever the transfers happen to be (a write, the logger, the allocator);
//   - the preloaded library raises it inside a random syslog call of the session,
//     holding a lock as the C library does (the old handlers, which logged, hung
//     there every time);
//   - the preloaded library raises it inside a random allocation (PAM, stdio and
//     the command parser allocate), holding a lock as the allocator does.
// Whatever the moment, the session ends within the limit as the signal says, or,
// when the signal came too late to matter, with the QUIT reply. The process never
// dies of the signal itself.

constexpr std::size_t stress_download_size = 4 * 1024 * 1024;
constexpr const char* quit_reply_end =
    "221 Thank you for using the FTP service on ftp.wharfd.test.\r\n";
constexpr std::size_t stress_upload_size = 256 * 1024;

// A listener for the active-mode connections the server makes; "h1,...,p2".
std::optional<std::pair<Fd, std::string>> port_listener() {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener.valid() ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), 8) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    unsigned port = ntohs(address.sin_port);
    return std::make_pair(std::move(listener), "127,0,0,1," + std::to_string(port / 256) + "," +
                                                   std::to_string(port % 256));
}

// Runs the whole scripted session against `server`, each "@" of `script` replaced
// by the address of a listener of the test's, one for each (one destination per
// data connection: the server binds every active connection to the same local
// port). The data connections are served by their order in the script: the first
// is read (download), the second written (upload), the third read (listing); the
// replies are read to the end. `moved` is told the data bytes moved so far after
// every step. None when anything outlives `limit`.
std::optional<std::string> run_script(ServerProcess& server, std::string script, Millis limit,
                                      const std::function<void(std::size_t)>& moved) {
    constexpr std::size_t connections = 3;
    constexpr std::size_t upload_index = 1;
    std::vector<Fd> listeners;
    for (std::size_t i = 0; i < connections; ++i) {
        auto listener = port_listener();
        std::size_t at = script.find('@');
        if (!listener || at == std::string::npos) return std::nullopt;
        script.replace(at, 1, listener->second);
        listeners.push_back(std::move(listener->first));
    }
    const int control = server.client().fd();
    std::string replies;
    Deadline deadline(limit);
    std::vector<Fd> data(connections);
    std::size_t uploaded = 0;
    std::size_t total = 0;
    const std::string upload(stress_upload_size, 'u');
    bool control_open = send_quietly(control, script, deadline);
    while (control_open) {
        std::vector<pollfd> watched{{.fd = control, .events = POLLIN, .revents = 0}};
        for (std::size_t i = 0; i < connections; ++i) {
            if (listeners[i].valid())
                watched.push_back({.fd = listeners[i].get(), .events = POLLIN, .revents = 0});
            if (data[i].valid()) {
                short events = i == upload_index ? POLLOUT : POLLIN;
                watched.push_back({.fd = data[i].get(), .events = events, .revents = 0});
            }
        }
        if (wait_any(watched, deadline) == 0) return std::nullopt;
        char buffer[65536];
        if (watched[0].revents != 0) {
            ssize_t n = recv(control, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                replies.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                control_open = false;
        }
        for (std::size_t w = 1; w < watched.size(); ++w) {
            if (watched[w].revents == 0) continue;
            for (std::size_t i = 0; i < connections; ++i) {
                if (listeners[i].get() == watched[w].fd) {
                    data[i].reset(accept4(listeners[i].get(), nullptr, nullptr,
                                          SOCK_CLOEXEC | SOCK_NONBLOCK));
                    if (data[i].valid()) listeners[i].reset();
                    continue;
                }
                if (data[i].get() != watched[w].fd) continue;
                ssize_t n = 0;
                if (i == upload_index) {
                    n = send(data[i].get(), upload.data() + uploaded, upload.size() - uploaded,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) uploaded += static_cast<std::size_t>(n);
                    if ((n < 0 && errno != EAGAIN) || uploaded == upload.size()) data[i].reset();
                } else {
                    n = recv(data[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) data[i].reset();
                }
                if (n > 0) total += static_cast<std::size_t>(n);
                moved(total);
            }
        }
    }
    return replies;
}

TEST_F(Faults, SignalsAtRandomMomentsEndTheSessionAsTheySay) {
    if (!preload_works) GTEST_SKIP() << "no preloaded library under the sanitizers";
    constexpr int sessions = 45;
    constexpr unsigned seed = 20261213;
    // The session's own allocations after its first log line: about 150, most of
    // them in the login.
    constexpr int last_allocation = 150;
    // Its log lines with -d -l: about 40.
    constexpr int last_log_line = 40;
    const int signals[] = {SIGALRM, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE};
    ASSERT_TRUE(site.add_file("medium", std::string(stress_download_size, 'm')));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> allocation(1, last_allocation);
    std::uniform_int_distribution<int> log_line(1, last_log_line);
    std::uniform_int_distribution<std::size_t> bytes(0, stress_download_size + stress_upload_size);
    std::uniform_int_distribution<std::size_t> which(0, std::size(signals) - 1);
    int ended_by_signal = 0;
    for (int i = 0; i < sessions; ++i) {
        const int signal_number = signals[which(random)];
        const int way = i % 3;  // 0: after bytes, 1: inside syslog, 2: inside malloc
        const int n = way == 1 ? log_line(random) : allocation(random);
        const std::size_t after_bytes = bytes(random);
        const std::string moment = way == 0   ? "after " + std::to_string(after_bytes) + " bytes"
                                   : way == 1 ? "in log line " + std::to_string(n)
                                              : "in allocation " + std::to_string(n);
        SCOPED_TRACE("session " + std::to_string(i) + ": signal " + std::to_string(signal_number) +
                     " " + moment);
        ServerOptions options{.arguments = {"-d", "-l"}};
        if (way != 0) {
            std::string trigger = way == 1
                                      ? "WHARFD_RAISE_IN_SYSLOG=" + std::to_string(signal_number) +
                                            ":#" + std::to_string(n)
                                      : "WHARFD_RAISE_IN_MALLOC=" + std::to_string(signal_number) +
                                            ":" + std::to_string(n);
            options.environment = {std::string("LD_PRELOAD=") + SIGNAL_INSIDE_LIBRARY, trigger};
        }
        auto server = ServerProcess::start(site, options);
        ASSERT_NE(server, nullptr);
        std::string up = site.root_path("up/stress-" + std::to_string(i));
        std::string script = "USER bob\r\nPASS secret\r\nTYPE I\r\nPORT @\r\nRETR " +
                             site.root_path("medium") + "\r\nPORT @\r\nSTOR " + up +
                             "\r\nPORT @\r\nLIST " + site.root_path() + "\r\nNOOP\r\nQUIT\r\n";
        bool signalled = false;
        auto moved = [&](std::size_t total) {
            if (way != 0 || signalled || total < after_bytes) return;
            signalled = server->send_signal(signal_number);
        };
        std::optional<std::string> replies = run_script(*server, script, 20s, moved);
        ASSERT_TRUE(replies) << "the session did not end in time";
        const std::string& sent_back = *replies;
        ExitStatus status = server->wait_exit(end_limit);
        std::vector<std::string> logged = server->log().messages();
        auto was_logged = [&](const std::string& text) {
            for (const std::string& line : logged)
                if (line.find(text) != std::string::npos) return true;
            return false;
        };
        if (status == ExitStatus::exit_code(0)) {
            // The signal came too late to matter, or was SIGPIPE while a data
            // connection was open, which is ignored then: QUIT ended the session.
            EXPECT_TRUE(sent_back.ends_with(quit_reply_end)) << sent_back;
            continue;
        }
        ASSERT_EQ(status, ExitStatus::exit_code(1)) << sent_back;
        ++ended_by_signal;
        // QUIT was not carried out (its reply may have begun when the signal came,
        // and the alarm's 421 may follow even its last line).
        if (std::size_t quit_at = sent_back.find(quit_reply_end); quit_at != std::string::npos) {
            EXPECT_EQ(signal_number, SIGALRM) << sent_back;
            EXPECT_TRUE(sent_back.substr(quit_at + std::strlen(quit_reply_end))
                            .starts_with("421 Timeout ("))
                << sent_back;
        }
        if (signal_number == SIGALRM) {
            // The idle time-out, or during the upload a lost connection; its 421 is
            // the last thing the client reads, when it is sent at all.
            EXPECT_TRUE(was_logged("timed out after") || was_logged("lost connection"))
                << server->log().dump();
            if (sent_back.find("421 Timeout (") != std::string::npos) {
                EXPECT_TRUE(sent_back.ends_with("closing control connection.\r\n")) << sent_back;
            }
        } else if (signal_number == SIGPIPE) {
            EXPECT_TRUE(was_logged("lost connection")) << server->log().dump();
        } else {
            EXPECT_TRUE(was_logged(signal_line(signal_number))) << server->log().dump();
        }
    }
    // Most signals must have come while the session ran, or the test proves little.
    EXPECT_GE(ended_by_signal, sessions / 2);
}

// --- Signals sent during a transfer ---------------------------------------
//
// SIGTERM ends the session at once, in either direction, without a reply. SIGPIPE
// means a lost control connection only while no data connection is open: during a
// transfer a broken pipe is the data connection's, so a stray SIGPIPE is ignored
// and the transfer completes.

struct MidTransferCase {
    const char* label;
    int signal_number;
    bool upload;
    bool ends;  // else the transfer completes and the session goes on
};

const MidTransferCase mid_transfer_cases[] = {
    {"TermDuringDownload", SIGTERM, false, true},
    {"TermDuringUpload", SIGTERM, true, true},
    {"PipeDuringDownload", SIGPIPE, false, false},
    {"PipeDuringUpload", SIGPIPE, true, false},
};

class SignalMidTransfer : public Faults, public testing::WithParamInterface<MidTransferCase> {};

TEST_P(SignalMidTransfer, EndsOrIsIgnoredAsTheCodeSays) {
    const MidTransferCase& c = GetParam();
    if (!c.upload) add_big_file();
    std::string xferlog = site.file_path("xferlog");
    auto server = bob({"-d", "-l", "-L", xferlog});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE I").code, 200);
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    std::string target = site.root_path("up/mid-transfer");
    const std::string first_part(100000, 'p');
    ASSERT_TRUE(start_blocked_transfer(*server, *data, c.upload, target, first_part));
    ASSERT_TRUE(server->send_signal(c.signal_number));
    if (c.ends) {
        EXPECT_EQ(client.read_until_eof(end_limit), "");
        EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(1));
        EXPECT_TRUE(server->log().wait_for(signal_line(c.signal_number))) << server->log().dump();
        if (c.upload) {
            EXPECT_EQ(file_content(target), first_part);
        }
        expect_logged_out();
        return;
    }
    if (c.upload) {
        ASSERT_TRUE(write_all(data->get(), "the rest"));
        data->reset();
        EXPECT_EQ(client.read_reply(end_limit).raw, "226 Transfer complete.\r\n");
        EXPECT_EQ(file_content(target), first_part + "the rest");
    } else {
        std::optional<std::string> received = read_stream(data->get(), 60s);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->size(), big_size);
        EXPECT_EQ(client.read_reply(end_limit).raw, "226 Transfer complete.\r\n");
    }
    EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
    client.command("QUIT");
    EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(0));
    EXPECT_TRUE(file_content(xferlog).ends_with(" c\n")) << file_content(xferlog);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidTransfer, testing::ValuesIn(mid_transfer_cases),
                         CaseLabel());

// --- Clients that vanish ----------------------------------------------------
//
// The client's host drops off in the middle of a transfer: both connections are
// reset. The transfer is logged as incomplete ("i"), an upload keeps what was
// received, and the session ends as a lost connection.

class VanishingClient : public Faults, public testing::WithParamInterface<bool> {};

TEST_P(VanishingClient, TransferIsLoggedIncomplete) {
    const bool upload = GetParam();
    if (!upload) add_big_file();
    std::string xferlog = site.file_path("xferlog");
    auto server = bob({"-d", "-l", "-L", xferlog});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE I").code, 200);
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    std::string target = site.root_path("up/vanished");
    const std::string sent(200000, 'v');
    ASSERT_TRUE(start_blocked_transfer(*server, *data, upload, target, sent));
    reset_connection(*data);
    // The client's control socket goes too (the FtpClient keeps only /dev/null).
    linger abort_at_once{.l_onoff = 1, .l_linger = 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(dup3(nothing.get(), client.fd(), O_CLOEXEC), client.fd());
    EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(1));
    EXPECT_TRUE(server->log().wait_for("lost connection")) << server->log().dump();
    std::string record = file_content(xferlog);
    std::string path = upload ? target : site.root_path("big");
    EXPECT_NE(record.find(" " + path + " b _ " + (upload ? "i" : "o") + " r bob FTP 0 * i\n"),
              std::string::npos)
        << record;
    if (upload) {
        EXPECT_EQ(file_content(target), sent);
    }
    EXPECT_EQ(file_content(site.root_path("small")), "a small file\n");
    expect_logged_out();
}

INSTANTIATE_TEST_SUITE_P(Directions, VanishingClient, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& direction) {
                             return direction.param ? "Upload" : "Download";
                         });

// --- A full disk under an upload ---------------------------------------------

// The upload area is a small tmpfs, mounted in a mount namespace of this test's
// own (gtest runs each test in a process of its own through ctest; the namespace
// dies with it).
class FullDisk : public Faults {
protected:
    void SetUp() override {
        Faults::SetUp();
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        area = site.root_path("up");
        ASSERT_EQ(mount("tmpfs", area.c_str(), "tmpfs", 0, "size=64k,mode=0777"), 0)
            << std::strerror(errno);
        mounted = true;
        int fd = open((area + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "kept\n", 5), 5);
        close(fd);
    }
    void TearDown() override {
        if (mounted) umount2(area.c_str(), MNT_DETACH);
    }

    std::string area;
    bool mounted = false;
};

TEST_F(FullDisk, UploadAnswers452AndTheSessionGoesOn) {
    for (const char* type : {"TYPE I", "TYPE A"}) {
        SCOPED_TRACE(type);
        std::string xferlog = site.file_path("xferlog");
        unlink(xferlog.c_str());
        auto server = bob({"-l", "-L", xferlog});
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        EXPECT_EQ(client.command(type).code, 200);
        std::optional<Fd> data = client.open_passive();
        ASSERT_TRUE(data);
        std::string target = area + "/too-big-" + (type[5] == 'I' ? "i" : "a");
        EXPECT_EQ(client.command("STOR " + target).code, 150);
        // The server stops reading once the disk is full; the rest is refused.
        send_quietly(data->get(), std::string(1024 * 1024, 'f'), Deadline(end_limit));
        data->reset();
        EXPECT_EQ(client.read_reply(end_limit).raw,
                  std::string("452 Error writing file: ") + std::strerror(ENOSPC) + ".\r\n");
        EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
        // What fitted is kept, and nothing else was touched.
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 0);
        EXPECT_EQ(file_content(area + "/other"), "kept\n");
        EXPECT_EQ(file_content(site.root_path("small")), "a small file\n");
        client.command("QUIT");
        EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(0));
        std::string record = file_content(xferlog);
        EXPECT_TRUE(record.ends_with(" " + target + (type[5] == 'I' ? " b" : " a") +
                                     " _ i r bob FTP 0 * i\n"))
            << record;
        unlink(target.c_str());
    }
}

// --- Clients that stall ---------------------------------------------------
//
// One wait of the class time-out covers every way of holding a session without
// doing anything: a data connection that nobody reads or writes, a passive
// listener nobody connects to, a command line that never ends (short or 100 kB
// long), and a client that never reads its replies. Each session ends on its own,
// and only that one.

TEST_F(Faults, StalledClientsAreCutOffByTheTimeout) {
    add_big_file();
    const std::string big = site.root_path("big");
    const std::string idle_upload = site.root_path("up/idle-upload");
    const std::string opening = "150 Opening BINARY mode data connection for '";
    struct Stalled {
        const char* label;
        std::unique_ptr<ServerProcess> server;
        std::optional<Fd> data;
        std::string replies;  // expected after the set-up below
        std::string logged;
    };
    std::vector<Stalled> stalled;
    auto start = [&](const char* label) -> Stalled& {
        stalled.push_back(
            {.label = label, .server = bob(), .data = {}, .replies = "", .logged = ""});
        return stalled.back();
    };

    {  // A download nobody reads: the data time-out is the idle time-out.
        Stalled& s = start("IdleDownload");
        ASSERT_NE(s.server, nullptr);
        EXPECT_EQ(s.server->client().command("TYPE I").code, 200);
        s.data = s.server->client().open_passive();
        ASSERT_TRUE(s.data);
        EXPECT_EQ(s.server->client().command("RETR " + big).raw,
                  opening + big + "' (" + std::to_string(big_size) + " bytes).\r\n");
        s.replies = timeout_reply;
        s.logged = timed_out_line;
    }
    {  // An upload that sends nothing: the client is gone, no reply.
        Stalled& s = start("IdleUpload");
        ASSERT_NE(s.server, nullptr);
        EXPECT_EQ(s.server->client().command("TYPE I").code, 200);
        s.data = s.server->client().open_passive();
        ASSERT_TRUE(s.data);
        EXPECT_EQ(s.server->client().command("STOR " + idle_upload).raw,
                  opening + idle_upload + "'.\r\n");
        s.logged = "lost connection";
    }
    {  // A passive listener nobody connects to.
        Stalled& s = start("NeverConnects");
        ASSERT_NE(s.server, nullptr);
        EXPECT_EQ(s.server->client().command("PASV").code, 227);
        ASSERT_TRUE(s.server->client().send_line("RETR " + big));
        s.replies = timeout_reply;
        s.logged = timed_out_line;
    }
    {  // A command line that is never finished.
        Stalled& s = start("PartialCommand");
        ASSERT_NE(s.server, nullptr);
        ASSERT_TRUE(s.server->client().send_raw("NOO"));
        s.replies = timeout_reply;
        s.logged = timed_out_line;
    }
    {  // 100 kB without a line feed, and no line feed ever.
        Stalled& s = start("LongLineNeverEnds");
        ASSERT_NE(s.server, nullptr);
        ASSERT_TRUE(s.server->client().send_raw(std::string(100 * 1024, 'L')));
        s.replies = timeout_reply;
        s.logged = timed_out_line;
    }
    {  // Commands whose replies are never read: the writes stop waiting after the
       // time-out, and nothing more is written.
        Stalled& s = start("NeverReadsReplies");
        ASSERT_NE(s.server, nullptr);
        // Far more reply bytes than the two ends of the connection buffer.
        std::string many = repeated("HELP\r\n", 40000);
        send_quietly(s.server->client().fd(), many, Deadline(2s));
        s.logged = timed_out_line;
    }

    const Millis limit = 60s;
    for (Stalled& s : stalled) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.server->wait_exit(limit), ExitStatus::exit_code(1));
        EXPECT_TRUE(s.server->log().wait_for(s.logged)) << s.server->log().dump();
        if (std::string_view(s.label) == "NeverReadsReplies") {
            // Cut off where the client stopped taking the replies: no 421 after them.
            std::optional<std::string> rest = s.server->client().read_until_eof(20s);
            ASSERT_TRUE(rest);
            EXPECT_EQ(rest->find("421 Timeout"), std::string::npos);
            continue;
        }
        EXPECT_EQ(s.server->client().read_until_eof(), s.replies);
    }
    // The upload that never got data is there, empty; nothing else changed.
    EXPECT_EQ(file_content(idle_upload), "");
    EXPECT_EQ(file_content(site.root_path("small")), "a small file\n");
}

// --- Hostile bytes on the control connection -------------------------------

// A line of 100 kB without a line feed is refused once its line feed comes, and the
// session goes on.
TEST_F(Faults, HundredKilobyteLineIsRefusedAndTheSessionGoesOn) {
    auto server = bob();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_TRUE(client.send_raw(std::string(100 * 1024, 'L')));
    EXPECT_EQ(client.command("").raw, "500 Command too long.\r\n");
    EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
    client.command("QUIT");
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    EXPECT_TRUE(server->log().wait_for("command too long, last char: 76")) << server->log().dump();
}

struct FloodCase {
    const char* label;
    std::string (*bytes)();      // what is sent before QUIT
    std::string telnet_answers;  // the answers expected among the replies: their
                                 // count is checked (empty: any)
    std::size_t answers = 0;
};

constexpr std::size_t flood_count = 20000;

std::string random_bytes(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(64 * 1024, '\0');
    for (char& c : out)
        c = static_cast<char>(byte(random));
    return out;
}

const FloodCase flood_cases[] = {
    {"RandomBytesSeed1", [] { return random_bytes(1); }, "", 0},
    {"RandomBytesSeed2", [] { return random_bytes(2); }, "", 0},
    {"RandomBytesSeed3", [] { return random_bytes(3); }, "", 0},
    {"IacDoFlood", [] { return repeated("\xff\xfd\x01", flood_count); }, "\xff\xfc\x01",
     flood_count},
    {"IacWillFlood", [] { return repeated("\xff\xfb\x18", flood_count); }, "\xff\xfe\x18",
     flood_count},
    {"IacNopFlood", [] { return repeated("\xff\xf1", flood_count) + "NOOP\r\n"; }, "", 0},
    {"IacIacFlood", [] { return repeated("\xff\xff", flood_count) + "\r\n"; }, "", 0},
};

class Flood : public testing::TestWithParam<FloodCase> {};

// The session answers or refuses whatever comes, and ends with QUIT as usual: the
// process never crashes.
TEST_P(Flood, SessionAnswersAndEndsWithQuit) {
    const FloodCase& c = GetParam();
    TestSite site;
    ASSERT_TRUE(site.ok());
    auto server = ServerProcess::start(site, {.arguments = {"-d"}});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client().read_reply().code, 220);
    std::optional<std::string> replies =
        converse(server->client().fd(), c.bytes() + "\r\nQUIT\r\n", 60s);
    ASSERT_TRUE(replies) << "no end in time";
    EXPECT_TRUE(replies->ends_with(goodbye_not_logged_in))
        << replies->substr(replies->size() > 200 ? replies->size() - 200 : 0);
    EXPECT_EQ(server->wait_exit(end_limit), ExitStatus::exit_code(0));
    if (!c.telnet_answers.empty()) {
        std::size_t count = 0;
        for (std::size_t at = replies->find(c.telnet_answers); at != std::string::npos;
             at = replies->find(c.telnet_answers, at + c.telnet_answers.size()))
            ++count;
        EXPECT_EQ(count, c.answers);
    }
    if (std::string_view(c.label) == "IacNopFlood") {
        EXPECT_NE(replies->find("200 NOOP command successful.\r\n"), std::string::npos);
    }
    if (std::string_view(c.label) == "IacIacFlood") {
        EXPECT_NE(replies->find("500 Command too long.\r\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, Flood, testing::ValuesIn(flood_cases), CaseLabel());

// --- Under the standalone listener ------------------------------------------
//
// "wharfd -D" on port 21 of a private network namespace that this test process
// enters (as tests/integration/listener_test.cpp does): one session is flooded and
// then vanishes, another is ended by SIGTERM; each ends alone, and the listener
// and a third session go on.

class ListenerFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        site.write_etc("wharfd.conf", "");
        original_net = Fd(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(original_net.valid()) << std::strerror(errno);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        in_private_net = true;
        Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ASSERT_EQ(ioctl(fd.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(fd.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
        log = SyslogCapture::open(site.file_path("syslog"));
        ASSERT_NE(log, nullptr);
    }

    void TearDown() override {
        listener.reset();
        if (in_private_net && setns(original_net.get(), CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the original network namespace";
    }

    // A session of the listener's: connected and greeted. Null when no connection
    // was accepted in time.
    std::unique_ptr<FtpClient> connect_session() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(21);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; attempt < 250; ++attempt) {
            Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                auto client = std::make_unique<FtpClient>(std::move(fd));
                EXPECT_EQ(client->read_reply().code, 220);
                return client;
            }
            wait_ready(-1, 0, Deadline(Millis(20)));
        }
        ADD_FAILURE() << "no connection to port 21";
        return nullptr;
    }

    // The listener's children (its sessions).
    std::vector<pid_t> sessions() {
        std::vector<pid_t> found;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return found;
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            std::string stat = read_proc(static_cast<pid_t>(pid), "stat");
            std::size_t name_end = stat.rfind(") ");
            if (name_end == std::string::npos) continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(stat.c_str() + name_end + 2, "%c %ld", &state, &parent) == 2 &&
                parent == listener->pid() && state != 'Z')
                found.push_back(static_cast<pid_t>(pid));
        }
        closedir(proc);
        return found;
    }

    TestSite site;
    Fd original_net;
    bool in_private_net = false;
    std::unique_ptr<SyslogCapture> log;
    std::optional<ChildProcess> listener;
};

TEST_F(ListenerFaults, HostileSessionsEndAloneAndTheListenerGoesOn) {
    listener =
        start_in_world(site_world(site, log->path()),
                       {.argv = server_arguments(site, {.arguments = {"-D", "-f", "-4", "-d"}}),
                        .environment = server_environment({})});
    ASSERT_TRUE(listener);
    auto flooded = connect_session();
    ASSERT_NE(flooded, nullptr);
    std::vector<pid_t> first = sessions();
    ASSERT_EQ(first.size(), 1U);
    auto terminated = connect_session();
    ASSERT_NE(terminated, nullptr);
    std::vector<pid_t> both = sessions();
    ASSERT_EQ(both.size(), 2U);
    pid_t terminated_pid = both[0] == first[0] ? both[1] : both[0];

    // Random bytes and a Telnet flood, all answered, and then the client is gone
    // without a word.
    std::string flood = random_bytes(7) + repeated("\xff\xfd\x01", flood_count);
    EXPECT_TRUE(send_quietly(flooded->fd(), flood, Deadline(20s)));
    linger abort_at_once{.l_onoff = 1, .l_linger = 0};
    setsockopt(flooded->fd(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(dup3(nothing.get(), flooded->fd(), O_CLOEXEC), flooded->fd());

    ASSERT_EQ(kill(terminated_pid, SIGTERM), 0);
    EXPECT_EQ(terminated->read_until_eof(end_limit), "");
    EXPECT_TRUE(log->wait_for(signal_line(SIGTERM))) << log->dump();

    // Both are gone, the listener is not, and serves the next client as usual.
    EXPECT_TRUE(wait_for([&] { return sessions().empty(); }));
    EXPECT_EQ(listener->wait_exit(Millis(0)).kind, ExitStatus::running);
    auto next = connect_session();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->command("NOOP").raw, "200 NOOP command successful.\r\n");
    EXPECT_EQ(next->command("QUIT").code, 221);
    EXPECT_EQ(listener->wait_exit(Millis(0)).kind, ExitStatus::running);
}

}  // namespace
