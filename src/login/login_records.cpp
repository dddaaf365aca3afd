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
#include "login/utmp_slots.h"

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

// utmp and wtmp are opened when the login entry is written, while the process is
// still root and sees the whole file system, and stay open: the logout entry is
// written after the chroot and the change of user, when the files could not be
// opened any more. (updwtmpx opens the file by name on every call, so after a
// chroot it would reach a file in the user's tree, or none.) utmp is opened at the
// first login only, for the same reason: a later login may come after a chroot.
int utmp_fd = -1;
bool utmp_opened = false;
int wtmp_fd = -1;

void open_databases() {
    if (!utmp_opened) {
        utmp_opened = true;
        utmp_fd = open_utmp_file(_PATH_UTMPX);
    }
    if (log_wtmp && wtmp_fd == -1) wtmp_fd = open(_PATH_WTMP, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// utmp gets the entry whenever records are kept at all, so who(1) shows the
// session; wtmp, with -w, gets it appended in one write, so concurrent sessions
// never interleave. A failed write of either must not stop the session.
void write_record() {
    // Written by us rather than pututxline, which would append every session's
    // entry: the logout entry replaces the login entry, and a login takes the slot
    // of an ended session.
    if (utmp_fd != -1 && !put_utmp_entry(utmp_fd, record)) {
        // Nobody to tell: who(1) simply misses this session.
    }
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
