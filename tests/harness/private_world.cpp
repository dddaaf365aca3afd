// Children in a private world: entering it, starting the program or the function,
// and ending the child again.
#include "private_world.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Used only when no pidfd could be opened: wait_for_child then checks the child at this interval,
// cut short by the remaining time. For example, 25 ms left gives naps of 10, 10 and 5 ms.
constexpr Millis child_poll_interval{10};
// The umask is set in the child only after enter_world. A program that asks for mode 0666
// therefore gets 0644.
constexpr mode_t child_umask = 022;
// Another process may take the free loop device first; tries before giving up.
constexpr int loop_device_attempts = 20;

// Must be called right after the failing call, before anything else changes errno. The result
// reads like "open /dev/loop-control: No such file or directory".
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The chmod is needed because mknod's mode is reduced by the umask. At this point that is still
// the umask inherited from the test process, not child_umask.
bool make_device(const char* path, unsigned major_number, unsigned minor_number) {
    return mknod(path, S_IFCHR | 0666, makedev(major_number, minor_number)) == 0 &&
           chmod(path, 0666) == 0;
}

// Mounts the squashfs `image` read-only on `directory` through a free loop device.
// Returns what failed, or an empty text.
std::string mount_image(const ImageMount& mount_point) {
    // Each attempt asks for a free loop device and binds the image to it. Another process can take
    // that device between LOOP_CTL_GET_FREE and LOOP_CONFIGURE, which gives EBUSY and a fresh
    // attempt. A device that will not open also uses up an attempt. Any other error ends the loop
    // at once.
    Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) return failure("open /dev/loop-control");
    Fd image(open(mount_point.image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!image.valid()) return failure("open " + mount_point.image);
    for (int attempt = 0; attempt < loop_device_attempts; ++attempt) {
        int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return failure("LOOP_CTL_GET_FREE");
        std::string device = "/dev/loop" + std::to_string(number);
        Fd loop(open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.valid()) continue;
        loop_config config{};
        config.fd = static_cast<__u32>(image.get());
        // Auto-clear: the device is released when the mount goes away with the
        // child's mount namespace.
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
            if (mount(device.c_str(), mount_point.directory.c_str(), "squashfs", MS_RDONLY,
                      nullptr) < 0)
                return failure("mount " + mount_point.image + " on " + mount_point.directory);
            return "";
        }
        // EBUSY means the device was taken meanwhile, so the loop tries again. Any other error is
        // final.
        if (errno != EBUSY) return failure("LOOP_CONFIGURE " + device);
    }
    return "no free loop device for " + mount_point.image;
}

// In the child: a private mount namespace showing `world`. Returns what failed, or
// an empty text.
std::string enter_world(const World& world) {
    // A world for which is_machines() holds gets no namespace of its own, so the child keeps the
    // test process's mounts and /dev.
    if (world.is_machines()) return "";
    if (unshare(CLONE_NEWNS) < 0) return failure("unshare(CLONE_NEWNS)");
    // This must come right after unshare and before any mount. Otherwise mounts on shared
    // propagation would pass the binds below back to the test process's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return failure("making mounts private");
    // Binds are made in list order, so a target under an earlier target must come after it.
    for (const Bind& bind : world.binds) {
        if (mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) < 0)
            return failure("bind " + bind.source + " on " + bind.target);
    }
    for (const ImageMount& image : world.images) {
        std::string problem = mount_image(image);
        if (!problem.empty()) return problem;
    }
    // Without private_dev, the host's /dev stays visible after the binds and images.
    if (!world.private_dev) return "";
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0)
        return failure("tmpfs on /dev");
    if (!make_device("/dev/null", 1, 3) || !make_device("/dev/zero", 1, 5) ||
        !make_device("/dev/urandom", 1, 9))
        return failure("device nodes in /dev");
    if (!world.syslog_socket.empty()) {
        // A bind mount needs an existing file as its target, so an empty one is created first. The
        // socket is then bound over it, and syslog(3) in the child writes to world.syslog_socket.
        Fd placeholder(open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!placeholder.valid()) return failure("create /dev/log");
        if (mount(world.syslog_socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) < 0)
            return failure("bind " + world.syslog_socket + " on /dev/log");
    }
    return "";
}

std::string take_ids(const Ids& ids) {
    // Supplementary groups and gids are set first, because setresuid drops the privilege these
    // calls need. Setting real, effective and saved ids leaves no way back.
    if (setgroups(0, nullptr) < 0) return failure("setgroups");
    if (setresgid(ids.gid, ids.gid, ids.gid) < 0) return failure("setresgid");
    if (setresuid(ids.uid, ids.uid, ids.uid) < 0) return failure("setresuid");
    return "";
}

void reset_signals() {
    // A signal mask and ignored dispositions survive fork and exec, so the child starts from an
    // empty mask and default actions. signal() simply fails for SIGKILL and SIGSTOP.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        signal(signal_number, SIG_DFL);
}

