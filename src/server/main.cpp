// wharfd: an FTP server. One process serves one session on descriptors 0, 1 and 2;
// with -D it listens itself and forks a session per connection.
#include <bsd/stdlib.h>
#include <bsd/unistd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/fatal.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/reply.h"
#include "base/settings.h"
#include "lister/lister.h"
#include "login/blocklist.h"
#include "login/identity.h"
#include "platform/descriptors.h"
#include "platform/sanitizer_reports.h"
#include "server/control.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/session_setup.h"

namespace {

constexpr long conservative_login_name_max = 9;

void size_login_name() {
    errno = 0;
    long size = sysconf(_SC_LOGIN_NAME_MAX);
    if (size < 0 && errno != 0) {
        log_message(LOG_ERR, "sysconf _SC_LOGIN_NAME_MAX: %m");
        end_session(1);
    }
    if (size <= 0) {
        log_message(LOG_WARNING, "using conservative LOGIN_NAME_MAX value");
        size = conservative_login_name_max;
    }
    login_name = static_cast<char*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (login_name == nullptr) {
        log_message(LOG_ERR, "malloc: %m");
        end_session(1);
    }
    login_name_size = static_cast<std::size_t>(size);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    // A super-server may hand over more than the connection on 0, 1 and 2; none of
    // it may reach a program the session starts.
    close_on_exec_from(3);
    send_sanitizer_reports_to_directory();
    install_new_handler();
    register_session_ends();
    attach_control_channel(stdin, stdout);
    // The program name is a copy made before setproctitle_init takes the memory of
    // argv for the process title: a name pointing there would turn into whatever
    // title was set last, in front of every new title and in the lister's warnings.
    char* invocation_name = strdup_or_die(argv[0]);
    setprogname(invocation_name);
    setproctitle_init(argc, argv, envp);
    // Load the time zone and the listings' locale before any chroot hides the
    // system's files: listings and messages show local time for confined users
    // too, and nothing of that kind is then read from a user's tree.
    tzset();
    lister_preload_locale();
    openlog("wharfd", LOG_PID | LOG_NDELAY, LOG_FTP);
    // Passwords pass through this process's memory: no core file and no debugger
    // of the same user may see them, before the first USER and ever after.
    if (!forbid_core_dumps()) {
        log_message(LOG_ERR, "prctl(PR_SET_DUMPABLE): %m");
        end_session(1);
    }
    parse_options(argc, argv);
    if (config_dir == nullptr || config_dir[0] == '\0') config_dir = default_config_dir;
    blocklist_init();
    size_login_name();
    if (daemon_mode) run_standalone_listener();
    setup_connection(invocation_name);
    command_loop();
}
