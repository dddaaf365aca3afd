// Sending in TYPE A: the source is read a block at a time and each line feed is
// put out as CR LF, so a download costs a few system calls per block instead of
// a locked stdio call per byte.
#include "transfer/ascii_send.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "config/class_settings.h"
#include "transfer/copy_io.h"
#include "transfer/data_channel.h"
#include "transfer/data_connection.h"
#include "transfer/errno_reply.h"
#include "transfer/oob.h"

namespace {

// Small enough that an urgent ABOR, looked at once per block, stops the copy soon.
constexpr std::size_t ascii_block_size = 64 * 1024;
constexpr long long ascii_alarm_interval = 4096;

// The data connection of one download and what has gone out on it.
struct AsciiSink {
    int fd = -1;
    bool count_as_data = false;
    long long sent = 0;  // bytes written by this copy, for the alarm
};

// `in` with every line feed preceded by a carriage return, into `out` (room for
// twice `length`). Returns the bytes placed in `out`.
std::size_t to_network_line_ends(const char* in, std::size_t length, char* out) {
    const char* end = in + length;
    char* o = out;
    while (in < end) {
        const void* found = std::memchr(in, '\n', static_cast<std::size_t>(end - in));
        const char* lf = found != nullptr ? static_cast<const char*>(found) : end;
        std::size_t run = static_cast<std::size_t>(lf - in);
        std::memcpy(o, in, run);
        o += run;
        if (lf == end) break;
        *o++ = '\r';
        *o++ = '\n';
        in = lf + 1;
    }
    return static_cast<std::size_t>(o - out);
}

enum class WriteOutcome { written, failed, aborted };

// Write all of `buffer` to the client. The socket is written without blocking and
// waited for with wait_for_room, so a write never waits past the alarm for more
// than the client makes room for, and an urgent ABOR ends the wait and the copy
// even when the client has stopped reading. The alarm is re-armed as the client
// takes the data (every 4096 bytes), not per call: a client that takes a byte now
// and then cannot hold the session. `failed` with errno set when the connection
// failed; `aborted` after the abort's replies.
WriteOutcome write_to_client(AsciiSink& sink, const char* buffer, std::size_t length) {
    while (length > 0) {
        end_session_if_signalled();
        ssize_t n = send_to_client(sink.fd, buffer, length);
        if (n > 0) {
            long long before = sink.sent;
            sink.sent += n;
            if (before / ascii_alarm_interval != sink.sent / ascii_alarm_interval)
                arm_alarm(curclass.timeout);
            count_sent(n, sink.count_as_data);
            buffer += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return WriteOutcome::failed;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteOutcome::failed;
        wait_for_room(sink.fd);
        if (aborted_out_of_band()) return WriteOutcome::aborted;
    }
    return WriteOutcome::written;
}

}  // namespace

bool send_ascii(FILE* source, FILE* data, bool count_as_data) {
    // One allocation: the block read and its converted form, which is at most twice as long.
    char* block = static_cast<char*>(std::malloc(3 * ascii_block_size));
    if (block == nullptr) {
        errno = ENOMEM;
        return fail_transfer(451, "Local resource failure: malloc");
    }
    char* converted = block + ascii_block_size;
    AsciiSink sink{.fd = data_socket(data), .count_as_data = count_as_data};
    int source_fd = fileno(source);
    bool ok = true;
    arm_alarm(curclass.timeout);
    for (;;) {
        ssize_t n = read_retrying(source_fd, block, ascii_block_size);
        if (n == 0) break;
        if (n < 0) {
            ok = fail_transfer(551, "Error on input file");
            break;
        }
        if (aborted_out_of_band()) {
            ok = false;
            break;
        }
        std::size_t length = to_network_line_ends(block, static_cast<std::size_t>(n), converted);
        WriteOutcome outcome = write_to_client(sink, converted, length);
        if (outcome != WriteOutcome::written) {
            ok = outcome == WriteOutcome::failed ? fail_transfer(426, "Data connection") : false;
            break;
        }
        // Source bytes, as a restart point counts them: an urgent STAT reports this.
        data_channel.transfer_bytes_done += n;
    }
    std::free(block);
    arm_alarm(0);
    return ok;
}
