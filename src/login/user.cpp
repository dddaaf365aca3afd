// USER and PASS: choose the kind of login and the class, authenticate, confine the
// process, take on the user's identity and greet. end_login undoes a login.
#include "login/user.h"

#include <bsd/unistd.h>
#include <malloc.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fatal.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "config/messages.h"
#include "login/access_lists.h"
#include "login/blocklist.h"
#include "login/connection_count.h"
#include "login/identity.h"
#include "login/login_records.h"
#include "login/login_state.h"
#include "login/pam_auth.h"
#include "platform/blocklist.h"
#include "tls/control_tls.h"

namespace {

// Control ports from here on are not privileged: a confined login there needs no
// privileged data port either, so it keeps no capability at all.
constexpr in_port_t first_unprivileged_control_port = 1026;
// The sixth wrong password in a row ends the session.
constexpr int most_failed_passwords = 5;

bool is_anonymous_name(const char* name) {
    return std::strcmp(name, "ftp") == 0 || std::strcmp(name, "anonymous") == 0;
}

// Is the account's shell ("/bin/sh" when empty) in the system's list of shells?
bool shell_is_listed(const passwd* account) {
    const char* shell = account->pw_shell != nullptr && account->pw_shell[0] != '\0'
                            ? account->pw_shell
                            : "/bin/sh";
    bool listed = false;
    setusershell();
    for (const char* entry = getusershell(); entry != nullptr; entry = getusershell()) {
        if (std::strcmp(entry, shell) == 0) {
            listed = true;
            break;
        }
    }
    endusershell();
    return listed;
}

void set_login_name(const char* name) { std::snprintf(login_name, login_name_size, "%s", name); }

// The anonymous names: the account "ftp", and both names permitted by ftpusers.
// False when the login was refused (the reply has been sent).
bool accept_anonymous(const char* name) {
    login_state.user_account = copy_passwd_entry("ftp");
    if (login_state.user_account == nullptr) {
        send_reply(530, "User %s unknown.", name);
    } else if (check_access_file("ftpusers", "ftp", 1, nullptr) == 0 ||
               check_access_file("ftpusers", "anonymous", 1, nullptr) == 0) {
        send_reply(530, "User %s access denied.", name);
    } else {
        curclass.type = GUEST;
        login_state.anonymous_login = true;
        login_state.awaiting_password = true;
        send_reply(331, "Guest login ok, type your name as password.");
        set_login_name("ftp");
        return true;
    }
    if (logging_level > 0)
        log_message(LOG_NOTICE, "ANONYMOUS FTP LOGIN REFUSED FROM %s", connection.client_name);
    end_login();
    return false;
}

const char* default_class_name() {
    switch (curclass.type) {
        case GUEST:
            return "guest";
        case CHROOT:
            return "chroot";
        case REAL:
            return "real";
    }
    log_message(LOG_ERR, "unknown curclass.type %d; aborting", static_cast<int>(curclass.type));
    std::abort();
}

void refuse_login(const char* account_name) {
    send_reply(530, "User %s may not use FTP.", account_name);
    if (logging_level > 0)
        log_message(LOG_NOTICE, "FTP LOGIN REFUSED FROM %s, %s", connection.client_name,
                    account_name);
    end_login();
}

// A wrong password or an unknown user; the sixth in a row ends the session.
void count_failed_password() {
    send_reply(530, "%s", "Login incorrect.");
    blocklist_report(BLOCKLIST_AUTH_FAIL, "badpass");
    if (logging_level > 0) {
        log_message(LOG_NOTICE, "FTP LOGIN FAILED FROM %s", connection.client_name);
        log_message(LOG_NOTICE | LOG_AUTHPRIV, "FTP LOGIN FAILED FROM %s, %s",
                    connection.client_name, login_name);
    }
    login_state.user_account = nullptr;
    if (login_state.failed_password_count++ >= most_failed_passwords) {
        log_message(LOG_NOTICE, "repeated login failures from %s", connection.client_name);
        end_session(0);
    }
}

// Waits `seconds` in full. A signal ends sleep() early, and a client can send
// one at will: urgent data raises SIGURG.
void slow_down(int seconds) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void read_back_groups() {
    int count = getgroups(0, nullptr);
    std::free(login_state.user_groups);
    login_state.user_groups = nullptr;
    login_state.user_group_count = 0;
    if (count <= 0) return;
    login_state.user_groups =
        static_cast<gid_t*>(calloc_or_die(static_cast<std::size_t>(count), sizeof(gid_t)));
    int got = getgroups(count, login_state.user_groups);
    login_state.user_group_count = got > 0 ? got : 0;
}

// True when the session limit of the class refuses this login (reply sent).
bool over_session_limit(const char* account_name) {
    if (curclass.limit == -1 || curclass.limit >= login_state.class_connections) return false;
    if (curclass.limitfile != nullptr && curclass.limitfile[0] != '\0')
        display_message_file(config_file_path(curclass.limitfile), 530);
    send_reply(530, "User %s access denied, connection limit of %lld reached.", account_name,
               curclass.limit);
    log_message(LOG_NOTICE,
                "Maximum connection limit of %lld for class %s reached, login refused for %s",
                curclass.limit, curclass.classname, account_name);
    end_login();
    return true;
}

// The login directory from its template. A relative one is taken relative to "/"
// (of the new root, after a chroot), so that it never names a place outside the
// root and CWD without argument finds it again from anywhere.
void expand_login_dir(const char* path_template) {
    char expanded[path_template_size];
    expand_path_template(expanded, path_template);
    const char* prefix = expanded[0] == '\0' || expanded[0] == '/' ? "" : "/";
    std::snprintf(login_state.login_dir, sizeof login_state.login_dir, "%s%.*s", prefix,
                  static_cast<int>(sizeof login_state.login_dir - 2), expanded);
}

// Change root and directory for the kind of login. False when the login was refused
// (the reply has been sent); the unrecoverable failures end the session.
bool confine(const passwd* account) {
    char root[path_template_size];
    std::strcpy(login_state.login_dir, "/");
    if (curclass.type == REAL) {
        if (curclass.chroot != nullptr) {
            expand_path_template(root, curclass.chroot);
            if (root[0] == '\0' || !change_root(root)) {
                log_message(LOG_NOTICE, "%s user %s: can't chroot to %s: %m", class_type_name(REAL),
                            account->pw_name, root);
                fatal_error("Can't change root.");
            }
        }
        expand_login_dir(curclass.homedir != nullptr ? curclass.homedir : account->pw_dir);
        if (login_state.login_dir[0] == '\0' || chdir(login_state.login_dir) < 0) {
            if (chdir("/") < 0) {
                log_message(LOG_NOTICE, "%s user %s: can't chdir to %s: %m", class_type_name(REAL),
                            account->pw_name, login_state.login_dir);
                send_reply(530, "User %s: can't change directory to %s.", account->pw_name,
                           login_state.login_dir[0] != '\0' ? login_state.login_dir : "/");
                end_login();
                return false;
            }
            send_reply(-230, "No directory! Logging in with home=/");
            std::strcpy(login_state.login_dir, "/");
        }
        return true;
    }

    const char* root_template = curclass.chroot;
    if (root_template == nullptr) {
        if (curclass.type == CHROOT)
            root_template = account->pw_dir;
        else
            root_template = anonymous_root != nullptr ? anonymous_root : account->pw_dir;
    }
    expand_path_template(root, root_template);
    if (curclass.homedir != nullptr) expand_login_dir(curclass.homedir);
    if (login_state.login_dir[0] == '\0') std::strcpy(login_state.login_dir, "/");
    const char* kind = class_type_name(curclass.type);
    const char* failure =
        curclass.type == CHROOT ? "Can't change root." : "Can't set guest privileges.";
    if (root[0] == '\0' || !change_root(root)) {
        log_message(LOG_NOTICE, "%s user %s: can't chroot to %s: %m", kind, account->pw_name, root);
        fatal_error(failure);
    }
    if (chdir(login_state.login_dir) < 0) {
        log_message(LOG_NOTICE, "%s user %s: can't chdir to %s: %m", kind, account->pw_name,
                    login_state.login_dir);
        fatal_error(failure);
    }
    return true;
}

// A login that changed root: guests and chroot users always, real users when
// their class names a chroot.
bool login_is_confined() { return curclass.type != REAL || curclass.chroot != nullptr; }

void take_identity(const passwd* account) {
    if (drop_privileges != 0 || login_is_confined()) {
        // Inside a root the user can write to, root must be gone for good: the C
        // library and PAM load code from files there. On a privileged control port
        // the session keeps only the right to bind the active-mode data port below
        // 1024, so clients see active mode work as before.
        bool privileged_port =
            ntohs(connection.local_addr.port()) < first_unprivileged_control_port;
        bool keep_bind = drop_privileges == 0 && privileged_port;
        drop_privileges = 1;
        const char* failed_step = nullptr;
        bool dropped =
            keep_bind
                ? drop_root_keeping_bind_capability(account->pw_uid, account->pw_gid, &failed_step)
                : drop_root_for_good(account->pw_uid, account->pw_gid, &failed_step);
        if (!dropped) {
            log_message(LOG_NOTICE, "user %s: can't %s: %m", account->pw_name, failed_step);
            fatal_error("Can't drop privileges.");
        }
        login_state.bind_capability_kept = keep_bind;
        return;
    }
    // The real user id stays root, so the data port can be bound and the login undone.
    if (!set_effective_user(account->pw_uid)) {
        log_message(LOG_NOTICE, "user %s: can't seteuid: %m", account->pw_name);
        fatal_error("Can't drop privileges.");
    }
}

// The guest's identification text with every non-graphic character made "_".
void keep_guest_identification(passwd* account, const char* password) {
    if (account->pw_passwd != nullptr) {
        secure_zero(account->pw_passwd, 0, std::strlen(account->pw_passwd));
        std::free(account->pw_passwd);
    }
    account->pw_passwd = strdup_or_die(password);
    for (char* p = account->pw_passwd; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 128 || std::isgraph(c) == 0) *p = '_';
    }
}

