// Directory notices: the display file and the notify list, once per directory and
// login; and the expansion of path templates.
#include "base/log.h"
#include "base/memory.h"
#include "base/plural.h"
#include "base/reply.h"
#include "base/session.h"
#include "config/class_settings.h"
#include "config/messages.h"
#include "platform/bounded_glob.h"

#include <bsd/stringlist.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// getcwd fails on a longer path, and then the failure is logged and no notice is shown.
constexpr std::size_t cwd_size = 1024;

// Directories whose notices were already shown; the strings are owned by the list and freed
// together when a code of -1 is passed.
StringList* visited_directories = nullptr;

// Days between the file's modification and now, by local calendar, leap years aside.
int age_in_days(time_t modified) {
    // Example: a file modified on day 364 of last year, read on day 0 of this year, gives 1 * 365
    // + (0 - 364) = 1 day.
    time_t now = time(nullptr);
    struct tm then_tm {};
    struct tm now_tm {};
    localtime_r(&modified, &then_tm);
    localtime_r(&now, &now_tm);
    return (now_tm.tm_year - then_tm.tm_year) * 365 + (now_tm.tm_yday - then_tm.tm_yday);
}

// The reply opening (-code) goes out only before the first regular file found, so no match sends
// nothing at all.
void show_notify_list(int code) {
    if (curclass.notify == nullptr || curclass.notify[0] == '\0') return;
    // The pattern is expanded in whatever directory the user entered, which users may
    // fill themselves: the expansion is bounded like every other glob.
    glob_t matches{};
    // globfree runs on failure too, since a failed glob may still have filled part of the result.
    if (bounded_glob(curclass.notify, GLOB_BRACE, &matches) != 0 || matches.gl_pathc == 0) {
        globfree(&matches);
        return;
    }
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
        const char* name = matches.gl_pathv[i];
        struct stat st {};
        if (stat(name, &st) < 0 || !S_ISREG(st.st_mode)) continue;
        if (code != 0) {
            send_reply(-code, "%s", "");
            code = 0;
        }
        send_reply(0, "Please read the file %s", name);
        char when[32] = "";
        // If ctime_r fails, the date is left empty rather than showing stale bytes.
        if (ctime_r(&st.st_mtime, when) == nullptr) when[0] = '\0';
        int age = age_in_days(st.st_mtime);
        send_reply(0, "  it was last modified on %.24s - %d day%s ago", when, age, plural(age));
    }
    globfree(&matches);
}

}  // namespace

void show_cwd_messages(int code) {
    // A code of -1 only forgets the visited directories, so the next call shows notices again
    // everywhere.
    if (code == -1) {
        if (visited_directories != nullptr) sl_free(visited_directories, 1);
        visited_directories = nullptr;
        return;
    }
    // While suppressed, the directory is not recorded, so its notices can still appear later.
    if (login_state.messages_suppressed) return;
    if (visited_directories == nullptr) visited_directories = sl_init();
    if (visited_directories == nullptr) {
        log_message(LOG_WARNING, "can't allocate memory for stringlist");
        return;
    }
    char cwd[cwd_size];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        log_message(LOG_WARNING, "can't getcwd: %s", std::strerror(errno));
        return;
    }
    // The directory is recorded before anything is shown, so a failing display is not retried.
    if (sl_find(visited_directories, cwd) != nullptr) return;
    char* copy = strdup_or_die(cwd);
    // When adding fails, the notices are still shown, but the directory may be shown again on the
    // next visit.
    if (sl_add(visited_directories, copy) < 0) {
        log_message(LOG_WARNING, "can't add `%s' to stringlist", cwd);
        std::free(copy);
    }
    display_message_file(curclass.display, code);
    show_notify_list(code);
}

// buffer must hold path_template_size bytes and longer results are cut silently; for example,
// "/home/%u" for user ann gives "/home/ann", and an unknown escape like "%x" vanishes.
void expand_path_template(char* buffer, const char* path_template) {
    std::size_t used = 0;
    buffer[0] = '\0';
    if (path_template == nullptr) return;
    auto append = [&](const char* text) {
        for (; text != nullptr && *text != '\0' && used + 1 < path_template_size; ++text)
            buffer[used++] = *text;
    };
    for (const char* p = path_template; *p != '\0' && used + 1 < path_template_size; ++p) {
        if (*p != '%') {
            buffer[used++] = *p;
            continue;
        }
        ++p;
        switch (*p) {
            case 'c':
                append(curclass.classname);
                break;
            case 'd':
                append(login_state.user_account != nullptr ? login_state.user_account->pw_dir
                                                           : nullptr);
                break;
            case 'u':
                append(login_state.user_account != nullptr ? login_state.user_account->pw_name
                                                           : nullptr);
                break;
            case '%':
                append("%");
                break;
            case '\0':
                // Stepping back lets the loop's increment land on the NUL and stop.
                --p;
                break;  // a lone "%" at the end gives nothing
            default:
                break;
        }
    }
    // The loop bounds keep used below path_template_size, leaving room for the NUL.
    buffer[used] = '\0';
}
