// The control-line reader: Telnet option requests, IAC doubling, the line limit
// and the out-of-band line that a transfer left behind.
//
// Input: one control byte, then the client's bytes. Bit 0 of the control byte puts
// the client's first line (up to its LF) into pending_line, as an urgent command
// read during a transfer would; bit 1 reads into a small buffer of 1 to 64 bytes
// (bits 2-7) instead of the command loop's, so the limit is met at every length.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/command_reader.h"
#include "base/session.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "command_line_reader";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t control = 0;
    if (!fuzz::begin_input_with_control(data, size, control)) return 0;

    if ((control & 1) != 0) {
        std::size_t length = 0;
        while (length < size && length + 1 < sizeof control_channel.pending_line) {
            if (data[length++] == '\n') break;
        }
        std::memcpy(control_channel.pending_line, data, length);
        control_channel.pending_line[length] = '\0';
        data += length;
        size -= length;
    }
    const std::size_t buffer_size =
        (control & 2) != 0 ? static_cast<std::size_t>(control >> 2) + 1 : command_read_size;
    // Exactly `buffer_size` bytes on the heap: a write past them is an ASan report.
    std::vector<char> buffer(buffer_size);

    // fmemopen refuses an empty buffer; an empty stream reads as at its end anyway.
    static char empty = '\0';
    FILE* stream =
        size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r") : fmemopen(&empty, 1, "r");
    if (stream == nullptr) fuzz::finding(target, "fmemopen failed");
    if (size == 0) std::fgetc(stream);

    // Every call takes at least one byte or ends, so size + 2 calls read everything.
    for (std::size_t calls = 0; calls < size + 2; ++calls) {
        LineRead result = read_command_line(buffer.data(), static_cast<int>(buffer_size), stream);
        if (result == input_ended) break;
        if (result == line_too_long) continue;
        if (result != line_read) fuzz::finding(target, "an unknown result");
        const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer_size));
        if (end == nullptr) fuzz::finding(target, "the line is not NUL-terminated in the buffer");
        const char* feed = static_cast<const char*>(std::memchr(buffer.data(), '\n', buffer_size));
        if (feed != nullptr && feed < end && feed + 1 != end)
            fuzz::finding(target, "a line goes on after its line feed");
    }
    if (control_channel.pending_line[0] != '\0')
        fuzz::finding(target, "pending_line was not taken");
    std::fclose(stream);
    return 0;
}
