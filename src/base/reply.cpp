// The one writer of the control connection.
#include "base/reply.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/control_output.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/settings.h"

FILE* control_in = nullptr;
FILE* control_out = nullptr;

namespace {

// The bounded stream made for the descriptor attached last, if one could be made.
FILE* bounded_out = nullptr;

constexpr char reply_line_end[] = "\r\n";
constexpr std::size_t reply_line_end_length = 2;

bool ends_with_line_end(const char* text, std::size_t length) {
    return length >= reply_line_end_length &&
           std::memcmp(text + length - reply_line_end_length, reply_line_end,
                       reply_line_end_length) == 0;
}

// Write raw bytes on the control connection and count them.
void write_counted(const char* bytes, std::size_t length) {
    std::size_t written = std::fwrite(bytes, 1, length, control_out);
    if (written > 0) count_bytes_sent(static_cast<long long>(written));
}

// The text of the reply line being written, for the -d log. Lines written in
// pieces (message files, HELP's columns, FEAT, the status report, a relayed
// listing) are logged like send_reply's, once the line ends. Kept only with -d;
// what does not fit is left out of the log, as log_message would cut it anyway.
struct LoggedLine {
    char text[reply_buffer_size] = "";
    std::size_t length = 0;
};
LoggedLine logged_line;

void note_reply_text(const char* text, std::size_t length) {
    if (!debug_logging) return;
    std::size_t room = sizeof logged_line.text - 1 - logged_line.length;
    std::size_t taken = length < room ? length : room;
    // A NUL would end the logged text early; log_message shows other control
    // characters as '?' too.
    for (std::size_t i = 0; i < taken; ++i)
        logged_line.text[logged_line.length++] = text[i] != '\0' ? text[i] : '?';
    logged_line.text[logged_line.length] = '\0';
}

}  // namespace

void attach_control_channel(FILE* in, FILE* out) {
    control_in = in;
    if (bounded_out != nullptr) discard_control_output(bounded_out);
    bounded_out = open_control_output(fileno(out));
    control_out = bounded_out != nullptr ? bounded_out : out;
}

void replace_control_input(FILE* in) { control_in = in; }

bool control_input_buffered() {
    // glibc's stream keeps its read-ahead between these two pointers.
    return control_in != nullptr && control_in->_IO_read_ptr < control_in->_IO_read_end;
}

void detach_control_channel() {
    if (bounded_out != nullptr) discard_control_output(bounded_out);
    bounded_out = nullptr;
    control_in = nullptr;
    control_out = nullptr;
}

void count_bytes_sent(long long bytes) {
    transfer_counters.traffic_bytes_sent += bytes;
    transfer_counters.traffic_bytes_total += bytes;
}

void end_reply_line() {
    write_counted(reply_line_end, reply_line_end_length);
    if (!debug_logging) return;
    log_message(LOG_DEBUG, "<--- %s", logged_line.text);
    logged_line = LoggedLine{};
}

void write_reply_text(const char* text, std::size_t length) {
    note_reply_text(text, length);
    // A CR followed by NUL is a bare carriage return for the Telnet line rules
    // clients follow; a LF becomes NUL, which no name can hold otherwise. Either
    // way the client's line ends only where the server ends it.
    static constexpr char cr_nul[] = {'\r', '\0'};
    static constexpr char nul[] = {'\0'};
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        write_counted(text + start, i - start);
        if (text[i] == '\r')
            write_counted(cr_nul, sizeof cr_nul);
        else
            write_counted(nul, sizeof nul);
        start = i + 1;
    }
    write_counted(text + start, length - start);
}

void counted_printf(FILE* stream, const char* format, ...) {
    end_session_if_signalled();
    va_list arguments;
    va_start(arguments, format);
    if (stream != control_out) {
        int written = std::vfprintf(stream, format, arguments);
        va_end(arguments);
        if (written > 0) count_bytes_sent(written);
        return;
    }
    char small[reply_buffer_size];
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    char* text = small;
    if (length >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
        if (text == nullptr) {
            va_end(again);
            fatal_error("Local resource failure: malloc");
        }
        std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
    }
    va_end(again);
    if (length > 0) {
        auto size = static_cast<std::size_t>(length);
        // Only a line end the format itself writes ends the line; one that came in
        // through an argument (a file name) is text.
        bool own_end =
            ends_with_line_end(format, std::strlen(format)) && ends_with_line_end(text, size);
        std::size_t body = own_end ? size - reply_line_end_length : size;
        write_reply_text(text, body);
        if (own_end) end_reply_line();
    }
    if (text != small) std::free(text);
}

void send_reply(int code, const char* format, ...) {
    // A signal that asked the session to end is carried out before the next reply:
    // the reply of a step the signal interrupted (a wait that failed with EINTR)
    // must not reach the client.
    end_session_if_signalled();
    char line[reply_buffer_size];
    int prefix = 0;
    if (code > 0)
        prefix = std::snprintf(line, sizeof line, "%d ", code);
    else if (code < 0)
        prefix = std::snprintf(line, sizeof line, "%d-", -code);
    else
        prefix = std::snprintf(line, sizeof line, "    ");
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix), format,
                   arguments);
    va_end(arguments);
    write_reply_text(line, std::strlen(line));
    end_reply_line();
    // A signal that came while the line was logged is carried out here, between
    // whole lines: the idle time-out's 421 then follows this reply.
    end_session_if_signalled();
    std::fflush(control_out);
}

void reply_with_errno(int code, const char* text) {
    int saved = errno;
    send_reply(code, "%s: %s.", text, std::strerror(saved));
    errno = saved;
}
