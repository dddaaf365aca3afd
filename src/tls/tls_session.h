// The session's TLS state: the context made at session start when a certificate
// is configured, the control and data connections' TLS, and what PBSZ and PROT
// asked for. One per process, like the connections it describes.
#pragma once

// OpenSSL's types by their tags: its headers name types (CONF among them) that
// other layers use as command names, so only tls/ includes them.
struct ssl_st;
struct ssl_ctx_st;

// Written by tls/ (the connections) and by the AUTH, PBSZ and PROT handlers
// (command); reset_session_state (server) puts it back to these defaults.
struct TlsSession {
    ssl_ctx_st* context = nullptr;  // null: no certificate configured, TLS is not offered
    ssl_st* control = nullptr;      // the control connection's TLS, from AUTH TLS on
    int control_fd = -1;            // the socket `control` runs on
    ssl_st* data = nullptr;         // the open data connection's TLS (PROT P), or null
    int data_fd = -1;               // the socket `data` runs on
    short data_wants = 0;           // POLLIN or POLLOUT: what the last data call waits for
    int data_error = 0;             // errno of a failed read, given again by every later one
    bool buffer_size_set = false;   // PBSZ answered since AUTH TLS
    bool protect_data = false;      // PROT P: data connections run TLS
};

extern TlsSession tls_session;

// Free what the record owns and put it back to its defaults.
void reset_tls_session();
