// USER and PASS: the login sequence.
#pragma once

// USER: choose the kind of login and the class for `name` (borrowed). The names
// "ftp" and "anonymous" become guests, who give an e-mail address as password
// (331, then PASS); any other name is a real or chroot user, authenticated through
// PAM at once: the conversation sends the 331 and reads the PASS line itself, so
// the login has succeeded (230) or failed (530) when USER returns. A refused name
// gets 530. A logged-in real user who kept root may change user (the login is
// undone first); other logins may not. After failed passwords every USER waits
// one second per failure so far; the sixth failure in a row ends the session.
void cmd_user(const char* name);

// PASS: the password step of an anonymous login, `password` (borrowed) being the
// guest's identification. "503 Login with USER first." without a USER waiting for
// it. On success the process is confined and takes the user's identity, the login
// record is written, and the reply is 230 after the message of the day; a refusal
// (access list, session limit) answers 530 and undoes the login.
void cmd_pass(const char* password);

// Undo a login or a half-done login: the logout record, the login state (but for
// the count of failed passwords), the class type back to REAL, the effective user
// back to root where root was kept (failing that ends the session), and the PAM
// session closed. Sends no reply.
void end_login();
