// Receiving in TYPE A: the data connection is read a block at a time and its line
// ends are converted with memchr, so an upload costs a few system calls per block
// instead of a locked stdio call per byte. A CR that ends a block waits for the
// first byte of the next one, which decides what it stands for.
#include "transfer/ascii_receive.h"

#include <emmintrin.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/reply.h"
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

bool network_failure() { return fail_transfer(426, "Data Connection"); }

bool file_failure() { return fail_transfer(452, "Error writing file"); }

// Count `bytes` as received, and re-arm the alarm when the count passes another
// multiple of 4096: a client that sends a byte now and then cannot hold the session.
void count_ascii_received(long long bytes) {
    long long before = data_channel.transfer_bytes_done;
    count_received(bytes);
    if (before / ascii_alarm_interval != data_channel.transfer_bytes_done / ascii_alarm_interval)
        arm_alarm(curclass.timeout);
}

// The line feeds in `in`. Counted in fixed runs of 64 bytes into a byte-sized
// counter, a loop the compiler turns into vector compares: a plain count of a
// block took longer than the rest of the conversion.
long long count_linefeeds(const char* in, std::size_t length) {
    constexpr std::size_t run = 64;
    long long total = 0;
    std::size_t i = 0;
    for (; i + run <= length; i += run) {
        unsigned char found = 0;
        for (std::size_t k = 0; k < run; ++k)
            found = static_cast<unsigned char>(found + (in[i + k] == '\n' ? 1 : 0));
        total += found;
    }
    for (; i < length; ++i)
        total += in[i] == '\n' ? 1 : 0;
    return total;
}

// What one block of the data connection came to.
struct StoredBlock {
    std::size_t length = 0;  // bytes to store
    long long counted = 0;   // bytes counted as received
    long long bare_linefeeds = 0;
    bool over_limit = false;  // the byte after `length` would pass maxfilesize
};

// Convert `in` into `out` (room for `length` + 1 bytes). `pending_cr` carries a CR
// that ended the previous block in and one that ends this block out. At most
// `room` bytes are produced; when a byte would pass that, the block stops there
// and `counted` holds what the byte-by-byte copy had counted at that point: the
// bytes up to that byte, and for a CR also the byte after it, which it had read to
// see what the CR stood for. A LF right after a CR is never counted.
StoredBlock from_network_line_ends(const char* in, std::size_t length, bool& pending_cr, char* out,
                                   long long room) {
    StoredBlock result;
    long long uncounted = 0;  // LFs whose CR was dropped
    std::size_t i = 0;
    std::size_t o = 0;
    auto stop_at = [&](std::size_t index) {
        result.length = o;
        result.counted = static_cast<long long>(index) + 1 - uncounted;
        result.over_limit = true;
        return result;
    };
    // The CR at `in[at - 1]`, or carried over, followed by `in[at]`. False when
    // the room ran out.
    auto put_cr_pair = [&](std::size_t at) {
        if (in[at] == '\n') ++uncounted;
        if (room == 0) return false;
        out[o++] = in[at] == '\n' ? '\n' : '\r';
        --room;
        // CR LF and CR NUL use up both bytes; anything else is looked at again.
        i = at + (in[at] == '\n' || in[at] == '\0' ? 1 : 0);
        return true;
    };
    if (pending_cr && length > 0) {
        pending_cr = false;
        if (!put_cr_pair(0)) return stop_at(0);
    }
    while (i < length) {
        const void* found = std::memchr(in + i, '\r', length - i);
        std::size_t cr = found != nullptr
                             ? static_cast<std::size_t>(static_cast<const char*>(found) - in)
                             : length;
        std::size_t run = cr - i;
        if (static_cast<long long>(run) > room) {
            auto fits = static_cast<std::size_t>(room);
            std::memcpy(out + o, in + i, fits);
            o += fits;
            return stop_at(i + fits);
        }
        std::memcpy(out + o, in + i, run);
        o += run;
        room -= static_cast<long long>(run);
        i = cr;
        if (i == length) break;
        if (i + 1 == length) {
            pending_cr = true;
            break;
        }
        if (!put_cr_pair(i + 1)) return stop_at(i + 1);
    }
    long long linefeeds = count_linefeeds(in, length);
    result.length = o;
    result.counted = static_cast<long long>(length) - uncounted;
    result.bare_linefeeds = linefeeds - uncounted;
    return result;
}

// Set bits of a 16-bit mask by table: the build targets the baseline x86-64, whose
// popcount is a library call per use.
struct BitCounts {
    unsigned char of[256];
    constexpr BitCounts() : of{} {
        for (unsigned i = 0; i < 256; ++i)
            of[i] = static_cast<unsigned char>((i & 1U) + (i >= 2 ? of[i / 2] : 0U));
    }
};
constexpr BitCounts bit_counts;

long long bits_set(unsigned mask16) {
    return bit_counts.of[mask16 & 0xffU] + bit_counts.of[mask16 >> 8];
}

// The bytes the 16-byte copies of convert_whole_block may read past the end of
// its input and write past the end of its output.
constexpr std::size_t vector_slack = 32;