void greet_user(passwd* account, const char* password) {
    if (curclass.type == GUEST) {
        send_reply(230, "Guest login ok, access restrictions apply.");
        // Anybody on the host can read a process title, and guests type real
        // passwords here by mistake: the title does not show the text.
        std::snprintf(connection.proctitle_prefix, sizeof connection.proctitle_prefix,
                      "%s: anonymous", connection.client_name);
        setproctitle("%s", connection.proctitle_prefix);
        if (logging_level > 0)
            log_message(LOG_INFO, "ANONYMOUS FTP LOGIN FROM %s, %s (class: %s, type: %s)",
                        connection.client_name, password, curclass.classname,
                        class_type_name(curclass.type));
        keep_guest_identification(account, password);
        return;
    }
    send_reply(230, "User %s logged in.", account->pw_name);
    std::snprintf(connection.proctitle_prefix, sizeof connection.proctitle_prefix, "%s: %s",
                  connection.client_name, account->pw_name);
    setproctitle("%s", connection.proctitle_prefix);
    if (logging_level > 0)
        log_message(LOG_INFO, "FTP LOGIN FROM %s as %s (class: %s, type: %s)",
                    connection.client_name, account->pw_name, curclass.classname,
                    class_type_name(curclass.type));
}

// A class that wants TLS for its logins refuses them on a connection without it,
// before any password crosses the network.
bool refused_without_tls() {
    if (!curclass.tls_required_for_login() || control_runs_tls()) return false;
    send_reply(530, "Login requires TLS: send AUTH TLS first.");
    if (logging_level > 0)
        log_message(LOG_NOTICE, "FTP LOGIN REFUSED FROM %s, %s: no TLS", connection.client_name,
                    login_name);
    end_login();
    return true;
}

