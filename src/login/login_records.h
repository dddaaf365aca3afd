// Login and logout records in the login-records database.
#pragma once

// The login entry of the account in user_account (USER_PROCESS): written to utmp,
// and appended to wtmp when log_wtmp is on. Called only while log_utmp or log_wtmp
// is on, before the chroot and the change of user (the files are opened here).
void write_login_record();
// The logout entry of this session (DEAD_PROCESS): replaces the login entry in
// utmp and is appended to wtmp, through the files opened at login.
void write_logout_record();
