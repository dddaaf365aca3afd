// The ways a session ends: a fatal error, or an end of any kind. What the layers
// above must do at the end (the logout record) is registered at start-up.
#pragma once

// Reply 451 with `message`, then 221, and end the session with status 0.
[[noreturn]] void fatal_error(const char* message);

// Run the registered end-of-session step, close the transfer log and exit at once
// with `status`.
[[noreturn]] void end_session(int status);

// The step end_session runs first (the logout record); null for none.
void set_session_end_step(void (*step)());

// The SIGPIPE handler, and the alarm's during uploads: the client is gone.
void on_lost_connection(int signal_number);
