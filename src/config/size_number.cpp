// Size-suffix numbers for configuration directives and SITE RATEGET/RATEPUT.
#include "config/size_number.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shift amounts of the suffixes b k m g t w.
int suffix_shift(char c) {
    // Only lower-case letters are suffixes; any other character gives -1, so "64K" reaches the
    // trailing-text check and is illegal. Each shift is a power of two: "64k" is 64 << 10 = 65536
    // and "3w" is 3 << 2 = 12.
    switch (c) {
        case 'b':
            return 9;
        case 'k':
            return 10;
        case 'm':
            return 20;
        case 'g':
            return 30;
        case 't':
            return 40;
        case 'w':
            return 2;
        default:
            return -1;
    }
}

long long out_of_range(const char* description, char* error, std::size_t error_size) {
    std::snprintf(error, error_size, "%s: %s", description, std::strerror(ERANGE));
    return 0;
}

long long illegal(const char* description, const char* text, char* error, std::size_t error_size) {
    std::snprintf(error, error_size, "%s `%s': illegal number", description, text);
    return 0;
}

// Parses a left factor with an optional suffix, then on 'x' or '*' recurses on the rest, so
// "2x3x4" is 2 times the value of "3x4", which is 24. Each right factor is itself checked against
// minimum and maximum, and depth counts the operators seen so far.
long long parse_at_depth(const char* description, const char* text, long long minimum,
                         long long maximum, char* error, std::size_t error_size, int depth) {
    if (error_size > 0) error[0] = '\0';
    if (depth > size_number_max_depth) {
        std::snprintf(error, error_size, "%s: Recursion limit exceeded", description);
        return 0;
    }
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)))
        ++text;

    char* end = nullptr;
    // strtoll sets errno only on overflow, so errno is cleared first or an earlier ERANGE would be
    // mistaken for one.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno == ERANGE) return out_of_range(description, error, error_size);
    // No digits were read, as in "k".
    if (end == text) return illegal(description, text, error, error_size);

    int shift = suffix_shift(*end);
    if (shift >= 0) {
        // A shift that loses bits (or turns a negative value further down) is out of
        // range; the multiplication catches what a plain comparison would miss.
        long long scaled = 0;
        // A negative value always scales below itself, so "-1k" is out of range, while zero
        // passes.
        if (__builtin_mul_overflow(value, 1LL << shift, &scaled) || scaled < value)
            return out_of_range(description, error, error_size);
        value = scaled;
        ++end;
    }

    if (*end == 'x' || *end == '*') {
        long long right =
            parse_at_depth(description, end + 1, minimum, maximum, error, error_size, depth + 1);
        // The recursive call reports failure only through error, so its message is passed up
        // unchanged.
        if (error_size > 0 && error[0] != '\0') return 0;
        long long product = 0;
        if (__builtin_mul_overflow(value, right, &product) || product < value)
            return out_of_range(description, error, error_size);
        value = product;
    } else if (*end != '\0') {
        // Trailing text such as "64kb", or a blank after the number, is illegal. The message
        // quotes the text after its leading blanks and, past an operator, only the text after it.
        return illegal(description, text, error, error_size);
    }

    if (value < minimum) {
        std::snprintf(error, error_size, "%s %lld is less than %lld.", description, value, minimum);
        return 0;
    }
    if (value > maximum) {
        std::snprintf(error, error_size, "%s %lld is greater than %lld.", description, value,
                      maximum);
        return 0;
    }
    if (error_size > 0) error[0] = '\0';
    return value;
}

}  // namespace

long long parse_size_number(const char* description, const char* text, long long minimum,
                            long long maximum, char* error, std::size_t error_size) {
    return parse_at_depth(description, text, minimum, maximum, error, error_size, 0);
}
