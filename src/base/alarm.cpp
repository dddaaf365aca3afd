// The one timer of a session and the routing of SIGALRM and SIGPIPE.
#include "base/alarm.h"

#include <unistd.h>

#include <climits>
#include <csignal>

#include "base/fatal.h"

namespace {

void (*idle_timeout_handler)(int) = SIG_DFL;

}  // namespace

void install_signal_handler(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void arm_alarm(long long seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds > UINT_MAX) seconds = UINT_MAX;
    alarm(static_cast<unsigned>(seconds));
}

void set_idle_timeout_handler(void (*handler)(int)) {
    idle_timeout_handler = handler;
    install_signal_handler(SIGALRM, handler);
}

void alarm_means_lost_connection(bool on) {
    install_signal_handler(SIGALRM, on ? on_lost_connection : idle_timeout_handler);
}

void set_data_connection_open(bool open) {
    install_signal_handler(SIGPIPE, open ? SIG_IGN : on_lost_connection);
}
