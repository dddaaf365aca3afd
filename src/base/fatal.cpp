// The ways a session ends, and the ends that signals ask for.
#include "base/fatal.h"

#include <syslog.h>
#include <unistd.h>

#include <csignal>

#include "base/alarm.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"

namespace {

void (*session_end_step)() = nullptr;
void (*idle_timeout_step)() = nullptr;

// Written only by the handlers (each runs with every signal held, so one handler
// never interrupts another): the number first, then the kind, which is what the
// ordinary code reads first.
volatile std::sig_atomic_t signalled_end = no_signalled_end;
volatile std::sig_atomic_t signalled_number = 0;

// Set when the recorded end is being carried out: its own reply and log line pass
// the checks instead of starting the end again.
bool carrying_out = false;

}  // namespace

void set_session_end_step(void (*step)()) { session_end_step = step; }

void set_idle_timeout_end(void (*end)()) { idle_timeout_step = end; }

void fatal_error(const char* message) {
    send_reply(451, "Error in server: %s", message);
    send_reply(221, "Closing connection due to server error.");
    end_session(0);
}

void end_session(int status) {
    // Nothing may interrupt the last steps now: the logout record's lock on utmp
    // and its writes would fail with EINTR. The session's alarm is disarmed; SIGALRM
    // itself stays open, because the C library bounds its wait for the utmp lock
    // with an alarm and a handler of its own.
    hold_ending_signals(nullptr);
    alarm(0);
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
    control_channel.transfer_in_progress = 0;
    if (session_end_step != nullptr) session_end_step();
    if (connection.transfer_log_fd != -1) close(connection.transfer_log_fd);
    // Every reply has been flushed already; buffered output of other streams
    // (a data stream half-written when a signal came) must not reach anyone.
    _exit(status);
}

void record_signalled_end(SignalledEnd kind, int signal_number) {
    if (signalled_end == no_signalled_end) {
        signalled_number = signal_number;
        signalled_end = kind;
    }
    alarm(1);
}

bool session_end_signalled() { return signalled_end != no_signalled_end; }

void end_session_if_signalled() {
    if (signalled_end == no_signalled_end || carrying_out) return;
    carrying_out = true;
    switch (signalled_end) {
        case fatal_signal_end:
            if (debug_logging) log_message(LOG_DEBUG, "got signal %d", int{signalled_number});
            break;
        case lost_connection_end:
            if (debug_logging) log_message(LOG_DEBUG, "lost connection");
            break;
        default:
            if (idle_timeout_step != nullptr) idle_timeout_step();
            break;
    }
    end_session(1);
}

void on_lost_connection(int signal_number) {
    record_signalled_end(lost_connection_end, signal_number);
}
