// failing_alloc: a library the tests preload into the server to make chosen
// allocations fail, as they do when memory runs out, without starving the rest of
// the process. The environment chooses them:
//   WHARFD_FAIL_STRDUP=<text>  strdup of exactly <text> returns null (ENOMEM);
//   WHARFD_FAIL_SL_ADD=1       a string list cannot grow: the reallocarray that
//                              sl_add calls for room returns null (ENOMEM).
// Every other call does what the C library's does.
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// True when the function that called us is `name` (an exported symbol).
bool called_from(const void* return_address, const char* name) {
    Dl_info info{};
    return dladdr(return_address, &info) != 0 && info.dli_sname != nullptr &&
           std::strcmp(info.dli_sname, name) == 0;
}

void* out_of_memory() {
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

extern "C" {

char* strdup(const char* text) noexcept {
    const char* failing = std::getenv("WHARFD_FAIL_STRDUP");
    if (failing != nullptr && std::strcmp(text, failing) == 0)
        return static_cast<char*>(out_of_memory());
    std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void* reallocarray(void* memory, std::size_t count, std::size_t size) noexcept {
    if (std::getenv("WHARFD_FAIL_SL_ADD") != nullptr &&
        called_from(__builtin_return_address(0), "sl_add"))
        return out_of_memory();
    if (size != 0 && count > SIZE_MAX / size) return out_of_memory();
    return std::realloc(memory, count * size);
}

}  // extern "C"
