// The per-connection set-up that turns descriptor 0 into a greeted session.
#pragma once

// Read both addresses, set socket options and signal handlers, name the client,
// reset the session, turn the client away if "/var/run/nologin" exists, greet, and
// open the transfer log. Exits with 1 when the addresses cannot be read.
void setup_connection(const char* invocation_name);

// Every record of the session's state back to what a fresh connection has: the
// connection identity, the control channel, the login, the command language, the
// transfer parameters, the data channel, the counters, the listing facts and the
// class settings. The one reset of a whole session; end_login resets one login
// (reset_login_state).
void reset_session_state();
