// Memory that cannot come back null, and wiping secrets.
#include "base/memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/fatal.h"

namespace {

constexpr const char* out_of_memory = "Local resource failure: malloc";

// Called through a pointer read at run time, so the compiler cannot prove the
// fill dead and drop it.
void* (*volatile memset_at_run_time)(void*, int, std::size_t) = std::memset;

void on_allocation_failure() { fatal_error(out_of_memory); }

}  // namespace

char* strdup_or_die(const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) fatal_error(out_of_memory);
    return copy;
}

void* calloc_or_die(std::size_t count, std::size_t size) {
    void* memory = std::calloc(count, size);
    if (memory == nullptr) fatal_error(out_of_memory);
    return memory;
}

void secure_zero(void* buffer, int value, std::size_t length) {
    memset_at_run_time(buffer, value, length);
}

void install_new_handler() { std::set_new_handler(on_allocation_failure); }
