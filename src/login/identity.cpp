// Identity and confinement changes, each checked after it is made.
#include "login/identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sanitizer_reports.h"

namespace {

// A name and ids that no account or group can have: ':' separates the fields of
// the passwd and group files, and the ids are the C library's "no id" values.
constexpr const char* unanswerable_name = "wharfd:no-such-name";
constexpr uid_t unanswerable_uid = static_cast<uid_t>(-2);
constexpr gid_t unanswerable_gid = static_cast<gid_t>(-2);

// setgid, then setuid, each checked on all three ids.
bool set_all_ids(uid_t uid, gid_t gid, const char** failed_step) {
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    if (setgid(gid) < 0 || getresgid(&rgid, &egid, &sgid) < 0 || rgid != gid || egid != gid ||
        sgid != gid) {
        *failed_step = "setgid";
        return false;
    }
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    if (setuid(uid) < 0 || getresuid(&ruid, &euid, &suid) < 0 || ruid != uid || euid != uid ||
        suid != uid) {
        *failed_step = "setuid";
        return false;
    }
    return true;
}

// A process that can become root again has not given root up; nor has one whose
// later programs could gain rights through setuid bits or file capabilities.
bool root_is_gone(uid_t uid, const char** failed_step) {
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        *failed_step = "setuid";
        errno = EPERM;
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 ||
        prctl(PR_GET_NO_NEW_PRIVS, 0L, 0L, 0L, 0L) != 1) {
        *failed_step = "set no_new_privs";
        return false;
    }
    return true;
}

// Exactly CAP_NET_BIND_SERVICE permitted and effective, nothing inheritable or
// ambient: set, then read back and compared.
bool keep_only_bind_capability() {
    cap_t wanted = cap_init();
    if (wanted == nullptr) return false;
    const cap_value_t bind[] = {CAP_NET_BIND_SERVICE};
    bool ok = cap_set_flag(wanted, CAP_PERMITTED, 1, bind, CAP_SET) == 0 &&
              cap_set_flag(wanted, CAP_EFFECTIVE, 1, bind, CAP_SET) == 0 &&
              cap_set_proc(wanted) == 0 && cap_reset_ambient() == 0;
    if (ok) {
        cap_t now = cap_get_proc();
        ok = now != nullptr && cap_compare(now, wanted) == 0 &&
             cap_get_ambient(CAP_NET_BIND_SERVICE) == 0;
        if (now != nullptr) cap_free(now);
        if (!ok && errno == 0) errno = EPERM;
    }
    cap_free(wanted);
    return ok;
}

}  // namespace

// The C library reads its name-service configuration once and does not read it
// again after the root changed, but it opens each module named there only when a
// lookup first reaches it. A lookup that no module answers reaches every module
// of its database, so these lookups load them all now, from the system's library
// directories. Otherwise the first listing after the chroot (owner names) would
// load a module from the user's own tree into a process of ours.
void load_name_services() {
    getpwnam(unanswerable_name);
    getpwuid(unanswerable_uid);
    getgrnam(unanswerable_name);
    getgrgid(unanswerable_gid);
}

bool forbid_core_dumps() {
    return prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L) == 0 &&
           prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L) == 0;
}

bool set_effective_group(gid_t gid) {
    return setegid(gid) == 0 && getegid() == gid && forbid_core_dumps();
}

bool set_effective_user(uid_t uid) {
    return seteuid(uid) == 0 && geteuid() == uid && forbid_core_dumps();
}

bool drop_root_for_good(uid_t uid, gid_t gid, const char** failed_step) {
    if (!set_all_ids(uid, gid, failed_step) || !root_is_gone(uid, failed_step)) return false;
    if (forbid_core_dumps()) return true;
    *failed_step = "set dumpable";
    return false;
}

bool drop_root_keeping_bind_capability(uid_t uid, gid_t gid, const char** failed_step) {
    // Leaving uid 0 empties the permitted set unless the process asked to keep it
    // for this one change.
    if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
        *failed_step = "keep capabilities";
        return false;
    }
    bool changed = set_all_ids(uid, gid, failed_step);
    int saved = errno;
    prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);
    errno = saved;
    if (!changed) return false;
    if (!keep_only_bind_capability()) {
        *failed_step = "set capabilities";
        return false;
    }
    if (!root_is_gone(uid, failed_step)) return false;
    if (forbid_core_dumps()) return true;
    *failed_step = "set dumpable";
    return false;
}

bool drop_all_capabilities() {
    cap_t none = cap_init();
    if (none == nullptr) return false;
    bool ok = cap_set_proc(none) == 0;
    cap_free(none);
    return ok;
}

int init_groups(const char* name, gid_t gid) { return initgroups(name, gid); }

bool change_root(const char* path) {
    load_name_services();
    prepare_sanitizer_for_confinement();
    return chroot(path) == 0 && chdir("/") == 0;
}

bool become_user_in_child(uid_t uid, gid_t gid) {
    if (syscall(SYS_setresgid, gid, gid, gid) != 0) return false;
    if (syscall(SYS_setresuid, uid, uid, uid) != 0) return false;
    // A confined session may hold the capability for the data port; no program it
    // starts keeps anything.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct no_capabilities[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, no_capabilities) != 0) return false;
    return uid == 0 || syscall(SYS_setresuid, 0, 0, 0) != 0;
}
