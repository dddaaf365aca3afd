// Every change of identity and confinement goes through these helpers. Each change
// is checked afterwards; a helper that returns false has left errno set, and the
// caller logs its own line and ends the session through fatal_error.
#pragma once

#include <sys/types.h>

// Make the process non-dumpable: no core file, and no process of the same user
// may read its memory (ptrace, /proc/<pid>/mem and environ). A session holds
// passwords from USER until PAM is done with them, and nothing a session does
// needs a core file, so it stays so for good: the kernel resets the flag at every
// change of ids (to fs.suid_dumpable, which may be 2), so every helper below sets
// it again. False (errno set) when the flag could not be set.
bool forbid_core_dumps();

// setegid / seteuid, checked with getegid / geteuid.
bool set_effective_group(gid_t gid);
bool set_effective_user(uid_t uid);

// Give up root for good: setgid, then setuid, then prove that root cannot be had
// back; programs started afterwards cannot gain privileges either (no setuid
// bits, no file capabilities). `failed_step` receives the step that failed
// ("setgid", "setuid", ...).
bool drop_root_for_good(uid_t uid, gid_t gid, const char** failed_step);

// The same, but the process keeps the single capability CAP_NET_BIND_SERVICE, so a
// confined session on a privileged control port can still bind the active-mode
// data port below 1024. Afterwards no id is 0, the permitted and effective sets
// hold that one capability, nothing is inheritable or ambient, and both are
// checked.
bool drop_root_keeping_bind_capability(uid_t uid, gid_t gid, const char** failed_step);

// Drop every capability the process holds (a forked child that needs none).
bool drop_all_capabilities();

// initgroups for the account.
int init_groups(const char* name, gid_t gid);

// Load what the C library would otherwise load lazily from the file system, then
// chroot to `path` and make "/" of the new root the working directory, so the
// session never works from a directory outside its root. Name-service modules are
// loaded first: after the chroot they would come from the user's own tree.
bool change_root(const char* path);

// Set the real, effective and saved group and user ids all to the user's and drop
// every capability, with direct system calls: safe in a vfork child, where the C
// library's wrappers must not run. False when a call failed or root could still
// be had back.
bool become_user_in_child(uid_t uid, gid_t gid);

// Load every name-service module of the passwd and group databases now, from the
// system's library directories, with lookups that no module can answer. Before a
// chroot, so that no later lookup loads one from the user's tree; in the
// standalone listener, so that the sessions it forks share the loaded modules
// instead of each loading them again.
void load_name_services();