// The password step: `checked` says PAM has verified the password inside USER, with
// `result` its verdict (0 good, 1 wrong, -1 PAM error).
void do_pass(bool checked, int result, const char* password) {
    if (login_state.login_complete || !login_state.awaiting_password) {
        send_reply(503, "Login with USER first.");
        return;
    }
    // An anonymous guest's class is known only after its 331: the refusal comes here.
    if (refused_without_tls()) return;
    login_state.awaiting_password = false;
    // Only the anonymous names log in without a password, and only as guests: a
    // real account in a class of type GUEST is confined as a guest but must still
    // give its own password.
    if (!login_state.password_is_identification) {
        if (!checked) log_message(LOG_ERR, "do_pass: USE_PAM shouldn't get here");
        if (login_state.user_account == nullptr || !checked || result != 0) {
            count_failed_password();
            return;
        }
    }
    passwd* account = login_state.user_account;
    if (!login_state.user_permitted) {
        refuse_login(account->pw_name);
        return;
    }
    login_state.failed_password_count = 0;
    if (!set_effective_group(account->pw_gid)) {
        log_message(LOG_NOTICE, "user %s: can't setegid: %m", account->pw_name);
        fatal_error("Can't drop privileges.");
    }
    init_groups(account->pw_name, account->pw_gid);
    open_pam_session();
    read_back_groups();
    if (log_utmp || log_wtmp) write_login_record();
    login_state.login_complete = true;
    login_state.class_connections = 1;
    if (use_pid_file) count_connections();
    if (over_session_limit(account->pw_name)) return;
    if (!confine(account)) return;
    // A new session of its own; Linux keeps no login name per session, so there is
    // no setlogin to call.
    setsid();
    take_identity(account);

    char* home = nullptr;
    if (asprintf(&home, "HOME=%s", login_state.login_dir) < 0 || putenv(home) != 0) {
        send_reply(550, "Local resource failure: malloc");
        end_login();
        return;
    }
    if (curclass.type == GUEST && password[0] == '-') login_state.messages_suppressed = true;
    if (curclass.motd != nullptr && curclass.motd[0] != '\0')
        display_message_file(config_file_path(curclass.motd), 230);
    show_cwd_messages(230);
    greet_user(account, password);
    umask(curclass.umask);
    // The login read several files and databases; the memory it freed goes back
    // to the system, so a session that then sits idle holds only what it uses.
    malloc_trim(0);
}

}  // namespace

