// Reading the certificate and key and making the session's TLS context.
#include "tls/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tls/handshake.h"

namespace {

// Sessions live as long as a control connection may idle between transfers.
constexpr long session_lifetime_seconds = 24 * 60 * 60;
constexpr unsigned char session_context[] = "wharfd";

// A random mark that every session ticket issued on the control connection
// carries, made anew with each context. A ticket without it was issued on a data
// connection, to whoever made a full handshake there: such a stranger is refused,
// and must not get in with that ticket on the next data connection either.
unsigned char ticket_mark[16];

int mark_ticket(SSL* ssl, void*) {
    if (!is_control_tls(ssl)) return 1;
    return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), ticket_mark, sizeof ticket_mark);
}

SSL_TICKET_RETURN check_ticket(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                               SSL_TICKET_STATUS status, void*) {
    // The control connection gets new tickets; a data connection none.
    SSL_TICKET_RETURN none =
        is_control_tls(ssl) ? SSL_TICKET_RETURN_IGNORE_RENEW : SSL_TICKET_RETURN_IGNORE;
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return none;
    void* mark = nullptr;
    size_t length = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &mark, &length) != 1 ||
        length != sizeof ticket_mark || CRYPTO_memcmp(mark, ticket_mark, length) != 0)
        return none;
    return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

// The reason of the last OpenSSL failure, or `fallback` when it left none.
void describe_failure(char* error, std::size_t size, const char* path, const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    char reason[256];
    if (code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    else
        std::snprintf(reason, sizeof reason, "%s", fallback);
    ERR_clear_error();
    std::snprintf(error, size, "%s: %s", path, reason);
}

// No passphrase is ever asked for: a session has nobody to type it.
int refuse_passphrase(char*, int, int, void*) { return 0; }

// Read the key from `path`, opened once, so the file checked is the file read.
EVP_PKEY* read_private_key(const char* path, char* error, std::size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::snprintf(error, size, "%s: %s", path, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    EVP_PKEY* key = nullptr;
    if (fstat(fd, &st) < 0) {
        std::snprintf(error, size, "%s: %s", path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        std::snprintf(error, size, "%s: not a regular file", path);
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(error, size, "%s: owned by uid %u, not by root", path,
                      static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & (S_IWGRP | S_IRWXO)) != 0) {
        std::snprintf(error, size, "%s: mode %04o lets others read or change the key", path,
                      static_cast<unsigned>(st.st_mode & 07777));
    } else {
        BIO* in = BIO_new_fd(fd, BIO_NOCLOSE);
        if (in != nullptr) key = PEM_read_bio_PrivateKey(in, nullptr, refuse_passphrase, nullptr);
        BIO_free(in);
        if (key == nullptr) describe_failure(error, size, path, "no private key in the file");
    }
    close(fd);
    return key;
}

bool configure(SSL_CTX* context) {
    // OpenSSL 3 has compression off unless asked for; it is refused here all the
    // same. Renegotiation is refused in both directions.
    SSL_CTX_set_options(context,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_ENABLE_KTLS);
    // Writes behave like send: part of a buffer may be taken, and a retry after
    // "would block" may come from another address (a mapped window).
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(context, session_lifetime_seconds);
    return RAND_bytes(ticket_mark, sizeof ticket_mark) == 1 &&
           SSL_CTX_set_session_ticket_cb(context, mark_ticket, check_ticket, nullptr) == 1 &&
           SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1) ==
               1;
}

}  // namespace

SSL_CTX* make_tls_context(const char* cert_path, const char* key_path, char* error,
                          std::size_t error_size) {
    ERR_clear_error();
    // The context is new in every session process, so the keys that seal its
    // session tickets and its session cache are known to this process only: no
    // other session's client can resume a session here.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || !configure(context)) {
        describe_failure(error, error_size, "TLS", "cannot make a TLS context");
        SSL_CTX_free(context);
        return nullptr;
    }
    if (access(cert_path, R_OK) < 0) {
        std::snprintf(error, error_size, "%s: %s", cert_path, std::strerror(errno));
        SSL_CTX_free(context);
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(context, cert_path) != 1) {
        describe_failure(error, error_size, cert_path, "no certificate in the file");
        SSL_CTX_free(context);
        return nullptr;
    }
    EVP_PKEY* key = read_private_key(key_path, error, error_size);
    bool ok = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
              SSL_CTX_check_private_key(context) == 1;
    if (key != nullptr && !ok)
        describe_failure(error, error_size, key_path, "the key does not fit the certificate");
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}
