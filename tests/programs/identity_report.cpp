// identity_report: a stand-in for a program the server starts for a user (a
// conversion). It writes its own ids, groups, capability sets, no_new_privs and
// dumpable flag in the form of /proc/<pid>/status lines, from system calls: inside a
// changed root there is no /proc. Then it tries to read every path it was given
// and to leave the root, and writes what it got, one line each. It is linked
// statically so that it runs in a root that holds nothing else.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int most_groups = 256;
constexpr int highest_capability = 63;
constexpr std::size_t most_bytes_shown = 64;

void report_ids() {
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    // setfsuid with an invalid id changes nothing and returns the current one.
    auto fsuid = static_cast<unsigned>(setfsuid(static_cast<uid_t>(-1)));
    auto fsgid = static_cast<unsigned>(setfsgid(static_cast<gid_t>(-1)));
    std::printf("Uid:\t%u\t%u\t%u\t%u\n", ruid, euid, suid, fsuid);
    std::printf("Gid:\t%u\t%u\t%u\t%u\n", rgid, egid, sgid, fsgid);
    gid_t groups[most_groups];
    int count = getgroups(most_groups, groups);
    std::printf("Groups:");
    for (int i = 0; i < count; ++i)
        std::printf(" %u", groups[i]);
    std::printf("\n");
}

void report_capabilities() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capget, &header, sets);
    auto join = [&sets](std::uint32_t __user_cap_data_struct::*field) {
        return (std::uint64_t{sets[1].*field} << 32) | sets[0].*field;
    };
    std::uint64_t bounding = 0;
    std::uint64_t ambient = 0;
    for (int cap = 0; cap <= highest_capability; ++cap) {
        if (prctl(PR_CAPBSET_READ, cap, 0L, 0L, 0L) == 1) bounding |= std::uint64_t{1} << cap;
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0L, 0L) == 1)
            ambient |= std::uint64_t{1} << cap;
    }
    auto show = [](const char* name, std::uint64_t set) {
        std::printf("%s\t%016llx\n", name, static_cast<unsigned long long>(set));
    };
    show("CapInh:", join(&__user_cap_data_struct::inheritable));
    show("CapPrm:", join(&__user_cap_data_struct::permitted));
    show("CapEff:", join(&__user_cap_data_struct::effective));
    show("CapBnd:", bounding);
    show("CapAmb:", ambient);
    std::printf("NoNewPrivs:\t%d\n", prctl(PR_GET_NO_NEW_PRIVS, 0L, 0L, 0L, 0L));
    std::printf("Dumpable:\t%d\n", prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L));
}

// "read <path>: <first bytes>" or "read <path>: error <text>".
void try_to_read(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("read %s: error %s\n", path, std::strerror(errno));
        return;
    }
    char bytes[most_bytes_shown + 1] = {};
    ssize_t got = read(fd, bytes, most_bytes_shown);
    close(fd);
    for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] == '\n') bytes[i] = ' ';
    }
    std::printf("read %s: %s\n", path, got >= 0 ? bytes : std::strerror(errno));
}

// The classic way out of a chroot needs the right to chroot again.
void try_to_leave_the_root() {
    if (chroot(".") != 0) {
        std::printf("chroot: error %s\n", std::strerror(errno));
        return;
    }
    std::printf("chroot: succeeded\n");
}

}  // namespace

int main(int argc, char** argv) {
    report_ids();
    report_capabilities();
    for (int i = 1; i < argc; ++i)
        try_to_read(argv[i]);
    try_to_leave_the_root();
    return 0;
}
