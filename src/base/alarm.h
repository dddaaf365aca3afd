// The one timer of a session, and where SIGALRM and SIGPIPE go while a data
// connection is open or an upload runs.
#pragma once

#include <csignal>

// Install `handler` for `signal_number`, with every signal held while it runs and
// interrupted calls restarted. For signals that only mark something (SIGURG).
void install_signal_handler(int signal_number, void (*handler)(int));

// Install `handler` for a signal that ends the session: every signal held while it
// runs, and interrupted calls not restarted, so a wait returns (EINTR) to code that
// checks for the recorded end (base/fatal.h).
void install_ending_handler(int signal_number, void (*handler)(int));

// Hold the signals that end the session (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGPIPE, SIGALRM) until release_ending_signals; `previous` (may be null)
// receives the mask to give back. For steps that must not see EINTR.
void hold_ending_signals(sigset_t* previous);
void release_ending_signals(const sigset_t& previous);

// Arm the idle/data alarm (0 disarms). Once a signal asked the session to end, the
// alarm stays the short reminder (base/fatal.h) whatever is asked.
void arm_alarm(long long seconds);

// arm_alarm(seconds) for loops that would re-arm after every small step (a line
// of a listing): the alarm is armed again only when it was armed otherwise or
// more than a second ago, so it still goes off no sooner than `seconds` - 1
// after the last step, without a system call per step.
void keep_alarm_armed(long long seconds);

// Deadlines for waits that poll rather than take the alarm (writes to a client
// that does not read, handshakes): the moment `seconds` from now on the monotonic
// clock, in milliseconds, -1 (no limit) for 0 or less.
long long deadline_after(long long seconds);
// The time left until `deadline` in `wait_ms`, as poll takes it (-1 for no
// limit); false once the deadline has passed.
bool time_left(long long deadline, int& wait_ms);

// The handler SIGALRM has outside uploads: the idle timeout (server). Installed
// now and by alarm_means_lost_connection(false).
void set_idle_timeout_handler(void (*handler)(int));

// During an upload an alarm means the client is gone (on_lost_connection); `on`
// false gives SIGALRM back to the idle-timeout handler.
void alarm_means_lost_connection(bool on);

// While a data connection is open a broken pipe is the data connection's: writes
// fail with EPIPE and the transfer answers 426, instead of SIGPIPE ending the
// session as a lost control connection. `open` true ignores SIGPIPE, false
// restores the lost-connection handler.
void set_data_connection_open(bool open);
