// fd_report: a stand-in for a conversion program in the tests. It writes one line
// "<descriptor> <what it refers to>" for every descriptor it was started with and
// opens nothing itself, so the list is exactly what it inherited.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {
// Far above anything a test session opens; the soft limit may be much higher.
constexpr int highest_descriptor_checked = 4096;
}  // namespace

int main() {
    for (int fd = 0; fd <= highest_descriptor_checked; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[512];
        ssize_t length = readlink(link, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        std::printf("%d %s\n", fd, target);
    }
    return 0;
}
