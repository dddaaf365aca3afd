// The commands the grammar carries out itself.
#include "command/builtin.h"

#include <sys/stat.h>
#include <syslog.h>

#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/plural.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"
#include "command/command_state.h"
#include "command/grammar.h"
#include "command/tables.h"
#include "command/tls_commands.h"
#include "config/class_settings.h"
#include "config/size_number.h"
#include "files/mlst.h"
#include "transfer/parameters.h"

namespace {

// Both a null pointer and an empty string leave the version out of the SYST reply.
bool has_version() { return version_string != nullptr && version_string[0] != '\0'; }

// Upper bound for both SITE CHMOD modes and SITE UMASK masks; the grammar's octal_value gives -1
// for a digit 8 or 9, which is why callers test -1 separately.
constexpr int max_file_mode = 0777;
constexpr long long min_idle_seconds = 30;
// Size of the message buffer parse_size_number fills; an empty first byte there means the rate
// parsed.
constexpr std::size_t rate_error_size = 100;

struct SecurityRefusal {
    Token command;
    int code;
    const char* text;
};

// Searched front to back by cmd_security once answer_tls_command has declined a command; the first
// row with a matching command supplies code and text.
constexpr SecurityRefusal security_refusals[] = {
    {.command = AUTH, .code = 502, .text = "RFC 2228 authentication not implemented."},
    {.command = MIC, .code = 502, .text = "RFC 2228 authentication not implemented."},
    {.command = CONF, .code = 502, .text = "RFC 2228 authentication not implemented."},
    {.command = ENC, .code = 502, .text = "RFC 2228 authentication not implemented."},
    {.command = ADAT, .code = 503, .text = "Please set authentication state with AUTH."},
    {.command = PBSZ, .code = 503, .text = "Please set authentication state with AUTH."},
    {.command = PROT, .code = 503, .text = "Please set protection buffer size with PBSZ."},
    {.command = CCC, .code = 533, .text = "No protection enabled."},
};

}  // namespace

void cmd_type(const TypeRequest& request) {
    switch (request.type) {
        case TYPE_A:
            if (request.form != FORM_N) {
                send_reply(504, "Form must be N.");
                return;
            }
            transfer_parameters.transfer_type = TYPE_A;
            transfer_parameters.transfer_form = FORM_N;
            send_reply(200, "Type set to A.");
            return;
        case TYPE_E:
            send_reply(504, "Type E not implemented.");
            return;
        case TYPE_I:
            transfer_parameters.transfer_type = TYPE_I;
            send_reply(200, "Type set to I.");
            return;
        case TYPE_L:
            // "TYPE L" with no number keeps the TypeRequest default of 8, so it passes like "TYPE
            // L 8".
            if (request.byte_size != 8) {
                send_reply(504, "Byte size must be 8.");
                return;
            }
            transfer_parameters.transfer_type = TYPE_L;
            send_reply(200, "Type set to L (byte size 8).");
            return;
        default:
            send_reply(504, "Type E not implemented.");
            return;
    }
}

void cmd_stru(int structure_code) {
    if (structure_code == STRU_F)
        send_reply(200, "STRU F ok.");
    else
        send_reply(504, "Unimplemented STRU type.");
}

void cmd_mode(int mode_code) {
    if (mode_code == MODE_S)
        send_reply(200, "MODE S ok.");
    else
        send_reply(502, "Unimplemented MODE type.");
}

void cmd_allo() { send_reply(202, "ALLO command ignored."); }

// Dropping the RNFR path here means RNFR followed by REST cannot reach RNTO; the offset itself
// survives because form_rest returns Outcome::restart and parse_command skips forget_carry_over.
void cmd_rest(long long offset) {
    std::free(command_state.rename_from);
    command_state.rename_from = nullptr;
    transfer_parameters.restart_offset = offset;
    send_reply(350, "Restarting at %lld. Send STORE or RETRIEVE to initiate transfer.",
               transfer_parameters.restart_offset);
}

void cmd_abor() { send_reply(225, "ABOR command successful."); }

void cmd_noop() { send_reply(200, "NOOP command successful."); }

void cmd_syst() {
    if (has_version())
        send_reply(215, "UNIX Type: L%d Version: %s", 8, version_string);
    else
        send_reply(215, "UNIX Type: L%d", 8);
}

// Code -221 opens a multi-line reply with an empty first line, the two code-0 lines continue it
// and the final 221 closes it; without a login only the 221 line is sent.
void cmd_quit() {
    const TransferCounters& c = transfer_counters;
    if (login_state.login_complete) {
        send_reply(-221, "%s", "");
        send_reply(0, "Data traffic for this session was %lld byte%s in %lld file%s.",
                   c.data_bytes_total, plural(c.data_bytes_total), c.data_files_total,
                   plural(c.data_files_total));
        send_reply(0, "Total traffic for this session was %lld byte%s in %lld transfer%s.",
                   c.traffic_bytes_total, plural(c.traffic_bytes_total), c.transfers_total,
                   plural(c.transfers_total));
    }
    send_reply(221, "Thank you for using the FTP service on %s.", server_name);
    if (login_state.login_complete && logging_level > 0) {
        log_message(LOG_INFO, "Data traffic: %lld byte%s in %lld file%s", c.data_bytes_total,
                    plural(c.data_bytes_total), c.data_files_total, plural(c.data_files_total));
        log_message(LOG_INFO, "Total traffic: %lld byte%s in %lld transfer%s",
                    c.traffic_bytes_total, plural(c.traffic_bytes_total), c.transfers_total,
                    plural(c.transfers_total));
    }
    // Does not return, so nothing after the QUIT reply runs in this session.
    end_session(0);
}

