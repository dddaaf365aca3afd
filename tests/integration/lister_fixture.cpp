// Temporary trees and the runner of the lister program for the lister tests.
#include "lister_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace lister_test {

namespace {

// Used twice: as the deadline for reading output in drain, and again as a separate wait for the
// child's exit in run_lister.
constexpr int run_limit_ms = 20000;

// Records a non-fatal test failure, so the test goes on; errno must still hold the failed call's
// error when this is called.
void fail_call(const char* what, const std::string& path) {
    ADD_FAILURE() << what << " " << path << ": " << std::strerror(errno);
}

// The callback for nftw ignores every error and returns 0, so the walk visits every entry; with
// FTW_DEPTH each directory comes after its contents, so std::remove finds it empty.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    std::remove(path);
    return 0;
}

// Read every stream until each reaches end of file, or the limit passes.
void drain(std::vector<std::pair<int, std::string*>> streams) {
    // The deadline is fixed once, so it bounds the whole drain rather than each poll.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_limit_ms);
    while (!streams.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        // Once the deadline passes, anything still unread is dropped.
        if (left <= 0) {
            ADD_FAILURE() << "lister output did not end in time";
            return;
        }
        // Rebuilt each pass because streams shrinks; polls[i] always matches streams[i].
        std::vector<pollfd> polls;
        for (auto& stream : streams)
            polls.push_back({stream.first, POLLIN, 0});
        int ready = poll(polls.data(), polls.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            return;
        }
        // Walks backwards so that erasing streams[i] leaves the indices still to visit unchanged.
        for (std::size_t i = polls.size(); i-- > 0;) {
            // POLLHUP without data also sets revents; the read then returns 0 and the stream is
            // removed.
            if (polls[i].revents == 0) continue;
            char buffer[4096];
            ssize_t count = read(polls[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                streams[i].second->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // End of file; a pseudo-terminal reports EIO once the child is gone.
                streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

}  // namespace

// argv[0] is "ls" whatever the binary is called, and the child's whole environment is options.env.
RunResult run_lister(const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    ChildCommand command{.argv = {"ls"},
                         .program = WHARFLS_BINARY,
                         .environment = options.env,
                         .directory = options.cwd};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    if (options.drop_to_uid) command.ids = Ids{.uid = options.uid, .gid = options.uid};

    // The parent's ends stay; the child's ends are closed here once it has started.
    Fd out_read;
    Fd err_read;
    Fd child_out;
    Fd child_err;
    // Standard error always goes through a pipe; fds is reused for the standard-output pipe or
    // pseudo-terminal.
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail_call("pipe", "");
        return result;
    }
    err_read = Fd(fds[0]);
    child_err = Fd(fds[1]);
    // cfmakeraw turns off output processing, so "\n" is not sent as "\r\n" and the output compares
    // byte for byte; the lister sees terminal_columns as its width.
    if (options.terminal) {
        termios raw{};
        cfmakeraw(&raw);
        winsize window{};
        window.ws_col = options.terminal_columns;
        window.ws_row = 24;
        if (openpty(&fds[0], &fds[1], nullptr, &raw, &window) != 0) {
            fail_call("openpty", "");
            return result;
        }
        out_read = Fd(fds[0]);
        child_out = Fd(fds[1]);
    } else if (!options.stdout_path.empty()) {
        // This opens without O_CREAT, so the file must already exist; there is no reading end, so
        // result.out stays empty.
        child_out = Fd(open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!child_out.valid()) {
            fail_call("open", options.stdout_path);
            return result;
        }
    } else {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail_call("pipe", "");
            return result;
        }
        out_read = Fd(fds[0]);
        child_out = Fd(fds[1]);
    }
    // Only descriptors 1 and 2 are given; standard input is left to ChildCommand's default.
    command.stdio[1] = child_out.get();
    command.stdio[2] = child_err.get();

    std::optional<ChildProcess> child = start_in_world(options.world, command);
    // If the parent kept these writing ends open, drain would never see end of file. They are
    // closed even when the start failed.
    child_out.reset();
    child_err.reset();
    if (!child) return result;
    // Standard output is read only when this process holds its reading end (a pipe or a
    // pseudo-terminal).
    std::vector<std::pair<int, std::string*>> streams = {{err_read.get(), &result.err}};
    if (out_read.valid()) streams.push_back({out_read.get(), &result.out});
    drain(streams);

    // The output is drained first, so the child cannot block on a full pipe while it is waited
    // for.
    ExitStatus status = child->wait_exit(Millis(run_limit_ms));
    if (status.kind == ExitStatus::running) {
        ADD_FAILURE() << "lister did not end in time";
        return result;  // the child is killed and reaped here
    }
    // Only a normal exit sets status; a signal leaves it at -1.
    if (status.kind == ExitStatus::exited) result.status = status.value;
    return result;
}

// mkdtemp replaces the XXXXXX in templ itself. On failure root_ stays empty and the destructor
// does nothing.
TempTree::TempTree() {
    char templ[] = "/tmp/wharfls-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        fail_call("mkdtemp", templ);
        return;
    }
    root_ = templ;
    // Readable for the runs under another user id.
    if (chmod(root_.c_str(), 0755) != 0) fail_call("chmod", root_);
}

TempTree::~TempTree() {
    if (root_.empty()) return;
    // Make every directory removable again, then remove depth first.
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat* status, int type, FTW*) {
            // The first pass gives every directory 0700, including those it could not read
            // (FTW_DNR), so the depth-first pass can list and empty them; FTW_PHYS keeps both
            // passes off the targets of links.
            if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
            (void)status;
            return 0;
        },
        16, FTW_PHYS);
    nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The file is created as 0600 and then set by chmod, which the umask does not reduce, so bits such
