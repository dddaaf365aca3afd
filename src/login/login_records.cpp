// Login and logout records: utmp with -u or -w, wtmp also with -w (the default).
#include "login/login_records.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>

#include "base/session.h"
#include "base/settings.h"
#include "platform/descriptors.h"

namespace {

// One record, reused for the login and the logout entry.
utmpx record;

// Copy `text` into a fixed-width field: cut to the field, no NUL when it fills it.
template <std::size_t N>
void copy_field(char (&field)[N], const char* text) {
    std::strncpy(field, text, N);
}

void start_record(short type) {
    std::memset(&record, 0, sizeof record);
    timeval now{};
    gettimeofday(&now, nullptr);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
    record.ut_tv.tv_usec = static_cast<decltype(record.ut_tv.tv_usec)>(now.tv_usec);
    record.ut_pid = getpid();
    record.ut_type = type;
    // "<pid in hex>ftp", cut to the platform's id field (no NUL when it fills it).
    char id[16];
    std::snprintf(id, sizeof id, "%xftp", static_cast<unsigned>(getpid()));
    copy_field(record.ut_id, id);
}

// wtmp is opened when the login entry is written, while the process is still root
// and sees the whole file system, and stays open: the logout entry is written after
// the chroot and the change of user, when the file could not be opened any more.
// (updwtmpx opens the file by name on every call, so after a chroot it would
// reach a file in the user's tree, or none.) utmp stays open inside the C library
// for the same reason, from the first setutxent on.
int wtmp_fd = -1;

void open_databases() {
    if (log_wtmp && wtmp_fd == -1) wtmp_fd = open(_PATH_WTMP, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// utmp gets the entry whenever records are kept at all, so who(1) shows the
// session; wtmp, with -w, gets it appended in one write, so concurrent sessions
// never interleave.
void write_record() {
    // pututxline looks for the entry to replace from where the last call left the
    // file, which after the login is past its entry: without the rewind the logout
    // entry would be appended and the user would stay logged in for who(1).
    setutxent();
    pututxline(&record);
    // The C library reopens utmp for writing with dup2, which drops the
    // close-on-exec flag of its descriptor: set it again.
    close_on_exec_from(3);
    if (log_wtmp && wtmp_fd != -1) {
        if (write(wtmp_fd, &record, sizeof record) < 0) {
            // A full or read-only wtmp must not stop the session.
        }
    }
}

}  // namespace

void write_login_record() {
    open_databases();
    start_record(USER_PROCESS);
    if (login_state.user_account != nullptr)
        copy_field(record.ut_user, login_state.user_account->pw_name);
    copy_field(record.ut_line, connection.utmp_line);
    copy_field(record.ut_host, connection.client_name);
    write_record();
}

void write_logout_record() {
    start_record(DEAD_PROCESS);
    // The line stays, as in the login entry: last(1) pairs a logout in wtmp with
    // its login by the line.
    copy_field(record.ut_line, connection.utmp_line);
    write_record();
}
