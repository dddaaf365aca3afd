// Real clients as bounded child processes in private scratch directories.
#include "clients.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// Debian's programs only: no user tool chains (pyenv shims and the like).
constexpr const char* client_path_dirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
// Limit on the directories nftw keeps open at once while it removes a client home.
constexpr int removal_open_fds = 32;
// Longest single wait in run_clients before every unfinished client is polled again; the wait only
// gets shorter than this when a deadline is nearer.
constexpr Millis reap_interval{20};

// A name with a slash is used as given. Otherwise the result is the first executable candidate in
// the fixed directory list, so "curl" becomes "/usr/bin/curl" when that file is executable. If no
// directory has it, the bare name comes back unchanged.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : client_path_dirs) {
        std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// nftw callback. With FTW_DEPTH a directory's entries are visited before the directory itself, so
// remove() finds each directory already empty. It returns 0 even when removal fails, so the walk
// goes on and removes what it can, and each failure is only printed.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    if (remove(path) < 0)
        std::fprintf(stderr, "client home: cannot remove %s: %s\n", path, std::strerror(errno));
    return 0;
}

// Creates every prefix that ends just before a slash, but not the last component. The search
// starts at index 1 so a leading "/" gives no empty prefix. For "/a/b/c.txt" it makes "/a" and
// "/a/b", and existing ones pass through EEXIST. A path with no later slash creates nothing and
// returns true.
bool make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) return false;
    }
    return true;
}

// Bookkeeping for one command, at the same index as its result. Once done is set, either because
// the result is filled or because the client never started, process and deadline are never
// dereferenced again.
struct RunningClient {
    std::optional<ChildProcess> process{};
    std::string output_path{};
    std::string errors_path{};
    std::optional<Deadline> deadline{};
    bool done = false;
};

}  // namespace

// mkdtemp rewrites the X's in place, so templ then holds the created name. If mkdtemp fails, dir_
// stays empty and the destructor removes nothing. If a subdirectory fails, dir_ is already set, so
// cleanup still happens and ok_ reports the failure.
ClientHome::ClientHome() {
    char templ[] = "/tmp/wharfd-clients-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        ok_ = false;
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = templ;
    for (const char* part : {"/home", "/work", "/output"}) {
        if (mkdir((dir_ + part).c_str(), 0755) < 0) {
            ok_ = false;
            ADD_FAILURE() << "mkdir " << dir_ << part << ": " << std::strerror(errno);
        }
    }
}

