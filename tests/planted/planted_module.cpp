// A module that a hostile user plants in the tree they are confined to, posing as
// a name-service or PAM module. Tests place it where the C library or PAM would
// look for one inside that tree and check that the server never loads it. If it is
// loaded, it appends to "/planted-evidence" (of whatever root the process has) the
// process's user ids and whether it could take root.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

__attribute__((constructor)) void report_what_this_process_can_do() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    getresuid(&real, &effective, &saved);
    bool took_root = setresuid(0, 0, 0) == 0;
    if (took_root && setresuid(real, effective, saved) != 0) {
        // Still root: the evidence says so either way.
    }
    char text[160];
    int length = std::snprintf(text, sizeof text, "loaded in pid %d with uids %u %u %u: root %s\n",
                               static_cast<int>(getpid()), real, effective, saved,
                               took_root ? "taken" : "refused");
    int fd = open("/planted-evidence", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || length <= 0) return;
    if (write(fd, text, static_cast<std::size_t>(length)) < 0) {
        // Nothing else to tell.
    }
    close(fd);
}

}  // namespace
