// What a running process may do, read from /proc/<pid>/status: its user and group
// ids and its capability sets. Tests of confinement read it during and after an
// attack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// CAP_NET_BIND_SERVICE as a bit of a capability set.
constexpr std::uint64_t bind_service_capability = std::uint64_t{1} << 10;

struct ProcessIdentity {
    bool found = false;        // the status file could be read
    std::vector<long> uids{};  // real, effective, saved, file system
    std::vector<long> gids{};  // the same for groups
    std::uint64_t inheritable = 0;
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
    std::uint64_t ambient = 0;
    int no_new_privs = -1;  // 1 when no program it starts can gain privileges

    // All four user ids are `uid`.
    bool all_uids_are(uid_t uid) const;
};

ProcessIdentity read_identity(pid_t pid);
std::string describe(const ProcessIdentity& identity);
