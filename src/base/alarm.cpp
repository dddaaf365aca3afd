// The one timer of a session and the routing of SIGALRM and SIGPIPE.
#include "base/alarm.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "base/fatal.h"

namespace {

void (*idle_timeout_handler)(int) = SIG_DFL;

// What arm_alarm was last asked, and in which second of the coarse monotonic
// clock (read without a system call).
struct ArmedAlarm {
    long long seconds = -1;
    time_t at = 0;
};
ArmedAlarm last_armed;

time_t coarse_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    static constexpr int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM};
    for (int signal_number : ending)
        sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void install_signal_handler(int signal_number, void (*handler)(int)) {
    install(signal_number, handler, SA_RESTART);
}

void install_ending_handler(int signal_number, void (*handler)(int)) {
    install(signal_number, handler, 0);
}

void hold_ending_signals(sigset_t* previous) {
    sigset_t set = ending_signals();
    sigprocmask(SIG_BLOCK, &set, previous);
}

void release_ending_signals(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void arm_alarm(long long seconds) {
    last_armed.seconds = seconds;
    last_armed.at = coarse_seconds();
    // The reminder of a recorded end must not be pushed back or disarmed.
    if (session_end_signalled()) return;
    if (seconds < 0) seconds = 0;
    if (seconds > UINT_MAX) seconds = UINT_MAX;
    alarm(static_cast<unsigned>(seconds));
    // A signal between the check and the call had its reminder replaced.
    if (session_end_signalled()) alarm(1);
}

void keep_alarm_armed(long long seconds) {
    if (last_armed.seconds == seconds && coarse_seconds() == last_armed.at) return;
    arm_alarm(seconds);
}

void set_idle_timeout_handler(void (*handler)(int)) {
    idle_timeout_handler = handler;
    install_ending_handler(SIGALRM, handler);
}

void alarm_means_lost_connection(bool on) {
    install_ending_handler(SIGALRM, on ? on_lost_connection : idle_timeout_handler);
}

void set_data_connection_open(bool open) {
    install_ending_handler(SIGPIPE, open ? SIG_IGN : on_lost_connection);
}

namespace {

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

long long deadline_after(long long seconds) {
    if (seconds <= 0) return -1;
    return monotonic_ms() + std::min<long long>(seconds, LLONG_MAX / 2000) * 1000;
}

bool time_left(long long deadline, int& wait_ms) {
    wait_ms = -1;
    if (deadline == -1) return true;
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    return true;
}