[[noreturn]] void report_and_exit(int report_fd, const std::string& message) {
    if (write(report_fd, message.data(), message.size()) < 0) {
        // Nothing more can be done in the child.
    }
    // _exit skips atexit handlers and stdio flushing, so nothing the test process set up runs a
    // second time in the child.
    _exit(127);
}

// In the child: enters the world and becomes `command`.
[[noreturn]] void become(const World& world, const ChildCommand& command, int report_fd) {
    // The child leads a group of its own, so kill_and_reap can kill the whole group with
    // kill(-pid).
    setpgid(0, 0);
    std::string problem = enter_world(world);
    if (!problem.empty()) report_and_exit(report_fd, problem);
    for (int target = 0; target <= 2; ++target) {
        int source = command.stdio[target];
        // /dev/null of the world.
        Fd null_device;
        if (source < 0) {
            null_device = Fd(open("/dev/null", O_RDWR));
            source = null_device.get();
        }
        // A negative source here means /dev/null could not be opened. null_device closes at the
        // end of the iteration, and the duplicated descriptor stays open.
        if (source < 0 || dup2(source, target) < 0) report_and_exit(report_fd, failure("dup2"));
    }
    // Nothing else of the test process reaches a program; the report pipe stays
    // usable until exec.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0)
        report_and_exit(report_fd, failure("close_range"));
    // Listed descriptors lose FD_CLOEXEC so they survive exec. Descriptors 0 to 2 and report_fd
    // are refused, because the report pipe must close at exec for the parent to see success.
    for (int kept : command.inherited) {
        if (kept <= 2 || kept == report_fd || fcntl(kept, F_SETFD, 0) < 0)
            report_and_exit(report_fd, "cannot leave descriptor " + std::to_string(kept) + " open");
    }
    // The chdir comes after enter_world, so the directory is resolved among the world's mounts.
    if (!command.directory.empty() && chdir(command.directory.c_str()) < 0)
        report_and_exit(report_fd, failure("chdir " + command.directory));
    umask(child_umask);
    if (command.ids) {
        problem = take_ids(*command.ids);
        if (!problem.empty()) report_and_exit(report_fd, problem);
    }
    reset_signals();
    if (command.argv.empty()) {
        // A connection to syslog inherited from the test process leads elsewhere.
        closelog();
        // With a private /dev, syslog goes through the world's /dev/log. LOG_NDELAY connects at
        // once.
        if (world.private_dev) openlog("wharfd", LOG_PID | LOG_NDELAY, LOG_FTP);
        close(report_fd);  // the parent reads the end of its report: set up
        // The function's return value becomes the child's exit status.
        _exit(command.body());
    }
    // The pointers refer to strings in the child's copy of `command`, which stays alive until
    // execve.
    std::vector<char*> argv;
    for (const std::string& argument : command.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The program gets only command.environment; nothing is inherited from the test process.
    std::vector<char*> envp;
    for (const std::string& entry : command.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a path when `program` is empty.
    const std::string& program = command.program.empty() ? command.argv[0] : command.program;
    execve(program.c_str(), argv.data(), envp.data());
    report_and_exit(report_fd, failure("exec " + program));
}

// If pidfd_open fails, the Fd holds -1 and wait_for_child falls back to polling.
Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

// Waits at most `timeout` for the child to end and reaps it.
ExitStatus wait_for_child(pid_t pid, const Fd& pidfd, Millis timeout) {
    // Each round first reaps without blocking, then sleeps until the pidfd becomes readable (the
    // child ended) or for one poll interval. On a time-out the result is a default ExitStatus,
    // which callers treat as still running.
    Deadline deadline(timeout);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return ExitStatus::from_wait_status(status);
        // EINTR only repeats the round. Any other error, ECHILD for instance, is recorded as a
        // test failure.
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
            return {};
        }
        if (deadline.expired()) return {};
        if (pidfd.valid())
            wait_ready(pidfd.get(), POLLIN, deadline);
        else
            wait_ready(-1, 0,
                       Deadline(std::min(child_poll_interval, Millis(deadline.remaining_ms()))));
    }
}

