// The command loop.
#include "server/control.h"

#include "base/alarm.h"
#include "base/command_reader.h"
#include "base/reply.h"
#include "base/session.h"
#include "command/grammar.h"
#include "config/class_settings.h"

void command_loop() {
    for (;;) {
        // The alarm runs only while waiting for a line, so the class timeout measures idle time
        // between commands, not the time taken to execute one.
        arm_alarm(curclass.timeout);
        LineRead result =
            read_command_line(control_channel.command_line, command_read_size, control_in);
        arm_alarm(0);
        // An overlong line gets 500 and is not parsed.
        if (result == line_too_long) {
            send_reply(500, "Command too long.");
            continue;
        }
        if (result == input_ended) end_at_end_of_input();
        parse_command();
    }
}
