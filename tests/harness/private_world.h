// Children in a private world: the one way the tests start a program, and run
// code of their own in a world of its own. The child enters a mount namespace of
// its own, where the test's files lie over the machine's (accounts, PAM service,
// hosts, /run...), /dev can be a private tmpfs whose /dev/log is the test's syslog
// capture, and nothing propagates back. It runs a program (the server under test,
// the lister, a super-server tool, a real client) or a function of the test
// process (in-process code that needs the private files or the capture).
//
//   World world{.binds = {{passwd, "/etc/passwd"}}, .private_dev = true,
//               .syslog_socket = capture->path()};
//   ChildResult result = run_in_world(world, [] { load_config("mine"); return describe(); });
//   EXPECT_EQ(result.status, ExitStatus::exit_code(0));
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fd.h"
#include "test_site.h"

// A file or directory laid over another one (the target must exist).
struct Bind {
    std::string source{};
    std::string target{};
};

// A read-only file-system image (squashfs) mounted on a directory through a free
// loop device, which is released when the child's namespace goes away.
struct ImageMount {
    std::string image{};
    std::string directory{};
};

// What a child sees in place of the machine's files. A world with nothing to mount
// is the machine's own: the child then shares the test's mounts.
struct World {
    std::vector<Bind> binds{};         // made in this order
    std::vector<ImageMount> images{};  // mounted after the binds
    bool private_dev = false;          // /dev a tmpfs holding only null, zero and urandom
    std::string syslog_socket{};       // with private_dev: bound as /dev/log; empty: no /dev/log

    bool is_machines() const { return binds.empty() && images.empty() && !private_dev; }
};

// The world a server of `site` sees: the site's run/ as /run (and /var/run), its
// wtmp as /var/log/wtmp, its passwd, group, shells, hosts, nsswitch.conf and pam.d
// over those of /etc, and a private /dev with `syslog_socket` (if any) as /dev/log.
World site_world(const TestSite& site, std::string syslog_socket = "");

// How a process ended, or that it has not (yet).
struct ExitStatus {
    enum Kind { running, exited, signalled };
    Kind kind = running;
    int value = 0;  // the exit code or the signal number

    static ExitStatus exit_code(int code) { return {exited, code}; }
    static ExitStatus killed_by(int signal_number) { return {signalled, signal_number}; }
    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// A child started by start_in_world. When it goes away, its process group and the
// process itself are killed (by id) and it is reaped.
class ChildProcess {
public:
    ChildProcess(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    // Readable once the process has ended (a pidfd); -1 when the kernel has none.
    int pidfd() const { return pidfd_.get(); }
    // Waits at most `timeout` (0: only looks) for the process to end and reaps it;
    // `running` when it has not ended. Once reaped, the status stays.
    ExitStatus wait_exit(Millis timeout = default_timeout);
    bool reaped() const { return reaped_; }
    // Kills the process group and the process, and reaps the process.
    void kill_and_reap();

private:
    pid_t pid_ = -1;
    Fd pidfd_;
    bool reaped_ = false;
    ExitStatus status_;
};

// The ids a child takes once it is in its world: real, effective and saved user
// and group ids, and no supplementary groups.
struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
};

// What start_in_world runs: a program, or without one a function.
struct ChildCommand {
    std::vector<std::string> argv{};         // argv[0] names the program unless `program` does
    std::string program{};                   // the file executed; empty: argv[0]
    std::vector<std::string> environment{};  // the program's whole environment
    // Without argv: runs in the child, and its result is the exit code. In a world
    // with a private /dev it logs as the server does (identity "wharfd", LOG_FTP),
    // to the world's /dev/log if it has one.
    std::function<int()> body{};
    int stdio[3] = {-1, -1, -1};   // descriptors (above 2) for 0, 1 and 2; -1: /dev/null
    std::vector<int> inherited{};  // descriptors (above 2) a program keeps under their numbers
    std::string directory = "/";   // the working directory; empty: the test's
    std::optional<Ids> ids{};      // none: the test's (root)
};

// Starts `command` in its own process group, inside `world`, with only its three
// standard descriptors open to a program (and `command.inherited`), every signal
// at its default and umask 022. None (and a test failure) when any step before the
// program or the function starts fails.
std::optional<ChildProcess> start_in_world(const World& world, const ChildCommand& command);

struct ChildResult {
    ExitStatus status{};   // `running` when the child was killed at the time limit
    std::string output{};  // what the function returned
};

// Runs `body` in a child started as start_in_world starts one, and returns what it
// returned; the child exits 0 once it has passed that on. A child still running
// after `timeout` is killed, with a test failure.
ChildResult run_in_world(const World& world, const std::function<std::string()>& body,
                         Millis timeout = default_timeout);
