// Where a sanitizer build writes its reports.
#include "platform/sanitizer_reports.h"

#include "platform/sanitizer_build.h"

#ifdef WHARFD_ADDRESS_SANITIZER

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

void send_sanitizer_reports_to_directory() {
    const char* directory = std::getenv("WHARFD_SANITIZER_REPORTS");
    if (directory == nullptr || directory[0] == '\0') return;
    char path[4096];
    long pid = static_cast<long>(getpid());
    int length = std::snprintf(path, sizeof path, "%s/wharfd.%ld", directory, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return;
    // Close-on-exec: a program the session starts has its own runtime, which takes
    // its report path from the environment.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

void prepare_sanitizer_for_confinement() { __sanitizer_sandbox_on_notify(nullptr); }

#else

void send_sanitizer_reports_to_directory() {}

void prepare_sanitizer_for_confinement() {}

#endif
