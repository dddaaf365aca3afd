// Reading a process's ids and capability sets from /proc.
#include "process_identity.h"

#include <fstream>
#include <sstream>

#include "test_site.h"

namespace {

// Skips the first `prefix_length` characters and reads whitespace-separated integers until the
// first text that is not one, so "Uid:\t0\t0\t0\t0" with prefix 4 gives {0, 0, 0, 0}; a line with
// no number after the prefix gives an empty vector.
std::vector<long> numbers_after(const std::string& line, std::size_t prefix_length) {
    std::istringstream fields(line.substr(prefix_length));
    std::vector<long> values;
    long value = 0;
    while (fields >> value)
        values.push_back(value);
    return values;
}

// std::stoull skips leading whitespace and reads the mask in base 16, so
// "CapEff:\t0000000000000400" with prefix 7 gives 0x400, which is bind_service_capability; a line
// with no hex digits after the prefix throws std::invalid_argument.
std::uint64_t hex_after(const std::string& line, std::size_t prefix_length) {
    return std::stoull(line.substr(prefix_length), nullptr, 16);
}

// rfind starting at position 0 can only match at the start, so this is a prefix test that never
// scans the rest of the line.
bool starts_with(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

}  // namespace

// Equal only to a vector of exactly four entries, all `uid`; a uids list of any other length, such
// as the empty one left when no "Uid:" line was parsed, gives false.
bool ProcessIdentity::all_uids_are(uid_t uid) const {
    return uids == std::vector<long>(4, static_cast<long>(uid));
}

ProcessIdentity read_identity(pid_t pid) {
    return parse_identity(file_content("/proc/" + std::to_string(pid) + "/status"));
}

// The children file lists the children of that one thread, separated by spaces, so children
// started by other threads of the process are not included.
std::vector<pid_t> child_pids(pid_t pid) {
    std::string task = std::to_string(pid);
    std::istringstream children(file_content("/proc/" + task + "/task/" + task + "/children"));
    std::vector<pid_t> pids;
    pid_t child = 0;
    while (children >> child)
        pids.push_back(child);
    return pids;
}

// `found` turns true on the first line read at all, so empty text leaves it false; unrecognised
// lines are skipped, a repeated prefix overwrites the earlier value, and a "NoNewPrivs:" or
// "Dumpable:" line with no number throws std::out_of_range from at(0).
ProcessIdentity parse_identity(const std::string& text) {
    ProcessIdentity identity;
    std::istringstream status(text);
    std::string line;
    while (std::getline(status, line)) {
        identity.found = true;
        if (starts_with(line, "Uid:"))
            identity.uids = numbers_after(line, 4);
        else if (starts_with(line, "Gid:"))
            identity.gids = numbers_after(line, 4);
        else if (starts_with(line, "Groups:"))
            identity.groups = numbers_after(line, 7);
        else if (starts_with(line, "CapInh:"))
            identity.inheritable = hex_after(line, 7);
        else if (starts_with(line, "CapPrm:"))
            identity.permitted = hex_after(line, 7);
        else if (starts_with(line, "CapEff:"))
            identity.effective = hex_after(line, 7);
        else if (starts_with(line, "CapBnd:"))
            identity.bounding = hex_after(line, 7);
        else if (starts_with(line, "CapAmb:"))
            identity.ambient = hex_after(line, 7);
        else if (starts_with(line, "NoNewPrivs:"))
            identity.no_new_privs = static_cast<int>(numbers_after(line, 11).at(0));
        else if (starts_with(line, "Dumpable:"))
            identity.dumpable = static_cast<int>(numbers_after(line, 9).at(0));
    }
    return identity;
}

std::string describe(const ProcessIdentity& identity) {
    if (!identity.found) return "(no such process)";
    std::ostringstream out;
    out << "uids";
    for (long id : identity.uids)
        out << ' ' << id;
    out << ", gids";
    for (long id : identity.gids)
        out << ' ' << id;
    out << ", groups";
    for (long id : identity.groups)
        out << ' ' << id;
    out << std::hex << ", CapInh " << identity.inheritable << ", CapPrm " << identity.permitted
        << ", CapEff " << identity.effective << ", CapBnd " << identity.bounding << ", CapAmb "
        << identity.ambient << std::dec << ", NoNewPrivs " << identity.no_new_privs;
    // -1 means no "Dumpable:" line was parsed (only identity_report's output has one), so the
    // field is left out instead of printed; the std::dec above keeps NoNewPrivs and Dumpable in
    // decimal after the hex masks.
    if (identity.dumpable != -1) out << ", Dumpable " << identity.dumpable;
    return out.str();
}
