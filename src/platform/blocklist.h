// The blocklist daemon's client interface. Linux distributions ship no such daemon,
// so opening yields no handle and nothing is ever reported.
#pragma once

struct blocklist;

constexpr int BLOCKLIST_AUTH_OK = 0;
constexpr int BLOCKLIST_AUTH_FAIL = 1;

// A handle for reports to the blocklist daemon; always null here (no daemon).
blocklist* blocklist_open();
// Report `action` for the peer of socket `fd` with `message`; returns 0 (here
// without reporting anything).
int blocklist_r(blocklist* handle, int action, int fd, const char* message);
