// Size numbers of wharfd.conf and SITE RATEGET/RATEPUT: digits, suffixes and
// products, with every pair of bounds the callers use and error buffers of every
// size.
//
// Input: one control byte, then the text. Bits 0-2 of the control byte pick the
// bounds; bits 3-7 the size of the error buffer (2 to 33 bytes, or 128 for 0): the
// smallest buffer that can hold a message at all, and up.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/size_number.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "size_number";

struct Bounds {
    long long minimum;
    long long maximum;
};
constexpr Bounds bounds[] = {
    {0, LLONG_MAX}, {1, LLONG_MAX}, {-1, LLONG_MAX},        {0, 65535},
    {1, 7200},      {30, 7200},     {LLONG_MIN, LLONG_MAX}, {5, 5},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const Bounds& range = bounds[control & 7];
    const std::size_t error_size = (control >> 3) != 0 ? (control >> 3) + 1u : 128;
    std::string text = fuzz::text_of(data + 1, size - 1, 4096);

    // Exactly error_size bytes on the heap, so a write past them is an ASan report.
    std::vector<char> error(error_size, 'x');
    long long value = parse_size_number("fuzz", text.c_str(), range.minimum, range.maximum,
                                        error.data(), error.size());
    if (std::memchr(error.data(), '\0', error.size()) == nullptr)
        fuzz::finding(target, "the error text is not NUL-terminated in its buffer");
    if (error[0] == '\0' && (value < range.minimum || value > range.maximum))
        fuzz::finding(target, "an accepted value outside its bounds");
    if (error[0] != '\0' && value != 0) fuzz::finding(target, "a refused text with a value");
    return 0;
}
