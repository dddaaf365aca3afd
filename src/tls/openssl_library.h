// OpenSSL, loaded when a certificate is configured. A session that offers no TLS
// never maps libssl and libcrypto: under a super-server every session is a new
// process, and loading and relocating them would cost each one about 2 ms of CPU
// and 140 more page faults for nothing.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstddef>

// Every OpenSSL function the TLS module calls. OpenSSL's macros over SSL_ctrl and
// friends are spelled out where they are used, with these functions.
#define WHARFD_OPENSSL_FUNCTIONS(F)       \
    F(BIO_ctrl)                           \
    F(BIO_free)                           \
    F(BIO_new_fd)                         \
    F(CRYPTO_memcmp)                      \
    F(ERR_clear_error)                    \
    F(ERR_error_string_n)                 \
    F(ERR_peek_error)                     \
    F(ERR_peek_last_error)                \
    F(EVP_PKEY_free)                      \
    F(PEM_read_bio_PrivateKey)            \
    F(RAND_bytes)                         \
    F(SSL_CTX_check_private_key)          \
    F(SSL_CTX_ctrl)                       \
    F(SSL_CTX_free)                       \
    F(SSL_CTX_new)                        \
    F(SSL_CTX_remove_session)             \
    F(SSL_CTX_set_options)                \
    F(SSL_CTX_set_session_id_context)     \
    F(SSL_CTX_set_session_ticket_cb)      \
    F(SSL_CTX_set_timeout)                \
    F(SSL_CTX_use_PrivateKey)             \
    F(SSL_CTX_use_certificate_chain_file) \
    F(SSL_SESSION_get0_ticket_appdata)    \
    F(SSL_SESSION_set1_ticket_appdata)    \
    F(SSL_accept)                         \
    F(SSL_free)                           \
    F(SSL_get_error)                      \
    F(SSL_get_ex_data)                    \
    F(SSL_get_session)                    \
    F(SSL_get_wbio)                       \
    F(SSL_new)                            \
    F(SSL_peek)                           \
    F(SSL_pending)                        \
    F(SSL_read)                           \
    F(SSL_session_reused)                 \
    F(SSL_set_ex_data)                    \
    F(SSL_set_fd)                         \
    F(SSL_set_num_tickets)                \
    F(SSL_set_options)                    \
    F(SSL_set_read_ahead)                 \
    F(SSL_shutdown)                       \
    F(SSL_want)                           \
    F(SSL_write)                          \
    F(TLS_server_method)

// The functions, all null until load_openssl succeeded.
struct OpensslLibrary {
#define WHARFD_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
    WHARFD_OPENSSL_FUNCTIONS(WHARFD_OPENSSL_POINTER)
#undef WHARFD_OPENSSL_POINTER
};

extern OpensslLibrary openssl;

// Load libssl.so.3 (and with it libcrypto.so.3) and find every function; true
// when they are there (at once after the first success). Must run before any
// chroot: the libraries are looked for in the system's own directories. False
// with the reason in `error`.
bool load_openssl(char* error, std::size_t error_size);