void cmd_user(const char* name) {
    if (login_state.login_complete) {
        switch (curclass.type) {
            case REAL:
                if (drop_privileges != 0) {
                    send_reply(530, "Can't change user.");
                    return;
                }
                end_login();
                break;
            case CHROOT:
                send_reply(530, "Can't change user from chroot user.");
                return;
            case GUEST:
                send_reply(530, "Can't change user from guest login.");
                return;
        }
    }
    curclass.type = REAL;
    login_state.anonymous_login = false;
    login_state.awaiting_password = false;
    login_state.user_permitted = false;

    bool refused = false;
    if (is_anonymous_name(name)) {
        refused = !accept_anonymous(name);
    } else {
        login_state.user_account = copy_passwd_entry(name);
        set_login_name(name);
    }

    if (!refused) {
        char* class_word = nullptr;
        login_state.user_permitted = check_access_file("ftpusers", login_name, 1, &class_word) == 1;
        if (check_access_file("ftpchroot", login_name, 0, nullptr) == 1) {
            if (curclass.type == GUEST) {
                log_message(LOG_NOTICE,
                            "Can't change guest user to chroot class; remove entry in %s",
                            "ftpchroot");
                end_session(1);
            }
            curclass.type = CHROOT;
        }
        char* class_name = class_word != nullptr ? class_word : strdup_or_die(default_class_name());
        load_config(class_name);
        std::free(class_name);
        // The class may give the anonymous names another type: then they need a
        // password like everyone else.
        login_state.password_is_identification =
            login_state.anonymous_login && curclass.type == GUEST;

        if (login_state.user_account == nullptr) {
            login_state.user_permitted = false;
        } else if (!shell_is_listed(login_state.user_account) && curclass.type != GUEST) {
            login_state.user_permitted = false;
        }

        if (!login_state.anonymous_login && refused_without_tls()) {
            // answered: a real account's name is refused before its password
        } else if (curclass.has(class_flag::denyquick) && !login_state.user_permitted) {
            send_reply(530, "User %s may not use FTP.", login_name);
            if (logging_level > 0)
                log_message(LOG_NOTICE, "FTP LOGIN REFUSED FROM %s, %s", connection.client_name,
                            login_name);
            end_login();
        } else if (!login_state.awaiting_password) {
            login_state.awaiting_password = true;
            int verdict = auth_pam();
            do_pass(true, verdict, "");
        }
    }

    // Slow down password guessing: every USER waits one second per failure so far.
    if (login_state.failed_password_count > 0) slow_down(login_state.failed_password_count);
}

void cmd_pass(const char* password) { do_pass(false, 0, password); }

void end_login() {
    if (login_state.login_complete && (log_utmp || log_wtmp)) write_logout_record();
    show_cwd_messages(-1);
    reset_login_state();
    curclass.type = REAL;
    if (drop_privileges == 0 && !set_effective_user(0)) {
        log_message(LOG_NOTICE, "end_login: can't seteuid 0: %m");
        fatal_error("Can't reset privileges.");
    }
    close_pam_session();
}