// Reads the child's report until exec (or the function's start) closes the pipe;
// empty when that happened.
std::string read_report(int report_fd) {
    // The pipe is O_CLOEXEC, so a successful exec closes the child's end with nothing written and
    // read returns 0. A failing child writes its text and exits, so the text arrives before end of
    // input.
    std::string report;
    Deadline deadline(default_timeout);
    char buffer[512];
    while (wait_ready(report_fd, POLLIN, deadline)) {
        ssize_t got = read(report_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // At end of input or on a read error, whatever text has arrived is the report.
        if (got <= 0) return report;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    // Reached only when the deadline passes.
    return report.empty() ? "no word from the child before it started" : report;
}

// Repeats short writes until every byte is written. A zero or failed write, other than EINTR,
// gives false.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

// The site's files are bound over the system's /etc files, /run and wtmp. An unusable site is
// recorded as a failure, but the world is still built.
World site_world(const TestSite& site, std::string syslog_socket) {
    if (!site.ok()) ADD_FAILURE() << "the test site is not usable";
    World world;
    world.binds = {
        {site.run_path(), "/run"},
        {site.file_path("wtmp"), "/var/log/wtmp"},
        {site.file_path("passwd"), "/etc/passwd"},
        {site.file_path("group"), "/etc/group"},
        {site.file_path("shells"), "/etc/shells"},
        {site.file_path("hosts"), "/etc/hosts"},
        {site.file_path("nsswitch.conf"), "/etc/nsswitch.conf"},
        {site.file_path("pam.d"), "/etc/pam.d"},
    };
    // Debian links /var/run to /run; elsewhere it needs a bind of its own.
    struct stat status {};
    // When /var/run is a directory of its own, it gets its own bind, placed right after /run. When
    // it is a link to /run, the /run bind already covers it.
    if (lstat("/var/run", &status) == 0 && S_ISDIR(status.st_mode))
        world.binds.insert(world.binds.begin() + 1, {site.run_path(), "/var/run"});
    world.private_dev = true;
    world.syslog_socket = std::move(syslog_socket);
    return world;
}

// A status that is neither an exit nor a signal gives the default value, which is printed as
// "still running".
ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFEXITED(status)) return exit_code(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
    return {};
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    switch (status.kind) {
        case ExitStatus::exited:
            return out << "exit status " << status.value;
        case ExitStatus::signalled:
            return out << "killed by signal " << status.value;
        case ExitStatus::running:
            break;
    }
    return out << "still running";
}

// The moved-from object gets pid -1, so its kill_and_reap does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child this object held is killed and reaped before it takes over `other`'s child.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = other.reaped_;
        status_ = other.status_;
    }
    return *this;
}

ExitStatus ChildProcess::wait_exit(Millis timeout) {
    // Once reaped, the stored status is returned. A time-out reaps nothing, so the call can be
    // repeated.
    if (reaped_ || pid_ < 0) return status_;
    ExitStatus status = wait_for_child(pid_, pidfd_, timeout);
    if (status.kind != ExitStatus::running) {
        reaped_ = true;
        status_ = status;
    }
    return status;
}

void ChildProcess::kill_and_reap() {
    if (pid_ < 0 || reaped_) return;
    // The whole process group: the program and any child it forked (lister, pipes).
    kill(-pid_, SIGKILL);
    // This reaches the child even when it is no longer the leader of group pid.
    kill(pid_, SIGKILL);
    int status = 0;
    // This is a blocking wait, repeated only on EINTR.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = ExitStatus::from_wait_status(status);
}

std::optional<ChildProcess> start_in_world(const World& world, const ChildCommand& command) {
    if (command.argv.empty() && !command.body) {
        ADD_FAILURE() << "start_in_world: neither a program nor a function";
        return std::nullopt;
    }
    // When both are given, argv wins over body.
    const std::string what = command.argv.empty() ? "function" : command.argv[0];
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    std::fflush(nullptr);  // nothing the test buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) become(world, command, report_write.get());
    // Both sides call setpgid, so the group exists before the parent can kill it.
    setpgid(pid, pid);  // also done by the child; whichever runs first
    // The parent's write end must be closed, or read_report would never see end of input and would
    // wait out its whole time limit.
    report_write.reset();
    // The ChildProcess is created before the report is read, so an early return kills and reaps
    // the child.
    ChildProcess child(pid, open_pidfd(pid));
    std::string problem = read_report(report_read.get());
    if (!problem.empty()) {
        ADD_FAILURE() << "starting " << what << ": " << problem;
        return std::nullopt;  // the child is killed and reaped here
    }
    return child;
}

ChildResult run_in_world(const World& world, const std::function<std::string()>& body,
                         Millis timeout) {
    ChildResult result;
    int output[2];
    if (pipe2(output, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    Fd from_child(output[0]);
    Fd to_parent(output[1]);
    const int output_fd = to_parent.get();
    std::optional<ChildProcess> child = start_in_world(
        world, {.body = [&body, output_fd]() { return write_all(output_fd, body()) ? 0 : 1; }});
    // Closing the parent's copy lets end of input arrive once the child has ended.
    to_parent.reset();
    if (!child) return result;
    Deadline deadline(timeout);
    char buffer[4096];
    while (wait_ready(from_child.get(), POLLIN, deadline)) {
        ssize_t got = read(from_child.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    // The child gets what is left of the timeout. With 1000 ms and output that ends after 300 ms,
    // wait_exit gets about 700 ms.
    result.status = child->wait_exit(Millis(deadline.remaining_ms()));
    if (result.status.kind == ExitStatus::running)
        ADD_FAILURE() << "run_in_world: the child did not end within " << timeout.count() << " ms";
    return result;  // a child still running is killed and reaped here
}
