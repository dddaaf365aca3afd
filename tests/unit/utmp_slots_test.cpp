// Where a session's entry goes in utmp: its own entry, an ended session's slot or
// the end, never another session's live entry or another program's entry, never
// at an offset that is not a whole record; and a lock nobody lets go of is given
// up on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "login/utmp_slots.h"

namespace {

utmpx make_entry(short type, const char* id, const char* line, pid_t pid) {
    utmpx entry{};
    entry.ut_type = type;
    std::strncpy(entry.ut_id, id, sizeof entry.ut_id);
    std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
    entry.ut_pid = pid;
    if (type == USER_PROCESS) std::strncpy(entry.ut_user, "someone", sizeof entry.ut_user);
    return entry;
}

std::string bytes_of(const utmpx& entry) {
    return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
}

std::string bytes_of(const std::vector<utmpx>& entries) {
    std::string bytes;
    for (const utmpx& entry : entries)
        bytes += bytes_of(entry);
    return bytes;
}

constexpr pid_t own_pid = 4660;     // the writing session
constexpr pid_t other_pid = 4661;   // another session whose id is the same (the id
                                    // field holds only the first hex digits)
const char* const own_id = "1234";  // "%xftp" of 4660, cut to the field
const char* const own_line = "ftp4660";

struct PlacementCase {
    std::string label;
    std::vector<utmpx> before;
    std::string partial;  // bytes after the whole records: a torn write of someone else
    utmpx entry;
    std::size_t slot;  // index the entry must land at
};

// ctest names the cases by their labels rather than their bytes.
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

class UtmpPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(UtmpPlacement, EntryLandsInItsSlotAndNothingElseChanges) {
    const PlacementCase& c = GetParam();
    TempDir dir;
    std::string path = dir.write("utmp", bytes_of(c.before) + c.partial);
    int fd = open_utmp_file(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(put_utmp_entry(fd, c.entry));
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);

    std::vector<utmpx> expected = c.before;
    if (c.slot == expected.size()) expected.push_back(c.entry);
    ASSERT_LT(c.slot, expected.size());
    expected[c.slot] = c.entry;
    // An entry appended goes at a whole-record offset, over the partial bytes; an
    // entry written into a slot leaves them alone.
    const std::string torn = c.slot < c.before.size() ? c.partial : "";
    EXPECT_EQ(file_content(path), bytes_of(expected) + torn);
}

const utmpx foreign_dead = make_entry(DEAD_PROCESS, "ts/3", "pts/3", 700);
const utmpx foreign_live = make_entry(USER_PROCESS, "ts/4", "pts/4", 701);
const utmpx foreign_login = make_entry(LOGIN_PROCESS, "tty1", "ftp1", 702);
const utmpx ended_session = make_entry(DEAD_PROCESS, "3039", "ftp12345", 12345);
const utmpx live_session = make_entry(USER_PROCESS, "3039", "ftp12346", 12346);
const utmpx own_login = make_entry(USER_PROCESS, own_id, own_line, own_pid);
const utmpx own_logout = make_entry(DEAD_PROCESS, own_id, own_line, own_pid);
const utmpx same_id_live = make_entry(USER_PROCESS, own_id, "ftp4661", other_pid);
const utmpx same_id_dead = make_entry(DEAD_PROCESS, own_id, "ftp4661", other_pid);

const PlacementCase placement_cases[] = {
    {"EmptyFileGetsTheFirstRecord", {}, "", own_login, 0},
    {"LogoutReplacesTheOwnLogin", {foreign_live, own_login}, "", own_logout, 1},
    {"LoginTakesAnEndedSession", {foreign_live, live_session, ended_session}, "", own_login, 2},
    {"ForeignDeadEntryIsNeverReused", {foreign_dead}, "", own_login, 1},
    {"OtherTypesAreKept", {foreign_login}, "", own_login, 1},
    {"LiveSessionWithTheSameIdIsKept", {same_id_live}, "", own_login, 1},
    {"LogoutFindsItsOwnPastASameIdSession", {same_id_live, own_login}, "", own_logout, 1},
    {"LogoutFindsItsOwnPastASameIdDeadEntry", {same_id_dead, own_login}, "", own_logout, 1},
    {"DeadEntryWithTheSameIdComesFirst", {ended_session, same_id_dead}, "", own_login, 1},
    {"PartialRecordAtTheEndIsWrittenOver", {foreign_dead}, std::string(100, 'x'), own_login, 1},
    {"PartialRecordAloneIsWrittenOver", {}, std::string(383, 'x'), own_login, 0},
    {"PartialRecordAfterAnEndedSession", {ended_session}, std::string(7, 'x'), own_login, 0},
};
INSTANTIATE_TEST_SUITE_P(Slots, UtmpPlacement, testing::ValuesIn(placement_cases), CaseLabel());

// A process that locks the whole file the way the C library's utmp writers do,
// holds the lock `hold_ms` (or until it is killed) and then lets go.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const std::string& path, int hold_ms) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
            if (write(ready[1], "L", 1) != 1) _exit(1);
            if (hold_ms < 0) pause();
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
        char mark = 0;
        if (poll(&wait, 1, 5000) != 1 || read(ready[0], &mark, 1) != 1) ADD_FAILURE();
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(UtmpLock, LockNeverReleasedIsGivenUp) {
    TempDir dir;
    std::string path = dir.write("utmp", bytes_of(ended_session));
    LockHolder holder(path, -1);
    ASSERT_GT(holder.pid, 0);
    int fd = open_utmp_file(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(put_utmp_entry(fd, own_login));
    close(fd);
    EXPECT_EQ(file_content(path), bytes_of(ended_session));
}

TEST(UtmpLock, LockHeldForAMomentIsWaitedFor) {
    TempDir dir;
    std::string path = dir.write("utmp", bytes_of(ended_session));
    LockHolder holder(path, 50);
    ASSERT_GT(holder.pid, 0);
    int fd = open_utmp_file(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(put_utmp_entry(fd, own_login));
    close(fd);
    EXPECT_EQ(file_content(path), bytes_of(own_login));
}

}  // namespace
