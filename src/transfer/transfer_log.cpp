// The transfer log.
#include "transfer/transfer_log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/plural.h"
#include "base/session.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "transfer/parameters.h"

namespace {

constexpr std::size_t log_line_size = 2148;

// The absolute path without symbolic links, or the path as given.
const char* resolved(const char* path, char* buffer) {
    if (path == nullptr) return nullptr;
    return realpath(path, buffer) != nullptr ? buffer : path;
}

char access_mode() {
    switch (curclass.type) {
        case GUEST:
            return 'a';
        case CHROOT:
            return 'g';
        case REAL:
            return 'r';
    }
    return '?';
}

// Length of the well-formed UTF-8 sequence at `text` when it encodes a character
// that is no control character (U+00A0 and above), else 0. Overlong forms,
// surrogates and C1 controls (U+0080 to U+009F, which terminals obey as escape
// sequences) give 0.
std::size_t printable_utf8_length(const unsigned char* text) {
    std::size_t length = 0;
    char32_t code = 0;
    if (text[0] >= 0xc2 && text[0] <= 0xdf) {
        length = 2;
        code = text[0] & 0x1fU;
    } else if (text[0] >= 0xe0 && text[0] <= 0xef) {
        length = 3;
        code = text[0] & 0x0fU;
    } else if (text[0] >= 0xf0 && text[0] <= 0xf4) {
        length = 4;
        code = text[0] & 0x07U;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0U) != 0x80U) return 0;  // also stops at the terminating NUL
        code = (code << 6) | (text[i] & 0x3fU);
    }
    constexpr char32_t smallest[] = {0, 0, 0xa0, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

// Appends formatted pieces to a fixed buffer; the line ends where the first piece
// does not fit, and nothing after it is added.
class LineBuilder {
public:
    LineBuilder(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {
        buffer_[0] = '\0';
    }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (cut_) return;
        va_list arguments;
        va_start(arguments, format);
        int n = std::vsnprintf(buffer_ + used_, size_ - used_, format, arguments);
        va_end(arguments);
        if (n < 0) return;
        if (used_ + static_cast<std::size_t>(n) + 1 > size_) cut_ = true;
        used_ = std::min(size_ - 1, used_ + static_cast<std::size_t>(n));
    }
    // Appends a text field of the xferlog record. Printable ASCII but the blank
    // (the field separator) and the backslash (the escape), and UTF-8 characters
    // from U+00A0 on, are written as they are; every other byte as a backslash and
    // three octal digits ("\040" for a blank, "\134" for a backslash). So a record
    // stays one line of fields that no name can split or extend, carries no control
    // character for whoever reads it raw, and can be decoded without doubt. A
    // field that does not fit is cut before the escape or character that would not
    // fit whole.
    void add_field(const char* text) {
        for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != '\0' && !cut_;) {
            std::size_t taken = *p > ' ' && *p < 0x7f && *p != '\\' ? 1 : printable_utf8_length(p);
            if (taken > 0) {
                append_whole(reinterpret_cast<const char*>(p), taken);
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(*p));
                append_whole(escape, 4);
                taken = 1;
            }
            p += taken;
        }
    }
    std::size_t length() const { return used_; }

private:
    // Appends all of `piece` or, when it does not fit, nothing, and ends the line.
    void append_whole(const char* piece, std::size_t length) {
        if (cut_ || used_ + length + 1 > size_) {
            cut_ = true;
            return;
        }
        std::memcpy(buffer_ + used_, piece, length);
        used_ += length;
        buffer_[used_] = '\0';
    }

    char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool cut_ = false;
};

// Write `record` with one write call, so concurrent sessions never interleave.
void append_record(const char* record, std::size_t length) {
    if (!connection.transfer_log_to_file || connection.transfer_log_fd == -1) return;
    if (write(connection.transfer_log_fd, record, length) < 0) {
        // The log is best effort: a full disk must not stop the transfer.
    }
}

}  // namespace

timeval elapsed_between(const timeval& start, const timeval& end) {
    timeval difference{.tv_sec = end.tv_sec - start.tv_sec, .tv_usec = end.tv_usec - start.tv_usec};
    if (difference.tv_usec < 0) {
        difference.tv_usec += 1000000;
        --difference.tv_sec;
    }
    return difference;
}

void log_transfer(const char* word, long long size, const char* path, const char* second_path,
                  const timeval* elapsed, const char* error) {
    if (logging_level <= 1 && !connection.transfer_log_to_file && !transfer_log_to_syslog) return;
    char path_buffer[PATH_MAX];
    char second_buffer[PATH_MAX];
    const char* real_path = resolved(path, path_buffer);
    const char* real_second = resolved(second_path, second_buffer);
    const char* shown_path = real_path != nullptr ? real_path : "(none)";

    if (logging_level >= 2) {
        char line[log_line_size];
        LineBuilder builder(line, sizeof line);
        builder.add("%s %s", word, shown_path);
        if (size != -1)
            builder.add(" = %lld byte%s", size, plural(size));
        else if (real_second != nullptr)
            builder.add(" %s", real_second);
        if (elapsed != nullptr)
            builder.add(" in %lld.%.03ld seconds", static_cast<long long>(elapsed->tv_sec),
                        static_cast<long>(elapsed->tv_usec / 1000));
        if (error != nullptr) builder.add(": %s", error);
        log_message(LOG_INFO, "%s", line);
    }

    if (size == -1 || (!connection.transfer_log_to_file && !transfer_log_to_syslog)) return;
    char direction = 0;
    if (std::strcmp(word, "get") == 0)
        direction = 'o';
    else if (std::strcmp(word, "put") == 0 || std::strcmp(word, "append") == 0)
        direction = 'i';
    else
        return;

    long long seconds = 0;
    if (elapsed != nullptr) seconds = elapsed->tv_sec + (elapsed->tv_usec > 0 ? 1 : 0);
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    const char* user = nullptr;
    if (login_state.user_account != nullptr)
        user = curclass.type == GUEST ? login_state.user_account->pw_passwd
                                      : login_state.user_account->pw_name;
    if (user == nullptr) user = "";
    // "%.24s %lld %s %lld %s %c %s %c %c %s FTP 0 * %c", with host, file name and
    // user encoded; one byte is kept for the line feed.
    char record[log_line_size];
    LineBuilder builder(record, sizeof record - 1);
    builder.add("%.24s %lld ", when, seconds);
    builder.add_field(connection.client_name);
    builder.add(" %lld ", size);
    builder.add_field(shown_path);
    char type = transfer_parameters.transfer_type == TYPE_A ? 'a' : 'b';
    builder.add(" %c %s %c %c ", type, "_", direction, access_mode());
    builder.add_field(user);
    builder.add(" FTP 0 * %c", error != nullptr ? 'i' : 'c');
    std::size_t record_length = builder.length();
    record[record_length++] = '\n';
    append_record(record, record_length);
    if (transfer_log_to_syslog)
        log_message(LOG_INFO, "xferlog: %.*s", static_cast<int>(record_length - 1), record);
}
