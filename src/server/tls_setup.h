// The session's TLS context, made from wharfd.conf's tlscert and tlskey lines.
#pragma once

#include <cstddef>

// Read the certificate and key that wharfd.conf names and make the session's TLS
// context (tls_session.context). Runs as root, before any chroot or change of
// identity: the key file is readable by root alone. True when no certificate is
// named (TLS is not offered) or the context was made; false with the reason, the
// file's name first, in `error`.
bool make_session_tls(char* error, std::size_t error_size);

// make_session_tls for a session: a certificate that cannot be used ends it with
// 421 and a log line naming the file. The admin asked for TLS; a session without
// it could send what TLS should protect in the clear.
void prepare_session_tls();
