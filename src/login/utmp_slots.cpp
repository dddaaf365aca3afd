// Writing this session's entries into utmp: where each entry goes, under the lock
// the C library's utmp functions take.
#include "login/utmp_slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr off_t record_size = static_cast<off_t>(sizeof(utmpx));

// The lock is asked for without waiting, then again after pauses of 1, 2, 4 ...
// 512 ms: a writer that holds it for a moment costs little, and one that never
// lets go (a stopped program) holds a login or a logout about a second at most.
constexpr int lock_attempts = 11;
constexpr long first_lock_pause_ms = 1;

// Records read at a time while looking for the slot, on the stack. Few: every
// idle session keeps the stack pages its login touched, and eight records (3 KiB)
// cost one more page per session (4 KiB of the 144 per idle session measured
// with 200 open); a static buffer would be pages of its own for good.
constexpr std::size_t records_per_read = 2;

bool set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// Sleeps `milliseconds` on the monotonic clock to the end: a signal (urgent data
// a client sends at will) must not shorten the pauses and so the whole wait.
void pause_for(long milliseconds) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += milliseconds * 1'000'000;
    until.tv_sec += until.tv_nsec / 1'000'000'000;
    until.tv_nsec %= 1'000'000'000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The write lock on utmp, released when the holder goes.
class UtmpLock {
public:
    explicit UtmpLock(int fd) : fd_(fd) {
        long pause = first_lock_pause_ms;
        for (int attempt = 0; attempt < lock_attempts; ++attempt) {
            if (attempt > 0) {
                pause_for(pause);
                pause *= 2;
            }
            if (set_lock(fd_, F_WRLCK)) {
                held_ = true;
                return;
            }
            if (errno != EACCES && errno != EAGAIN) return;
        }
    }
    ~UtmpLock() {
        if (held_) set_lock(fd_, F_UNLCK);
    }
    UtmpLock(const UtmpLock&) = delete;
    UtmpLock& operator=(const UtmpLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

bool same_id(const utmpx& a, const utmpx& b) {
    return std::strncmp(a.ut_id, b.ut_id, sizeof a.ut_id) == 0;
}

bool is_session_type(short type) { return type == USER_PROCESS || type == DEAD_PROCESS; }

// The offsets of the candidate slots for one entry, -1 where there is none.
struct Slots {
    off_t own = -1;            // same id and process id
    off_t same_id_dead = -1;   // a dead entry with the same id
    off_t ended_session = -1;  // a dead entry whose line starts with "ftp"
    off_t end = 0;             // just after the last whole record
};

void note_record(const utmpx& record, const utmpx& entry, off_t offset, Slots& slots) {
    if (is_session_type(record.ut_type) && same_id(record, entry) &&
        record.ut_pid == entry.ut_pid) {
        if (slots.own == -1) slots.own = offset;
        return;
    }
    if (record.ut_type != DEAD_PROCESS) return;
    if (slots.same_id_dead == -1 && same_id(record, entry)) slots.same_id_dead = offset;
    if (slots.ended_session == -1 && std::strncmp(record.ut_line, "ftp", 3) == 0)
        slots.ended_session = offset;
}

// Reads the whole records of the first `size` bytes. False when a read fails.
bool find_slots(int fd, const utmpx& entry, off_t size, Slots& slots) {
    utmpx read_buffer[records_per_read];
    off_t offset = 0;
    while (size - offset >= record_size) {
        off_t wanted = (size - offset) / record_size;
        if (wanted > static_cast<off_t>(records_per_read)) wanted = records_per_read;
        ssize_t got =
            pread(fd, read_buffer, static_cast<std::size_t>(wanted * record_size), offset);
        if (got < 0) return false;
        off_t whole = got / record_size;
        // The file was cut short under us by a writer that does not lock.
        if (whole == 0) break;
        for (off_t index = 0; index < whole; ++index)
            note_record(read_buffer[index], entry, offset + index * record_size, slots);
        offset += whole * record_size;
    }
    slots.end = offset;
    return true;
}

off_t chosen_slot(const Slots& slots) {
    if (slots.own != -1) return slots.own;
    if (slots.same_id_dead != -1) return slots.same_id_dead;
    if (slots.ended_session != -1) return slots.ended_session;
    return slots.end;
}

}  // namespace

int open_utmp_file(const char* path) { return open(path, O_RDWR | O_CLOEXEC); }

bool put_utmp_entry(int fd, const utmpx& entry) {
    UtmpLock lock(fd);
    if (!lock.held()) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    Slots slots;
    if (!find_slots(fd, entry, status.st_size, slots)) return false;
    off_t slot = chosen_slot(slots);
    // One pwrite of the whole record at a whole-record offset: nothing moves a
    // file offset another writer shares, and a short write is detected.
    ssize_t written = pwrite(fd, &entry, sizeof entry, slot);
    if (written == static_cast<ssize_t>(sizeof entry)) return true;
    // A short append (a full file system) would leave a partial record that shifts
    // nothing but confuses readers: cut it off again.
    if (written > 0 && slot == slots.end) {
        if (ftruncate(fd, slot) != 0) {
            // Nothing more can be done; readers skip a partial record at the end.
        }
    }
    return false;
}
