// Loading OpenSSL at run time.
#include "tls/openssl_library.h"

#include <dlfcn.h>

#include <cstdio>

OpensslLibrary openssl;

namespace {

// OpenSSL 3's ABI; its libcrypto comes along as a dependency of libssl.
constexpr const char* libssl_name = "libssl.so.3";

}  // namespace

bool load_openssl(char* error, std::size_t error_size) {
    static void* library = nullptr;
    if (library != nullptr) return true;
    void* handle = dlopen(libssl_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::snprintf(error, error_size, "%s: %s", libssl_name, why != nullptr ? why : "not found");
        return false;
    }
    OpensslLibrary found;
    bool complete = true;
    // dlsym through libssl's handle also finds what its dependency libcrypto holds.
#define WHARFD_OPENSSL_FIND(name)                                                   \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(handle, #name));      \
    if (found.name == nullptr && complete) {                                        \
        std::snprintf(error, error_size, "%s: no function %s", libssl_name, #name); \
        complete = false;                                                           \
    }
    WHARFD_OPENSSL_FUNCTIONS(WHARFD_OPENSSL_FIND)
#undef WHARFD_OPENSSL_FIND
    if (!complete) {
        dlclose(handle);
        return false;
    }
    openssl = found;
    library = handle;
    return true;
}
