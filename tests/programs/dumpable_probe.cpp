// dumpable_probe: a PAM module for the tests. Placed in the service after the
// module that asks for the password, it runs while the password is in the
// server's memory (PAM's item and the conversation's copies) and appends one line
// "<step> dumpable <n>" to the file named by its argument, with the process's
// PR_GET_DUMPABLE. It decides nothing: every call returns PAM_IGNORE.
#include <fcntl.h>
#include <security/pam_modules.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

namespace {

int record(const char* step, int argc, const char** argv) {
    if (argc < 1) return PAM_IGNORE;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s dumpable %d\n", step,
                               prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L));
    int fd = open(argv[0], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return PAM_IGNORE;
    if (write(fd, line, static_cast<std::size_t>(length)) < 0) {
        // The test sees the line missing.
    }
    close(fd);
    return PAM_IGNORE;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t*, int, int argc, const char** argv) {
    return record("auth", argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t*, int, int argc, const char** argv) {
    return record("account", argc, argv);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int argc, const char** argv) {
    return record("session", argc, argv);
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

}  // extern "C"
