// Memory that cannot come back null, and wiping secrets.
#pragma once

#include <cstddef>

// A copy of `text` that the caller owns (free); ends the session when memory runs out.
char* strdup_or_die(const char* text);

// `count` zeroed elements of `size` bytes that the caller owns (free); ends the
// session when memory runs out.
void* calloc_or_die(std::size_t count, std::size_t size);

// Fill `length` bytes with `value`; the compiler cannot remove the fill.
void secure_zero(void* buffer, int value, std::size_t length);

// Route C++ allocation failures to fatal_error.
void install_new_handler();
