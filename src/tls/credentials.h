// The server's certificate and key, made into a TLS context.
#pragma once

#include <cstddef>

struct ssl_ctx_st;

// A server context from the PEM certificate chain at `cert_path` and the PEM key
// at `key_path`: TLS 1.2 and 1.3 only, no renegotiation, no compression, the
// system's cipher policy, sessions that only this process can resume. The key
// must belong to root or to this process's user and be readable or writable by
// nobody else (its group may read it, as Debian's ssl-cert group does), and may
// not need a passphrase. Null on failure, with the reason in `error` (the file's
// name and what is wrong with it).
ssl_ctx_st* make_tls_context(const char* cert_path, const char* key_path, char* error,
                             std::size_t error_size);
