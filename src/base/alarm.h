// The one timer of a session, and where SIGALRM and SIGPIPE go while a data
// connection is open or an upload runs.
#pragma once

// Install `handler` for `signal_number`, with every signal held while it runs and
// interrupted calls restarted.
void install_signal_handler(int signal_number, void (*handler)(int));

// Arm the idle/data alarm (0 disarms).
void arm_alarm(long long seconds);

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
