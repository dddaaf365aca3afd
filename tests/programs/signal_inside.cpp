// signal_inside: a library the tests preload into the server to deliver a signal
// at the worst moment, from inside a C library function that holds a lock, the
// way a real signal sometimes lands. The environment chooses it:
//   WHARFD_RAISE_IN_SYSLOG=<signal>:<text>  raise <signal> once, inside the first
//                                           syslog call whose message holds <text>;
//   WHARFD_RAISE_IN_SYSLOG=<signal>:#<n>    raise <signal> once, inside the n-th
//                                           syslog call;
//   WHARFD_RAISE_IN_MALLOC=<signal>:<n>     raise <signal> once, inside the n-th
//                                           call of malloc after the first syslog
//                                           call (the server logs only once its
//                                           handlers are in place).
// While such a call runs, the library holds a lock of its own, as the C library
// does; a signal handler that calls the same function again waits on that lock
// for ever, as it would in the C library. Every call does what the C library's
// does otherwise.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

// What to raise, read once from the environment: a signal of 0 raises nothing.
struct Trigger {
    int signal_number = 0;
    const char* text = nullptr;  // syslog: the text the message must hold
    long count = 0;              // malloc: the call to raise in
    bool fired = false;
};

// Parses "<signal>:<rest>"; the rest stays in the environment's own storage.
Trigger read_trigger(const char* name) {
    Trigger trigger;
    const char* value = std::getenv(name);
    if (value == nullptr) return trigger;
    char* rest = nullptr;
    long number = std::strtol(value, &rest, 10);
    if (rest == nullptr || *rest != ':' || number <= 0 || number >= NSIG) return trigger;
    trigger.signal_number = static_cast<int>(number);
    trigger.text = rest + 1;
    trigger.count = std::strtol(rest + 1, nullptr, 10);
    return trigger;
}

// A call that finds its lock taken by the code it interrupted never gets it.
[[noreturn]] void wait_for_ever() {
    for (;;)
        pause();
}

// ---- syslog ----------------------------------------------------------------

bool syslog_locked = false;
bool syslog_seen = false;
long syslog_calls = 0;
bool syslog_trigger_read = false;
Trigger syslog_trigger;

using vsyslog_chk_function = void (*)(int, int, const char*, va_list);

void locked_vsyslog(int priority, const char* format, va_list arguments) {
    if (syslog_locked) wait_for_ever();
    syslog_locked = true;
    syslog_seen = true;
    if (!syslog_trigger_read) {
        syslog_trigger = read_trigger("WHARFD_RAISE_IN_SYSLOG");
        syslog_trigger_read = true;
    }
    ++syslog_calls;
    if (syslog_trigger.signal_number != 0 && !syslog_trigger.fired &&
        syslog_trigger.text[0] == '#') {
        if (syslog_calls == std::strtol(syslog_trigger.text + 1, nullptr, 10)) {
            syslog_trigger.fired = true;
            raise(syslog_trigger.signal_number);
        }
    } else if (syslog_trigger.signal_number != 0 && !syslog_trigger.fired) {
        char message[2048];
        va_list copy;
        va_copy(copy, arguments);
        std::vsnprintf(message, sizeof message, format, copy);
        va_end(copy);
        if (std::strstr(message, syslog_trigger.text) != nullptr) {
            syslog_trigger.fired = true;
            raise(syslog_trigger.signal_number);
        }
    }
    static auto real = reinterpret_cast<vsyslog_chk_function>(dlsym(RTLD_NEXT, "__vsyslog_chk"));
    real(priority, 1, format, arguments);
    syslog_locked = false;
}

// ---- malloc -----------------------------------------------------------------

bool malloc_locked = false;
long malloc_calls = 0;
bool malloc_trigger_read = false;
bool malloc_trigger_reading = false;
Trigger malloc_trigger;

// A child the server forks (the lister) must not raise the signal itself: the
// trigger belongs to the server's own process.
void no_trigger_in_children() {
    syslog_trigger.fired = true;
    malloc_trigger.fired = true;
}

[[gnu::constructor]] void register_fork_handler() {
    pthread_atfork(nullptr, nullptr, no_trigger_in_children);
}

}  // namespace

extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    locked_vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    locked_vsyslog(priority, format, arguments);
    va_end(arguments);
}

void vsyslog(int priority, const char* format, va_list arguments) {
    locked_vsyslog(priority, format, arguments);
}

void __vsyslog_chk(int priority, int, const char* format, va_list arguments) {
    locked_vsyslog(priority, format, arguments);
}

void* malloc(std::size_t size) {
    if (malloc_locked) wait_for_ever();
    // getenv does not allocate; the flag only keeps a second look out while the
    // first one runs.
    if (!malloc_trigger_read && !malloc_trigger_reading) {
        malloc_trigger_reading = true;
        malloc_trigger = read_trigger("WHARFD_RAISE_IN_MALLOC");
        malloc_trigger_read = true;
    }
    malloc_locked = true;
    if (syslog_seen) ++malloc_calls;
    if (malloc_trigger.signal_number != 0 && !malloc_trigger.fired &&
        malloc_calls == malloc_trigger.count) {
        malloc_trigger.fired = true;
        raise(malloc_trigger.signal_number);
    }
    void* memory = __libc_malloc(size);
    malloc_locked = false;
    return memory;
}

}  // extern "C"
