// Whether this build runs under AddressSanitizer (g++ and clang say it differently).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define WHARFD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WHARFD_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef WHARFD_ADDRESS_SANITIZER
inline constexpr bool address_sanitizer_build = true;
#else
inline constexpr bool address_sanitizer_build = false;
#endif
