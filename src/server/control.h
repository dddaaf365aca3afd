// The command loop and the session's signal handlers.
#pragma once

// Read, parse and execute commands for ever.
[[noreturn]] void command_loop();

// The client let `curclass.timeout` pass: log it (with -l) and end the session with
// status 1, without writing to the client.
[[noreturn]] void end_timed_out_session();

// Give the lower layers what they call at the end of a session and when a client
// stops reading: the logout record, the class's idle time-out. Called at start-up,
// before anything is written to the client.
void register_session_ends();

// Signal handlers installed by the per-connection set-up. The two that end the
// session only record the end; it is carried out at the next check
// (end_session_if_signalled).
// SIGHUP, SIGINT, SIGQUIT, SIGTERM: log the signal with -d and end the session
// with status 1, without a reply.
void on_fatal_signal(int signal_number);
// SIGALRM outside uploads: the client was idle for the class's timeout. Reply 421
// unless a reply is being written at that moment (the client is not reading it),
// then end_timed_out_session.
void on_idle_timeout(int signal_number);
// SIGURG: only marks urgent_pending; the copy loops act on it.
void on_urgent_data(int signal_number);
