// The one way to syslog.
#include "base/log.h"

#include <syslog.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "base/alarm.h"
#include "base/fatal.h"

namespace {
constexpr int log_buffer_size = 2048;
}

void log_message(int priority, const char* format, ...) {
    // Once a signal ended the session nothing more happens but its own end.
    end_session_if_signalled();
    char text[log_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    for (char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) *p = '?';
    }
    // A signal must not interrupt the send to the log socket: the C library would
    // take the EINTR for a broken connection and reconnect, which after a chroot
    // fails, and every later line (the one that says why the session ended
    // included) would be lost. It is taken as soon as the line is out.
    sigset_t previous;
    hold_ending_signals(&previous);
    syslog(priority, "%s", text);
    release_ending_signals(previous);
}
