// The lister's standard output: one buffer that the formats fill with plain copies
// and a hand-written decimal formatter, handed to stdio in large pieces. A
// listing of a hundred thousand entries is millions of fields; a printf or a
// locked putchar for each of them cost more than reading the directory.
#include <cstdio>
#include <cstring>

#include "lister/lister_state.h"

namespace {

// Large enough that a listing reaches the pipe in few, large writes; small
// enough to stay in the cache while it fills.
constexpr std::size_t output_buffer_size = 64 * 1024;

char output_buffer[output_buffer_size];
std::size_t output_used = 0;

// Room for the decimal text of any 64-bit number.
constexpr std::size_t decimal_text_size = 20;

constexpr char spaces[] = "                                                                ";

}  // namespace

namespace lister {

void out_flush() {
    if (output_used == 0) return;
    // A failed write leaves its mark on stdout, where lister_main looks for it.
    std::fwrite(output_buffer, 1, output_used, stdout);
    output_used = 0;
}

void out_bytes(const char* bytes, std::size_t count) {
    if (count > output_buffer_size - output_used) {
        out_flush();
        if (count > output_buffer_size) {
            std::fwrite(bytes, 1, count, stdout);
            return;
        }
    }
    std::memcpy(output_buffer + output_used, bytes, count);
    output_used += count;
}

void out_char(char c) {
    if (output_used == output_buffer_size) out_flush();
    output_buffer[output_used++] = c;
}

void out_text(const char* text) { out_bytes(text, std::strlen(text)); }

void out_spaces(int count) {
    while (count > 0) {
        int piece = count < static_cast<int>(sizeof spaces - 1)
                        ? count
                        : static_cast<int>(sizeof spaces - 1);
        out_bytes(spaces, static_cast<std::size_t>(piece));
        count -= piece;
    }
}

int out_decimal(std::uint64_t value, int width) {
    char text[decimal_text_size];
    char* start = text + sizeof text;
    do {
        *--start = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    auto length = static_cast<int>(text + sizeof text - start);
    if (width > length) out_spaces(width - length);
    out_bytes(start, static_cast<std::size_t>(length));
    return width > length ? width : length;
}

void out_left(const char* text, std::size_t length, int width) {
    out_bytes(text, length);
    if (width > static_cast<int>(length)) out_spaces(width - static_cast<int>(length));
}

void out_right(const char* text, std::size_t length, int width) {
    if (width > static_cast<int>(length)) out_spaces(width - static_cast<int>(length));
    out_bytes(text, length);
}

}  // namespace lister
