// Command-line options of the server.
#include "server/options.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/settings.h"
#include "login/check_mode.h"
#include "platform/socket_address.h"
#include "server/listener.h"

namespace {

// "+" stops at the first operand; the leading ":" makes getopt report a missing
// argument as ':' and print nothing (standard error is the client's socket).
constexpr const char* option_string = "+:46a:c:C:Dde:fh:HlL:m:M:nP:qQrst:T:uUvV:wWX";

// The top of the range that -P accepts. The bottom is lowest_unprivileged_port, and both bounds
// are inclusive.
constexpr int highest_data_port = 65535;

// strncpy writes no terminator when `name` is server_name_max characters or longer, so the next
// line puts one at that index. A longer name is cut to exactly server_name_max characters.
void set_server_name(const char* name) {
    std::strncpy(server_name, name, server_name_max);
    server_name[server_name_max] = '\0';
}

// A -P value outside 1024..65535 is warned about and the default (control port
// minus one) is used instead, so the server never binds a port nobody asked for.
int parse_data_port(const char* text) {
    // There is no errno check here. An overflowing text such as "99999999999999999999" comes back
    // as LONG_MAX, which the range test rejects anyway. "21x" is rejected because `end` stops at
    // the 'x'.
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < lowest_unprivileged_port ||
        value > highest_data_port) {
        log_message(LOG_WARNING, "Invalid dataport %s", text);
        // The rejected value becomes 0, the value for "no -P given".
        return 0;
    }
    return static_cast<int>(value);
}

// A -m or -M value outside lowest_session_limit..highest_session_limit is warned
// about and the cap keeps its default, so a typing error never leaves the
// listener without a cap.
void parse_session_limit(const char* text, int& limit) {
    char* end = nullptr;
    // strtol sets errno only on overflow and leaves it alone otherwise, so it is cleared first; a
    // stale ERANGE would otherwise reject a good value.
    errno = 0;
    // strtol skips leading blanks, so " 5" is accepted as 5. An empty text leaves `end` at `text`
    // and is rejected.
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < lowest_session_limit ||
        value > highest_session_limit) {
        log_message(LOG_WARNING, "Invalid session limit %s", text);
        return;
    }
    // `limit` is written only on success. "0" or "100001" leaves whatever an earlier -m or -M set.
    limit = static_cast<int>(value);
}

}  // namespace

void parse_options(int argc, char** argv) {
    // Standard error may be the client's socket, so getopt must print nothing for an unknown
    // option either.
    opterr = 0;
    int option = 0;
    while ((option = getopt(argc, argv, option_string)) != -1) {
        switch (option) {
            case '4':
                listen_family = AF_INET;
                break;
            case '6':
                listen_family = AF_INET6;
                break;
            case 'a':
                anonymous_root = optarg;
                break;
            case 'c':
                // An empty -c keeps the earlier directory. main later puts the default in place of
                // a null or empty one.
                if (optarg[0] != '\0') config_dir = optarg;
                break;
            case 'C':
                run_check_mode(optarg);
            case 'D':
                daemon_mode = true;
                break;
            case 'd':
            case 'v':
                debug_logging = true;
                break;
            case 'e':
                email_address = optarg;
                break;
            case 'f':
                stay_foreground = true;
                break;
            case 'h':
                set_server_name(optarg);
                break;
            case 'H':
                // gethostname need not terminate a name it cuts short. The terminator below cuts
                // the name to server_name_max characters in any case.
                if (gethostname(server_name, sizeof server_name) < 0) server_name[0] = '\0';
                server_name[server_name_max] = '\0';
                break;
            case 'l':
                // Each -l raises the level by one, so "-l -l" gives 2. A level above 0 makes
                // setup_connection log every connection.
                ++logging_level;
                break;
            case 'L':
                transfer_log_path = optarg;
                break;
            case 'm':
                // A later -m overrides an earlier one. An invalid one is only warned about.
                parse_session_limit(optarg, listener_limits.max_sessions);
                break;
            case 'M':
                parse_session_limit(optarg, listener_limits.max_sessions_per_address);
                break;
            case 'n':
                numeric_hosts = true;
                break;
            case 'P':
                // A rejected -P stores 0 over any earlier good value. For example, "-P 2000 -P x"
                // ends at 0.
                data_port_option = parse_data_port(optarg);
                break;
            case 'q':
                // Of -q and -Q, the last one given wins. The same holds for -u/-U and -w/-W.
                use_pid_file = true;
                break;
            case 'Q':
                use_pid_file = false;
                break;
            case 'r':
                drop_privileges = 1;
                break;
            // -s is accepted and does nothing.
            case 's':
                break;
            case 't':
            case 'T':
                // -t and -T still take an argument, per the option string, but the argument is
                // dropped.
                log_message(LOG_WARNING, "-%c has been deprecated in favour of wharfd.conf",
                            option);
                break;
            case 'u':
                log_utmp = true;
                break;
            case 'U':
                log_utmp = false;
                break;
            case 'w':
                log_wtmp = true;
                break;
            case 'W':
                log_wtmp = false;
                break;
            case 'V':
                // An empty value or "-" clears the version, so greet sends the 220 line without
                // it.
                if (optarg[0] == '\0' || std::strcmp(optarg, "-") == 0)
                    version_string = nullptr;
                else
                    version_string = strdup_or_die(optarg);
                break;
            case 'X':
                transfer_log_to_syslog = true;
                break;
            case ':':
                // A missing argument to -a or -C ends the process with status 1. For any other
                // option, the option is logged and skipped, still under the "unknown flag"
                // wording.
                if (optopt == 'a' || optopt == 'C') end_session(1);
                log_message(LOG_WARNING, "unknown flag -%c ignored", optopt);
                break;
            default:
                // getopt returns '?' for a letter not in option_string and leaves that letter in
                // optopt.
                log_message(LOG_WARNING, "unknown flag -%c ignored", optopt);
                break;
        }
    }
}
