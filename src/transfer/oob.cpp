// Urgent ABOR and STAT during transfers.
#include "transfer/oob.h"

#include <strings.h>

#include "base/command_reader.h"
#include "base/fatal.h"
#include "base/plural.h"
#include "base/reply.h"
#include "base/session.h"
#include "tls/control_tls.h"
#include "transfer/data_channel.h"

int handle_oob_command() {
    if (control_channel.urgent_pending == 0) return 0;
    control_channel.urgent_pending = 0;
    if (control_channel.transfer_in_progress == 0) return 0;  // the command loop reads it as usual
    LineRead result =
        read_command_line(control_channel.pending_line, command_read_size, control_in);
    if (result == line_too_long) {
        control_channel.pending_line[0] = '\0';  // what is left of an over-long line is dropped
        return 0;
    }
    if (result == input_ended) end_at_end_of_input();
    if (strcasecmp(control_channel.pending_line, "ABOR\r\n") == 0) {
        control_channel.pending_line[0] = '\0';
        send_reply(426, "Transfer aborted. Data connection closed.");
        send_reply(226, "Abort successful");
        control_channel.transfer_in_progress = 0;
        return 1;
    }
    if (strcasecmp(control_channel.pending_line, "STAT\r\n") == 0) {
        control_channel.pending_line[0] = '\0';
        long long done = data_channel.transfer_bytes_done;
        if (data_channel.transfer_size_expected == -1)
            send_reply(213, "Status: %lld byte%s transferred", done, plural(done));
        else
            send_reply(213, "Status: %lld of %lld byte%s transferred", done,
                       data_channel.transfer_size_expected, plural(done));
    }
    return 0;
}

bool control_command_waiting() {
    return control_runs_tls() && control_channel.pending_line[0] == '\0' &&
           (control_input_buffered() || control_tls_has_input());
}

bool aborted_out_of_band() {
    // The copy loops' one poll between steps is also where an end that a signal
    // asked for is carried out.
    end_session_if_signalled();
    // Urgent data cannot travel inside TLS: there a client sends ABOR and STAT in
    // the stream, and any line that arrived during the copy is taken as urgent.
    // One line is taken at a time; what follows waits in the stream until the
    // command loop reads the line taken before it.
    if (control_runs_tls()) control_channel.urgent_pending = control_command_waiting() ? 1 : 0;
    return control_channel.urgent_pending != 0 && handle_oob_command() == 1;
}
