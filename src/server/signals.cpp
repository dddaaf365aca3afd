// The session's signal handlers. Each only records what the signal asks for: the
// urgent mark that the transfer loops poll, or the end of the session, which
// ordinary code carries out at its next check (base/fatal.h). A handler that
// replied, logged or wrote the logout record itself could interrupt the same
// stdio stream, syslog, malloc or utmp call in the session and hang in it.
#include "server/signals.h"

#include <syslog.h>

#include <csignal>

#include "base/alarm.h"
#include "base/control_output.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "login/login_records.h"
#include "server/control.h"
#include "tls/control_tls.h"

void on_fatal_signal(int signal_number) { record_signalled_end(fatal_signal_end, signal_number); }

void end_timed_out_session() {
    if (logging_level > 0) {
        log_message(
            LOG_INFO, "User %s timed out after %lld seconds",
            login_state.user_account != nullptr ? login_state.user_account->pw_name : "unknown",
            curclass.timeout);
    }
    end_session(1);
}

void on_idle_timeout(int signal_number) { record_signalled_end(idle_timeout_end, signal_number); }

namespace {

// The idle time-out, carried out from ordinary code.
void end_idle_session() {
    // The time-out may be taken while a reply is being written to a client that
    // does not read it: the 421 would re-enter that write and wait again.
    // Otherwise it is sent with what room the socket has, never waiting: the
    // session ends anyway.
    if (!control_write_in_progress()) {
        control_output_never_wait();
        send_reply(421, "Timeout (%lld seconds): closing control connection.", curclass.timeout);
    }
    end_timed_out_session();
}

}  // namespace

void on_urgent_data(int) { control_channel.urgent_pending = 1; }

void install_signal_handlers() {
    install_signal_handler(SIGCHLD, SIG_DFL);
    install_ending_handler(SIGHUP, on_fatal_signal);
    install_ending_handler(SIGINT, on_fatal_signal);
    install_ending_handler(SIGQUIT, on_fatal_signal);
    install_ending_handler(SIGTERM, on_fatal_signal);
    install_ending_handler(SIGPIPE, on_lost_connection);
    set_idle_timeout_end(end_idle_session);
    set_idle_timeout_handler(on_idle_timeout);
    install_signal_handler(SIGURG, on_urgent_data);
}

namespace {

// The last steps of every session: the logout record, then the control
// connection's close_notify, so a TLS client sees the session end cleanly.
void finish_session() {
    if (login_state.login_complete && (log_wtmp || log_utmp)) write_logout_record();
    end_control_tls();
}

long long class_idle_timeout() { return curclass.timeout; }

}  // namespace

void register_session_ends() {
    set_session_end_step(finish_session);
    set_control_output_limits(class_idle_timeout, end_timed_out_session);
}
