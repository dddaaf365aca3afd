// The TLS commands of RFC 4217: AUTH TLS, PBSZ, PROT and CCC.
#include "command/tls_commands.h"

#include <syslog.h>

#include <strings.h>

#include "base/control_output.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "tls/control_tls.h"
#include "tls/tls_session.h"

namespace {

bool is_tls_mechanism(const char* name) {
    return strcasecmp(name, "TLS") == 0 || strcasecmp(name, "TLS-C") == 0 ||
           strcasecmp(name, "SSL") == 0;
}

void cmd_auth(const char* mechanism) {
    if (control_runs_tls()) {
        send_reply(503, "TLS is already active.");
        return;
    }
    if (!is_tls_mechanism(mechanism)) {
        send_reply(504, "Unknown AUTH mechanism.");
        return;
    }
    send_reply(234, "Proceed with TLS negotiation.");
    // A client must wait for the 234 before its handshake. Bytes it sent after
    // the AUTH line are already in the plain input stream, where TLS cannot have
    // them; such a client is not speaking the protocol.
    if (control_input_buffered()) {
        log_message(LOG_NOTICE, "%s sent data after AUTH TLS before its handshake",
                    connection.client_name);
        end_session(1);
    }
    char error[256] = "";
    if (!start_control_tls(fileno(control_in), curclass.timeout, error, sizeof error)) {
        log_message(LOG_NOTICE, "TLS handshake on the control connection from %s failed: %s",
                    connection.client_name, error);
        end_session(1);
    }
    FILE* input = open_control_tls_input();
    if (input == nullptr) {
        log_message(LOG_ERR, "cannot make the TLS control input stream");
        end_session(1);
    }
    set_control_writer(write_control_tls);
    replace_control_input(input);
    tls_session.buffer_size_set = false;
    tls_session.protect_data = false;
    if (debug_logging) log_message(LOG_DEBUG, "control connection runs TLS");
}

void cmd_prot(const char* level) {
    if (!tls_session.buffer_size_set) {
        send_reply(503, "Please set protection buffer size with PBSZ.");
    } else if (strcasecmp(level, "P") == 0 || strcasecmp(level, "C") == 0) {
        tls_session.protect_data = strcasecmp(level, "P") == 0;
        send_reply(200, "Protection level set to %s.",
                   tls_session.protect_data ? "Private" : "Clear");
    } else if (strcasecmp(level, "S") == 0 || strcasecmp(level, "E") == 0) {
        send_reply(536, "Protection level not supported.");
    } else {
        send_reply(504, "Unknown protection level.");
    }
}

}  // namespace

bool answer_tls_command(Token command, const char* argument) {
    bool on = control_runs_tls();
    switch (command) {
        case AUTH:
            if (!on && !tls_offered()) return false;
            cmd_auth(argument);
            return true;
        case PBSZ:
            if (!on) return false;
            // TLS has no buffer size to agree on: RFC 4217 answers every PBSZ with 0.
            tls_session.buffer_size_set = true;
            send_reply(200, "PBSZ=0");
            return true;
        case PROT:
            if (!on) return false;
            cmd_prot(argument);
            return true;
        case CCC:
            if (!on) return false;
            send_reply(534, "CCC refused: the control connection stays encrypted.");
            return true;
        default:
            return false;
    }
}