// as 04755 arrive exactly. It takes one write, and a short write counts as failure.
void TempTree::file(const std::string& name, std::size_t size, mode_t mode_bits) {
    std::string full = path(name);
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail_call("create", full);
    std::string data(size, 'x');
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        fail_call("write", full);
    close(fd);
    mode(name, mode_bits);
}

// Extends an empty file with truncate, so 1234567 bytes are a hole with no data blocks.
void TempTree::sparse_file(const std::string& name, off_t size, mode_t mode_bits) {
    file(name, 0, mode_bits);
    std::string full = path(name);
    if (truncate(full.c_str(), size) != 0) fail_call("truncate", full);
}

// fputs stops at the first NUL byte; the permissions are fopen's defaults under the umask.
void TempTree::write_text(const std::string& name, const std::string& text) {
    std::string full = path(name);
    FILE* stream = std::fopen(full.c_str(), "w");
    if (stream == nullptr) return fail_call("create", full);
    std::fputs(text.c_str(), stream);
    std::fclose(stream);
}

void TempTree::dir(const std::string& name, mode_t mode_bits) {
    std::string full = path(name);
    if (mkdir(full.c_str(), 0700) != 0) return fail_call("mkdir", full);
    mode(name, mode_bits);
}

// The target is stored as given and resolves from the link's directory, so ("data", "t/latest")
// points to t/data.
void TempTree::symlink(const std::string& target, const std::string& name) {
    std::string full = path(name);
    if (::symlink(target.c_str(), full.c_str()) != 0) fail_call("symlink", full);
}

void TempTree::fifo(const std::string& name, mode_t mode_bits) {
    std::string full = path(name);
    if (mkfifo(full.c_str(), 0600) != 0) return fail_call("mkfifo", full);
    mode(name, mode_bits);
}

// bind creates the socket file, which stays after close. The path and its NUL must fit sun_path,
// which memcpy copies as size + 1 bytes.
void TempTree::socket(const std::string& name) {
    std::string full = path(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (full.size() >= sizeof address.sun_path) return fail_call("socket path too long", full);
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fail_call("socket", full);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail_call("bind", full);
    close(fd);
    mode(name, 0755);
}

// type is S_IFCHR or S_IFBLK; makedev packs the numbers, e.g. 259 and 1048575.
void TempTree::device(const std::string& name, mode_t type, unsigned major_number,
                      unsigned minor_number, mode_t mode_bits) {
    std::string full = path(name);
    if (mknod(full.c_str(), type | 0600, makedev(major_number, minor_number)) != 0)
        return fail_call("mknod", full);
    mode(name, mode_bits);
}

void TempTree::owner(const std::string& name, uid_t uid, gid_t gid) {
    std::string full = path(name);
    // Changes a link itself, not its target.
    if (lchown(full.c_str(), uid, gid) != 0) fail_call("lchown", full);
}

void TempTree::mode(const std::string& name, mode_t mode_bits) {
    std::string full = path(name);
    // chmod follows links, so this is not used on them.
    if (chmod(full.c_str(), mode_bits) != 0) fail_call("chmod", full);
}

void TempTree::times(const std::string& name, std::time_t mtime, long mtime_nsec,
                     std::time_t atime) {
    std::string full = path(name);
    // utimensat takes atime first, then mtime. A negative atime copies mtime along with its
    // nanoseconds; a given atime gets 0 ns. AT_SYMLINK_NOFOLLOW stamps a link itself.
    timespec stamps[2] = {{atime < 0 ? mtime : atime, atime < 0 ? mtime_nsec : 0},
                          {mtime, mtime_nsec}};
    if (utimensat(AT_FDCWD, full.c_str(), stamps, AT_SYMLINK_NOFOLLOW) != 0)
        fail_call("utimensat", full);
}

std::string date_field(std::time_t t, bool recent) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts {};
    // Always UTC whatever TZ says. tm_mon (0–11) indexes months; e.g. 1569931205, not recent,
    // gives "Oct  1  2019 ".
    gmtime_r(&t, &parts);
    char text[32];
    if (recent)
        std::snprintf(text, sizeof text, "%s %2d %02d:%02d ", months[parts.tm_mon], parts.tm_mday,
                      parts.tm_hour, parts.tm_min);
    else
        std::snprintf(text, sizeof text, "%s %2d  %d ", months[parts.tm_mon], parts.tm_mday,
                      parts.tm_year + 1900);
    return text;
}

void run_cases(const std::vector<ListerCase>& cases, const RunOptions& options) {
    // Each row is a separate run with the same options. Because the checks use EXPECT, the later
    // rows still run after a mismatch.
    for (const ListerCase& c : cases) {
        std::string shown;
        for (const auto& arg : c.args)
            shown += arg + " ";
        RunResult result = run_lister(c.args, options);
        EXPECT_EQ(result.out, c.out) << "args: " << shown;
        EXPECT_EQ(result.err, c.err) << "args: " << shown;
        EXPECT_EQ(result.status, c.status) << "args: " << shown;
    }
}

}  // namespace lister_test
