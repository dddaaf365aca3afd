// The standalone listener (-D).
#pragma once

// Caps on the sessions the standalone listener runs at once; a connection over a
// cap gets a 421 from the listener itself and is closed without a fork. Set by
// the options -m and -M, read by the listener.
struct ListenerLimits {
    int max_sessions = 256;             // -m: sessions at once in all (server)
    int max_sessions_per_address = 32;  // -M: sessions at once from one client address (server)
};
extern ListenerLimits listener_limits;

// The range the options accept for either cap.
constexpr int lowest_session_limit = 1;
constexpr int highest_session_limit = 100000;

// Listen on the FTP port and fork a child per connection; returns only in a child,
// with the connection on descriptors 0, 1 and 2.
void run_standalone_listener();
