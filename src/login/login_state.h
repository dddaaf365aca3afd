// The private copy of the account being logged in.
#pragma once

#include <pwd.h>

// The private copy of the password entry for `name`, replacing the previous copy
// (whose password text is wiped first); null when the name is unknown, and then the
// previous copy stays.
passwd* copy_passwd_entry(const char* name);

// Forget the login: the login record back to its defaults, but for the count of
// failed passwords, which outlives a login; the account's password text is wiped
// and the group list freed first.
void reset_login_state();