void cmd_mdtm(const char* path) {
    struct stat st {};
    // stat rather than lstat, so a symbolic link to a regular file reports its target's time.
    if (stat(path, &st) < 0) {
        reply_with_errno(550, path);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        send_reply(550, "%s: not a plain file.", path);
        return;
    }
    struct tm utc {};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions in the reply.
    gmtime_r(&st.st_mtime, &utc);
    send_reply(213, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
               utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void cmd_site_chmod(int mode, const char* path) {
    // Permission is checked before the mode, so a client lacking modify permission gets 530 or 502
    // even for a bad mode.
    if (!check_modify_access(path, Permission::modify)) return;
    // Example: "SITE CHMOD 755" arrives as octal 0755 (493) and passes; "SITE CHMOD 1000" gives
    // 01000 (512), above 0777, and is refused.
    if (mode == -1 || mode > max_file_mode) {
        send_reply(501, "CHMOD: Mode value must be between 0 and 0777");
        return;
    }
    if (chmod(path, static_cast<mode_t>(mode)) < 0) {
        reply_with_errno(550, path);
        return;
    }
    send_reply(200, "CHMOD command successful.");
}

void cmd_site_umask(bool given, int mask) {
    if (!given) {
        // umask can only be read by setting it, so it is set to 0 and the old mask is put back at
        // once.
        mode_t current = umask(0);
        umask(current);
        send_reply(200, "Current UMASK is %03o", static_cast<unsigned>(current));
        return;
    }
    // The empty name skips the sanenames test in check_modify_access, so only the login and the
    // modify flag are checked.
    if (!check_modify_access("", Permission::modify)) return;
    if (mask == -1 || mask > max_file_mode) {
        send_reply(501, "Bad UMASK value");
        return;
    }
    mode_t previous = umask(static_cast<mode_t>(mask));
    send_reply(200, "UMASK set to %03o (was %03o)", static_cast<unsigned>(mask),
               static_cast<unsigned>(previous));
}

void cmd_site_idle(bool given, int seconds) {
    if (!given) {
        send_reply(200, "Current IDLE time limit is %lld seconds; max %lld", curclass.timeout,
                   curclass.maxtimeout);
        return;
    }
    // The lower bound is fixed at 30 even when the class maxtimeout is lower, in which case every
    // value is refused.
    if (seconds < min_idle_seconds || seconds > curclass.maxtimeout) {
        send_reply(501, "IDLE time limit must be between 30 and %lld seconds", curclass.maxtimeout);
        return;
    }
    curclass.timeout = seconds;
    // Re-arming now makes the new limit count from this command instead of the old one running out
    // first.
    arm_alarm(curclass.timeout);
    send_reply(200, "IDLE time limit set to %lld seconds", curclass.timeout);
}

void cmd_site_rate(bool get, const char* rate) {
    const char* name = get ? "RATEGET" : "RATEPUT";
    // A reference, so the assignment further down changes the class's rate for the rest of the
    // session.
    long long& current = get ? curclass.rateget : curclass.rateput;
    if (rate == nullptr) {
        send_reply(200, "Current %s is %lld bytes/sec", name, current);
        return;
    }
    long long maximum = get ? curclass.maxrateget : curclass.maxrateput;
    // A rate of 0 means no limit at all. Under a class maximum that would lift the
    // administrator's limit, so there the range starts at 1 and 0 is refused like
    // a rate above the maximum.
    long long lowest = maximum != 0 ? 1 : 0;
    // Without a class maximum any non-negative rate is allowed, 0 included.
    long long highest = maximum != 0 ? maximum : LLONG_MAX;
    char error[rate_error_size];
    long long value = parse_size_number(name, rate, lowest, highest, error, sizeof error);
    // The returned value is used only when parse_size_number left the message empty.
    if (error[0] != '\0') {
        send_reply(501, "%s", error);
        return;
    }
    current = value;
    send_reply(200, "%s set to %lld bytes/sec", name, current);
}

void cmd_security(Token command, const char* argument) {
    // The TLS handler answers first; only the commands it declines fall through to the fixed
    // refusals.
    if (answer_tls_command(command, argument)) return;
    for (const SecurityRefusal& refusal : security_refusals) {
        if (refusal.command == command) {
            send_reply(refusal.code, "%s", refusal.text);
            return;
        }
    }
}

void cmd_opts(const char* argument) {
    // A copy, because splitting writes a NUL into the text and `argument` is borrowed.
    char* name = strdup_or_die(argument);
    char* options = std::strchr(name, ' ');
    // "MLST type;size;" splits into name "MLST" and options "type;size;"; with no blank, options
    // stays null.
    if (options != nullptr) *options++ = '\0';
    CommandEntry* row = lookup_command(command_table, name);
    if (row == nullptr) {
        send_reply(502, "Unknown command '%s'.", name);
    } else if (row->flags == command_not_implemented) {
        send_reply(502, "%s command not implemented.", row->name);
    } else if ((row->flags & command_takes_options) == 0) {
        send_reply(501, "%s command does not support persistent options.", row->name);
    } else if (strcasecmp(row->name, "MLST") == 0) {
        opts_mlst(options);
    } else {
        // Missing or empty options leave the stored ones unchanged, so "OPTS RETR" just reports
        // them.
        if (options != nullptr && options[0] != '\0') {
            // The row owns its options, so the old copy is freed before the new one replaces it.
            std::free(row->options);
            row->options = strdup_or_die(options);
        }
        if (row->options != nullptr)
            send_reply(200, "Options for %s are '%s'.", row->name, row->options);
        else
            send_reply(200, "No options defined for %s.", row->name);
    }
    // Freed only after every reply, since the unknown-command reply prints `name`.
    std::free(name);
}
