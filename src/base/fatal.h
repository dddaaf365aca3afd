// The ways a session ends: a fatal error, or an end of any kind. What the layers
// above must do at the end (the logout record) is registered at start-up.
//
// A signal that ends the session (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, the
// alarm) is only recorded by its handler. The session ends from ordinary code, at
// the next check: the command reader, the reply writer, the log writer and every
// copy loop check, and the handlers are installed without SA_RESTART, so a wait
// the signal interrupts returns to such a check. Ending from the handler itself
// could stop inside malloc, stdio, syslog or the utmp functions of the code it
// interrupted, and hang there for ever.
#pragma once

// Reply 451 with `message`, then 221, and end the session with status 0.
[[noreturn]] void fatal_error(const char* message);

// Run the registered end-of-session step, close the transfer log and exit at once
// with `status`.
[[noreturn]] void end_session(int status);

// The step end_session runs first (the logout record); null for none.
void set_session_end_step(void (*step)());

// How a signal asked the session to end.
enum SignalledEnd : int {
    no_signalled_end = 0,
    fatal_signal_end = 1,     // SIGHUP, SIGINT, SIGQUIT, SIGTERM: no reply, status 1
    lost_connection_end = 2,  // SIGPIPE, or the alarm during an upload: no reply, status 1
    idle_timeout_end = 3,     // the alarm otherwise: the idle time-out's 421, status 1
};

// For signal handlers (async-signal-safe): record that the session must end as
// `kind` says (`signal_number` for the log line of a fatal signal). The first end
// recorded is the one carried out. Arms a reminder alarm of one second, so a wait
// entered just after a check, which the signal therefore did not interrupt, is
// interrupted by the reminder.
void record_signalled_end(SignalledEnd kind, int signal_number);

// True once a signal asked the session to end (async-signal-safe).
bool session_end_signalled();

// When a signal asked the session to end: end it now, from ordinary code, as the
// signal asks (log line with -d, the idle time-out's reply and log line, the
// status), and never return. Otherwise return at once. Called at every point where
// the session may wait or answer.
void end_session_if_signalled();

// What the idle time-out does when carried out (server: the 421 unless a reply is
// being written, the log line with -l, end_session(1)). end_session(1) if null.
void set_idle_timeout_end(void (*end)());

// The SIGPIPE handler, and the alarm's during uploads: the client is gone.
void on_lost_connection(int signal_number);
