// The ways a session ends.
#include "base/fatal.h"

#include <syslog.h>
#include <unistd.h>

#include "base/log.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"

namespace {

void (*session_end_step)() = nullptr;

}  // namespace

void set_session_end_step(void (*step)()) { session_end_step = step; }

void fatal_error(const char* message) {
    send_reply(451, "Error in server: %s", message);
    send_reply(221, "Closing connection due to server error.");
    end_session(0);
}

void end_session(int status) {
    control_channel.transfer_in_progress = 0;
    if (session_end_step != nullptr) session_end_step();
    if (connection.transfer_log_fd != -1) close(connection.transfer_log_fd);
    // Every reply has been flushed already; buffered output of other streams
    // (a data stream half-written when a signal came) must not reach anyone.
    _exit(status);
}

void on_lost_connection(int) {
    if (debug_logging) log_message(LOG_DEBUG, "lost connection");
    end_session(1);
}
