// What the fuzz targets share; see fuzz_support.h.
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/reply.h"
#include "base/settings.h"
#include "server/session_setup.h"

namespace fuzz {
namespace {

// The replies land in this memory file: reply_out writes through a dup of it, and replies and
// reply_size read it with pread and fstat, so neither disturbs the stream. reply_in is /dev/null,
// so any read the server makes meets end of input at once.
int reply_fd = -1;
FILE* reply_in = nullptr;
FILE* reply_out = nullptr;
// mkdtemp fills in the XXXXXX in place; a TMPDIR too long for 4096 bytes cuts the template short,
// and mkdtemp then fails into a finding.
char scratch[4096] = "";
bool scratch_made = false;

[[noreturn]] void session_ended() {
    finding("session", "the session ended (end_session or fatal_error) inside a target");
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

void remove_scratch() {
    // FTW_DEPTH hands over a directory's entries before the directory itself, so remove meets each
    // directory empty; FTW_PHYS removes a symlink a target left, not what it points to. A failed
    // remove returns nonzero, which stops the walk.
    if (scratch_made) nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void finding(const char* target, const char* what) {
    std::fprintf(stderr, "==wharfd-fuzz== %s: %s\n", target, what);
    std::fflush(stderr);
    // abort rather than exit: the atexit steps do not run, so a crashing input leaves its scratch
    // files behind.
    std::abort();
}

void set_up_process() {
    if (reply_fd != -1) return;
    reply_fd = memfd_create("wharfd-fuzz-replies", MFD_CLOEXEC);
    if (reply_fd < 0) finding("set-up", "memfd_create failed");
    reply_in = std::fopen("/dev/null", "re");
    // reply_out gets a dup, so closing the stream leaves reply_fd open; the two share one file
    // offset.
    reply_out = fdopen(dup(reply_fd), "w");
    if (reply_in == nullptr || reply_out == nullptr) finding("set-up", "cannot open the streams");
    attach_control_channel(reply_in, reply_out);
    // The stream goes back at exit, before the leak check that runs then.
    std::atexit(detach_control_channel);
    set_session_end_step(session_ended);
    // The server logs nothing at LOG_EMERG, so every message is formatted (that
    // code runs) and then dropped instead of reaching the machine's syslog.
    setlogmask(LOG_MASK(LOG_EMERG));
}

void begin_input() {
    // Cancels a timer a previous input may have left running, so it cannot fire inside this one.
    alarm(0);
    reset_session_state();
    std::strcpy(server_name, "fuzz.example");
    version_string = default_version_string;
    log_utmp = false;
    log_wtmp = false;
    data_port_option = 0;
    drop_privileges = 0;
    // Flushed before the truncation, or the previous input's buffered replies would be written
    // into the emptied file.
    std::fflush(control_out);
    // The lseek matters because the stream's descriptor shares reply_fd's offset: without it the
    // next reply would land after a hole of zeros.
    if (ftruncate(reply_fd, 0) != 0 || lseek(reply_fd, 0, SEEK_SET) != 0)
        finding("set-up", "cannot empty the reply file");
}

bool begin_input_with_control(const std::uint8_t*& data, std::size_t& size, std::uint8_t& control) {
    begin_input();
    if (size == 0) return false;
    control = data[0];
    ++data;
    --size;
    return true;
}

// Reads from the explicit offset `from` until pread returns 0, so the shared write offset never
// moves; a `from` past the end gives an empty string.
std::string replies(std::size_t from) {
    std::fflush(control_out);
    std::string bytes;
    char buffer[4096];
    for (auto at = static_cast<off_t>(from);;) {
        ssize_t n = pread(reply_fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return bytes;
}

std::size_t reply_size() {
    std::fflush(control_out);
    struct stat st {};
    if (fstat(reply_fd, &st) != 0) finding("set-up", "cannot read the reply file's size");
    return static_cast<std::size_t>(st.st_size);
}

// Counts every line that starts with three digits and a blank, so a continuation line that happens
// to start that way counts too. Example: "150-a\r\n150 b\r\n" gives 1; "200 ok\r\n200-x\r\n" gives
// -1, as do empty bytes and a last line without CR LF.
int final_replies(std::string_view bytes) {
    int count = 0;
    bool last_is_final = false;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find("\r\n", start);
        end = end == std::string_view::npos ? bytes.size() : end + 2;
        std::string_view line = bytes.substr(start, end - start);
        last_is_final = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                        std::isdigit(static_cast<unsigned char>(line[1])) &&
                        std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
        if (last_is_final) ++count;
        start = end;
    }
    return last_is_final && bytes.ends_with("\r\n") ? count : -1;
}

void check_reply_lines(const char* target, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            finding(target, "a reply holds a LF without CR before it");
        // A CR may stand before a NUL as well as before a LF; a CR as the very last byte is
        // refused.
        if (bytes[i] == '\r' &&
            (i + 1 == bytes.size() || (bytes[i + 1] != '\n' && bytes[i + 1] != '\0')))
            finding(target, "a reply holds a CR followed by neither LF nor NUL");
    }
    // Empty bytes pass: a target that wrote nothing has no unended line.
    if (!bytes.empty() && !bytes.ends_with("\r\n")) finding(target, "a reply line is not ended");
}

const char* scratch_dir() {
    if (!scratch_made) {
        // Under $TMPDIR when it is set: scripts/fuzz and the smoke runs point it into
        // their own directories, so a run that ends in a crash leaves nothing in /tmp.
        const char* top = std::getenv("TMPDIR");
        if (top == nullptr || top[0] == '\0') top = "/tmp";
        std::snprintf(scratch, sizeof scratch, "%s/wharfd-fuzz-XXXXXX", top);
        if (mkdtemp(scratch) == nullptr) finding("set-up", "mkdtemp failed");
        scratch_made = true;
        // Registered once, when the directory is made; an abort through finding skips it and the
        // directory stays.
        std::atexit(remove_scratch);
    }
    return scratch;
}

std::string write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size) {
    std::string path = std::string(scratch_dir()) + "/" + name;
    // O_TRUNC replaces what an earlier input wrote under the same name.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) finding("set-up", "cannot write a scratch file");
    std::size_t done = 0;
    // Loops over short writes; a write that returns 0 or an error is a finding.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) finding("set-up", "cannot write a scratch file");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return path;
}

std::string text_of(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::size_t length = 0;
    // Example: the bytes a, b, NUL, c with limit 10 give "ab"; the same bytes with limit 1 give
    // "a".
    while (length < size && length < limit && data[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace fuzz

// libFuzzer calls this once before the first input: what is set up here belongs to
// the process, so its memory is no leak of any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Making the scratch directory here, before any input, puts its atexit registration and its
    // path in the process rather than in an input.
    fuzz::set_up_process();
    fuzz::scratch_dir();
    return 0;
}
