// The command loop.
#include "server/control.h"

#include "base/alarm.h"
#include "base/command_reader.h"
#include "base/fatal.h"
#include "base/reply.h"
#include "base/session.h"
#include "command/grammar.h"
#include "config/class_settings.h"

void command_loop() {
    for (;;) {
        arm_alarm(curclass.timeout);
        int result = read_command_line(control_channel.command_line, command_read_size, control_in);
        arm_alarm(0);
        if (result == -2) {
            send_reply(500, "Command too long.");
            continue;
        }
        if (result == -1) {
            send_reply(221, "You could at least say goodbye.");
            end_session(0);
        }
        parse_command();
    }
}