// from_network_line_ends for the common block: no CR carried in from the block
// before, and room for the whole block. The block is looked at 16 bytes at a
// time: which bytes are CR, LF and NUL, and from that which are dropped (a CR
// right before a LF, a NUL right after a CR). The kept runs between dropped bytes
// are moved with 16-byte copies that may reach past the run (the next copy or the
// end of the block makes that good), so a text of short lines costs a few
// instructions per line instead of a call per line. A CR that ends the block is
// carried out. `in` and `out` have vector_slack bytes beyond `length` + 1.
StoredBlock convert_whole_block(const char* in, std::size_t length, bool& pending_cr, char* out) {
    const __m128i cr_bytes = _mm_set1_epi8('\r');
    const __m128i lf_bytes = _mm_set1_epi8('\n');
    const __m128i nul_bytes = _mm_setzero_si128();
    std::size_t o = 0;
    long long crlf = 0;
    long long linefeeds = 0;
    unsigned cr_before = 0;  // 1 when the byte before this chunk is a CR
    std::size_t i = 0;
    // Whole chunks, each with the byte after it in the block: that byte decides
    // what a CR at the chunk's end stands for.
    for (; i + 16 < length; i += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        auto cr = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, cr_bytes)));
        auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf_bytes)));
        auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, nul_bytes)));
        unsigned lf_next = (lf >> 1) | (in[i + 16] == '\n' ? 0x8000U : 0U);
        unsigned cr_dropped = cr & lf_next;
        unsigned dropped = (cr_dropped | (nul & ((cr << 1) | cr_before))) & 0xffffU;
        crlf += bits_set(cr_dropped);
        linefeeds += bits_set(lf);
        cr_before = (cr >> 15) & 1U;
        unsigned start = 0;
        while (dropped != 0) {
            auto at = static_cast<unsigned>(__builtin_ctz(dropped));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + start)));
            o += at - start;
            start = at + 1;
            dropped &= dropped - 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + start)));
        o += 16 - start;
    }
    // The rest one byte at a time; the last byte may be a CR that waits.
    char previous = cr_before != 0 ? '\r' : '\0';
    for (; i < length; ++i) {
        char c = in[i];
        linefeeds += c == '\n' ? 1 : 0;
        if (c == '\r' && i + 1 == length) {
            pending_cr = true;
            break;
        }
        bool cr_before_lf = c == '\r' && in[i + 1] == '\n';
        crlf += cr_before_lf ? 1 : 0;
        if (!cr_before_lf && !(c == '\0' && previous == '\r')) out[o++] = c;
        previous = c;
    }
    StoredBlock result;
    result.length = o;
    result.counted = static_cast<long long>(length) - crlf;
    result.bare_linefeeds = linefeeds - crlf;
    return result;
}

// What is left of the file's size limit after `written` bytes.
long long room_left(long long written) {
    return curclass.maxfilesize == -1 ? LLONG_MAX : curclass.maxfilesize - written;
}

}  // namespace

bool receive_ascii(FILE* data, FILE* file) {
    // One allocation: the block read and what it converts to (a carried CR adds one
    // byte), each with the slack of the vector copies; zeroed, so their reads past
    // the data see defined bytes.
    char* block = static_cast<char*>(std::calloc(1, 2 * (ascii_block_size + vector_slack) + 1));
    if (block == nullptr) {
        errno = ENOMEM;
        return fail_transfer(451, "Local resource failure: malloc");
    }
    char* converted = block + ascii_block_size + vector_slack;
    int data_fd = data_socket(data);
    int file_fd = fileno(file);
    long long written = 0;
    long long bare_linefeeds = 0;
    bool pending_cr = false;
    int read_error = 0;
    arm_alarm(curclass.timeout);
    for (;;) {
        ssize_t n = receive_from_client(data_fd, block, ascii_block_size);
        if (n == 0) break;
        if (n == receive_aborted) {
            std::free(block);
            return false;
        }
        if (n < 0) {
            read_error = errno;
            break;
        }
        if (aborted_out_of_band()) {
            std::free(block);
            return false;
        }
        long long room = room_left(written);
        StoredBlock stored =
            !pending_cr && room >= n
                ? convert_whole_block(block, static_cast<std::size_t>(n), pending_cr, converted)
                : from_network_line_ends(block, static_cast<std::size_t>(n), pending_cr, converted,
                                         room);
        count_ascii_received(stored.counted);
        bool file_ok = write_all_retrying(file_fd, converted, stored.length);
        written += static_cast<long long>(stored.length);
        if (file_ok && stored.over_limit) errno = EFBIG;
        if (!file_ok || stored.over_limit) {
            std::free(block);
            return file_failure();
        }
        bare_linefeeds += stored.bare_linefeeds;
    }
    std::free(block);
    // A CR at the very end of the data stands for itself.
    if (pending_cr) {
        if (room_left(written) <= 0) {
            errno = EFBIG;
            return file_failure();
        }
        if (!write_all_retrying(file_fd, "\r", 1)) return file_failure();
    }
    // A client that aborts an upload sends the urgent ABOR and closes the data
    // connection, so the end of data may come before the copy has looked at the
    // urgent mark again. The abort is taken then, before anything reports success,
    // while the copy's alarm is still armed, so reading the urgent line cannot wait
    // for ever.
    if (aborted_out_of_band()) return false;
    arm_alarm(0);
    if (read_error != 0) {
        errno = read_error;
        return network_failure();
    }
    if (bare_linefeeds > 0) {
        send_reply(-226, "WARNING! %lld bare linefeeds received in ASCII mode", bare_linefeeds);
        send_reply(0, "File may not have transferred correctly.");
    }
    return true;
}