// FTW_PHYS removes symbolic links a client left behind without following them. FTW_MOUNT keeps the
// walk on the scratch directory's filesystem.
ClientHome::~ClientHome() {
    if (!dir_.empty())
        nftw(dir_.c_str(), remove_entry, removal_open_fds, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// "" gives "<dir>/work" and "a/b" gives "<dir>/work/a/b". The relative part is not normalised.
std::string ClientHome::work(std::string_view relative) const {
    std::string path = dir_ + "/work";
    if (!relative.empty()) path += "/" + std::string(relative);
    return path;
}

bool ClientHome::write(std::string_view relative, std::string_view content) const {
    return write_file(work(relative), content);
}

// Brackets around each argument make empty arguments and arguments containing spaces visible in
// failure messages.
std::ostream& operator<<(std::ostream& out, const ClientResult& result) {
    out << "client:";
    for (const std::string& argument : result.argv)
        out << " [" << argument << "]";
    return out << "\n  " << result.status << "\n  stdout: " << result.output
               << "\n  stderr: " << result.errors << "\n";
}

std::vector<ClientResult> run_clients(const ClientHome& home,
                                      const std::vector<ClientCommand>& commands,
                                      SuperServer* super) {
    // Counts across every call in the process, so output files in one home never collide: the
    // first client writes 1.out and 1.err, the next 2.out and 2.err.
    static int run_number = 0;
    std::vector<std::string> environment = {"HOME=" + home.home(), "TZ=UTC", "LC_ALL=C",
                                            "TERM=dumb", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    // A command that cannot start keeps a default status and empty output in its result slot.
    std::vector<ClientResult> results(commands.size());
    std::vector<RunningClient> running(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const ClientCommand& command = commands[i];
        results[i].argv = command.argv;
        RunningClient& client = running[i];
        std::string stem = home.output_dir() + "/" + std::to_string(++run_number);
        client.output_path = stem + ".out";
        client.errors_path = stem + ".err";
        // O_CLOEXEC keeps these descriptors from lingering in other programs started from this
        // process; the client gets them through stdio as its stdout and stderr, and its stdin is
        // given as -1.
        Fd output(open(client.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Fd errors(open(client.errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // The argv check has to come before find_program(command.argv[0]), which would index an
        // empty vector.
        if (command.argv.empty() || !output.valid() || !errors.valid()) {
            ADD_FAILURE() << "cannot start client " << i;
            client.done = true;
            continue;
        }
        std::vector<std::string> client_environment = environment;
        client_environment.insert(client_environment.end(), command.environment.begin(),
                                  command.environment.end());
        // The machine's own world: the clients are the machine's programs.
        ChildCommand child{.argv = command.argv,
                           .program = find_program(command.argv[0]),
                           .environment = client_environment,
                           .stdio = {-1, output.get(), errors.get()},
                           .directory = command.cwd.empty() ? home.work() : command.cwd};
        client.process = start_in_world(World{}, child);
        if (!client.process) {
            client.done = true;  // the failure is recorded
            continue;
        }
        // The deadline starts only after a successful launch, so the time limit counts from the
        // client's start.
        client.deadline.emplace(command.timeout);
    }

    for (;;) {
        bool all_done = true;
        std::vector<pollfd> watched;
        int wait_ms = static_cast<int>(reap_interval.count());
        for (std::size_t i = 0; i < running.size(); ++i) {
            RunningClient& client = running[i];
            if (client.done) continue;
            // A zero wait checks whether the client has exited without blocking the loop.
            ExitStatus status = client.process->wait_exit(Millis(0));
            if (status.kind == ExitStatus::running && client.deadline->expired()) {
                ADD_FAILURE() << "client " << commands[i].argv[0] << " still running after "
                              << commands[i].timeout.count() << " ms; killed";
                client.process->kill_and_reap();
                // After the kill, a second zero wait picks up the final status that is recorded.
                status = client.process->wait_exit(Millis(0));
            }
            if (status.kind != ExitStatus::running) {
                results[i].status = status;
                // The files are read only after the exit, so they hold everything the client
                // wrote; a missing file reads as "".
                results[i].output = read_file(client.output_path).value_or("");
                results[i].errors = read_file(client.errors_path).value_or("");
                client.done = true;
                continue;
            }
            all_done = false;
            // The pidfd becomes readable when the client exits, which ends the wait early.
            watched.push_back({.fd = client.process->pidfd(), .events = POLLIN, .revents = 0});
            // The wait is the smaller of the reap interval and every remaining deadline, and never
            // below 1 ms. For example, with 20 ms and a client 7 ms from its limit, the wait is 7;
            // at 0 ms remaining it is 1.
            wait_ms = std::min(wait_ms, std::max(1, client.deadline->remaining_ms()));
        }
        // The super-server is served only while some client is still running.
        if (all_done) break;
        if (super != nullptr) {
            for (int fd : super->listeners())
                watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
        wait_any(watched, Deadline(Millis(wait_ms)));
        // Called after every wait, whether a listener or a pidfd woke it, so pending connections
        // are accepted each round.
        if (super != nullptr) super->serve_ready();
    }
    return results;
}

ClientResult run_client(const ClientHome& home, const ClientCommand& command, SuperServer* super) {
    return run_clients(home, {command}, super).front();
}

// Fails early if a parent directory cannot be made; otherwise the stream state after the write
// reports a failed or short write.
bool write_file(const std::string& path, std::string_view content) {
    if (!make_parents(path)) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// FNV-1a: each byte is XORed in and then multiplied by the prime. Empty data keeps the starting
// value. The 64-byte buffer holds the size's digits and the 16 hex digits.
std::string checksum(std::string_view data) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : data) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, fnv %016llx", data.size(),
                  static_cast<unsigned long long>(hash));
    return text;
}

// If a path appears twice, the later content's checksum overwrites the earlier one.
std::map<std::string, std::string> checksums_of(const FileTree& tree) {
    std::map<std::string, std::string> sums;
    for (const auto& [name, content] : tree)
        sums[name] = checksum(content);
    return sums;
}

// Entries are collected and the stream is closed before recursing, so only one directory stream is
// open at a time. lstat makes symbolic links neither directories nor regular files, so they are
// skipped. skip applies by name at every depth.
std::map<std::string, std::string> tree_checksums(const std::string& dir, std::string_view skip) {
    std::map<std::string, std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        std::string path = relative.empty() ? dir : dir + "/" + relative;
        DIR* stream = opendir(path.c_str());
        if (stream == nullptr) return;
        std::vector<std::string> names;
        while (dirent* entry = readdir(stream)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != skip) names.push_back(name);
        }
        closedir(stream);
        for (const std::string& name : names) {
            std::string child = relative.empty() ? name : relative + "/" + name;
            struct stat status {};
            if (lstat((dir + "/" + child).c_str(), &status) < 0) continue;
            if (S_ISDIR(status.st_mode))
                walk(child);
            else if (S_ISREG(status.st_mode))
                files[child] = checksum(read_file(dir + "/" + child).value_or(""));
        }
    };
    walk("");
    return files;
}

// Each byte is (i*(7+2*seed) + i/251 + seed*13) & 0xff. With seed 0: i=1 gives 7, and i=251 gives
// (1757+1)&0xff = 222.
std::string patterned(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * (7 + 2 * seed) + i / 251 + seed * 13) & 0xff);
    return data;
}
