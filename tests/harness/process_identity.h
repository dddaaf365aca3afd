// What a running process may do, read from /proc/<pid>/status: its user and group
// ids, its supplementary groups and its capability sets. Tests of confinement read
// it during and after an attack. A program the server starts inside a changed root
// has no /proc; tests/programs/identity_report writes the same lines from system
// calls (with a "Dumpable:" line /proc does not have), and parse_identity reads
// either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// CAP_NET_BIND_SERVICE as a bit of a capability set.
constexpr std::uint64_t bind_service_capability = std::uint64_t{1} << 10;

struct ProcessIdentity {
    bool found = false;          // the status file could be read
    std::vector<long> uids{};    // real, effective, saved, file system
    std::vector<long> gids{};    // the same for groups
    std::vector<long> groups{};  // supplementary groups
    std::uint64_t inheritable = 0;
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
    std::uint64_t bounding = 0;
    std::uint64_t ambient = 0;
    int no_new_privs = -1;  // 1 when no program it starts can gain privileges
    int dumpable = -1;      // PR_GET_DUMPABLE, from identity_report only

    // All four user ids are `uid`.
    bool all_uids_are(uid_t uid) const;
};

ProcessIdentity read_identity(pid_t pid);
// The same from the text of a status file or of identity_report's output.
ProcessIdentity parse_identity(const std::string& status);
// The pids of the children of `pid` (its main thread's), from /proc.
std::vector<pid_t> child_pids(pid_t pid);
std::string describe(const ProcessIdentity& identity);
