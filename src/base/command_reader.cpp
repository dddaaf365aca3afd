// Reading command lines from the control connection: Telnet option requests are
// refused, over-long lines dropped, every byte counted.
#include "base/command_reader.h"

#include <syslog.h>

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "base/counters.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"

namespace {

constexpr int telnet_iac = 255;
constexpr int telnet_will = 251;
constexpr int telnet_wont = 252;
constexpr int telnet_do = 253;
constexpr int telnet_dont = 254;

int read_counted_byte(FILE* stream) {
    int c = EOF;
    for (;;) {
        // A signal that asked the session to end before this read is carried out
        // now; one that comes during the read interrupts it (EINTR), and the C
        // library reports that as an error, not as the end of the input.
        end_session_if_signalled();
        errno = 0;
        c = std::getc(stream);
        if (c != EOF || !std::ferror(stream) || errno != EINTR) break;
        std::clearerr(stream);
    }
    if (c != EOF) {
        ++transfer_counters.traffic_bytes_received;
        ++transfer_counters.traffic_bytes_total;
    }
    return c;
}

// Refuse a Telnet option: IAC WILL/WONT gets DONT, IAC DO/DONT gets WONT. The
// three bytes go out raw: an option byte may be 10 or 13, which the reply writers
// would take for text.
void refuse_option(int answer, int option) {
    const char answer_bytes[] = {static_cast<char>(telnet_iac), static_cast<char>(answer),
                                 static_cast<char>(option)};
    std::size_t written = std::fwrite(answer_bytes, 1, sizeof answer_bytes, control_out);
    count_bytes_sent(static_cast<long long>(written));
    std::fflush(control_out);
}

void log_command_line(const char* line) {
    if (!debug_logging) return;
    // Only an anonymous guest's "password" (an e-mail address) is shown: a real
    // account in a class of type GUEST gives its real password.
    bool hidden = (strncasecmp(line, "PASS ", 5) == 0 && !login_state.password_is_identification) ||
                  strncasecmp(line, "ACCT ", 5) == 0;
    if (hidden) {
        log_message(LOG_DEBUG, "command: %.4s ???", line);
        return;
    }
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n'))
        --length;
    log_message(LOG_DEBUG, "command: %.*s", static_cast<int>(length), line);
}

// Drop the rest of an over-long line, up to and including its line feed.
void drop_rest_of_line(FILE* stream) {
    for (int c = read_counted_byte(stream); c != EOF && c != '\n'; c = read_counted_byte(stream)) {
    }
}

}  // namespace

LineRead read_command_line(char* buffer, int size, FILE* stream) {
    int stored = 0;
    const int room = size - 1;
    if (control_channel.pending_line[0] != '\0') {
        while (stored < room && control_channel.pending_line[stored] != '\0') {
            buffer[stored] = control_channel.pending_line[stored];
            ++stored;
            if (buffer[stored - 1] == '\n') break;
        }
        control_channel.pending_line[0] = '\0';
        if (stored > 0 && buffer[stored - 1] == '\n') {
            buffer[stored] = '\0';
            if (debug_logging) log_message(LOG_DEBUG, "command: %s", buffer);
            return line_read;
        }
    }
    for (;;) {
        int c = read_counted_byte(stream);
        if (c == EOF) {
            if (stored == 0) return input_ended;
            break;
        }
        if (c == telnet_iac) {
            int command = read_counted_byte(stream);
            if (command == EOF) {
                c = telnet_iac;  // a lone IAC before the end is kept as a byte
            } else if (command == telnet_will || command == telnet_wont || command == telnet_do ||
                       command == telnet_dont) {
                int option = read_counted_byte(stream);
                if (option == EOF) continue;
                bool offered = command == telnet_will || command == telnet_wont;
                refuse_option(offered ? telnet_dont : telnet_wont, option);
                continue;
            } else if (command != telnet_iac) {
                continue;  // other Telnet commands carry nothing for us
            }
        }
        if (stored >= room) {
            if (debug_logging) log_message(LOG_DEBUG, "command too long, last char: %d", c);
            if (c != '\n') drop_rest_of_line(stream);
            return line_too_long;
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[stored] = '\0';
    log_command_line(buffer);
    return line_read;
}

void end_at_end_of_input() {
    send_reply(221, "You could at least say goodbye.");
    end_session(0);
}
