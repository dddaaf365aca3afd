// The session's TLS record.
#include "tls/tls_session.h"

#include <openssl/ssl.h>

TlsSession tls_session;

// The SSLs go before the context they were made from, then every field returns to its default.
void reset_tls_session() {
    if (tls_session.data != nullptr) SSL_free(tls_session.data);
    if (tls_session.control != nullptr) SSL_free(tls_session.control);
    if (tls_session.context != nullptr) SSL_CTX_free(tls_session.context);
    tls_session = TlsSession{};
}
