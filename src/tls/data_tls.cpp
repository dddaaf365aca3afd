// TLS on data connections.
#include "tls/data_tls.h"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/session.h"
#include "tls/handshake.h"
#include "tls/openssl_library.h"
#include "tls/tls_session.h"

namespace {

int clamp_size(std::size_t size) { return static_cast<int>(size < INT_MAX ? size : INT_MAX); }

// errno for a failed call of `ssl`: EAGAIN when it only waits, noting for what.
void set_error(SSL* ssl, int result) {
    int kind = openssl.SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        tls_session.data_wants = kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
    } else if (kind != SSL_ERROR_SYSCALL || errno == 0 || errno == EAGAIN || errno == EINTR) {
        // Only a system call's own error is passed on; no failure may read as
        // "try again".
        errno = kind == SSL_ERROR_SYSCALL ? EPIPE : EIO;
    }
}

void drop_data_tls() {
    openssl.SSL_free(tls_session.data);
    tls_session.data = nullptr;
    tls_session.data_fd = -1;
    tls_session.data_wants = 0;
    tls_session.data_error = 0;
}

struct DataStream {
    int fd = -1;
    long long timeout_seconds = 0;
};

// Wait for what the TLS data connection wants; false when a signal interrupted
// the wait or the time-out passed.
bool wait_for_data_socket(const DataStream& stream) {
    pollfd p{.fd = stream.fd, .events = tls_session.data_wants, .revents = 0};
    int wait_ms = stream.timeout_seconds > 0 && stream.timeout_seconds < INT_MAX / 1000
                      ? static_cast<int>(stream.timeout_seconds * 1000)
                      : -1;
    int ready = poll(&p, 1, wait_ms);
    if (ready == 0) errno = ETIMEDOUT;
    return ready > 0;
}

ssize_t write_stream(void* cookie, const char* data, std::size_t size) {
    const auto& stream = *static_cast<const DataStream*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = send_data_tls(data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN && wait_for_data_socket(stream)) continue;
        if (done > 0) break;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_stream(void* cookie, char* buffer, std::size_t size) {
    const auto& stream = *static_cast<const DataStream*>(cookie);
    for (;;) {
        ssize_t n = receive_data_tls(buffer, size);
        if (n >= 0 || errno != EAGAIN) return n;
        if (!wait_for_data_socket(stream)) return -1;
    }
}

int close_stream(void* cookie) {
    auto* stream = static_cast<DataStream*>(cookie);
    end_data_tls(stream->timeout_seconds);
    int result = close(stream->fd);
    delete stream;
    return result;
}

}  // namespace

DataTlsStart start_data_tls(int fd, bool client_reads, long long timeout_seconds) {
    int flags = fcntl(fd, F_GETFL);
    SSL* ssl = openssl.SSL_new(tls_session.context);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ssl == nullptr ||
        openssl.SSL_set_fd(ssl, fd) != 1) {
        openssl.SSL_free(ssl);
        log_message(LOG_NOTICE, "TLS on the data connection from %s: cannot start",
                    connection.client_name);
        return DataTlsStart::failed;
    }
    // One ticket for the next data connection, marked only when this one resumed
    // a marked session (see the ticket mark in credentials.cpp); curl keeps only
    // the session of its last connection, and under TLS 1.3 one without a ticket
    // cannot be resumed. Only where the client reads: an upload's client never
    // reads the ticket, and closing a socket with unread data sends a reset,
    // which drops the end of the upload at our side.
    openssl.SSL_set_num_tickets(ssl, client_reads ? 1 : 0);
    openssl.SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An upload's records are read as many at a time as have arrived, not with
    // two reads (header, then body) each.
    openssl.SSL_set_read_ahead(ssl, 1);
    char error[256] = "";
    bool accepted = false;
    {
        SigpipeHeld held;
        accepted = accept_tls(ssl, fd, timeout_seconds, error, sizeof error);
    }
    if (!accepted) {
        log_message(LOG_NOTICE, "TLS handshake on the data connection from %s failed: %s",
                    connection.client_name, error);
        openssl.SSL_free(ssl);
        return DataTlsStart::failed;
    }
    if (openssl.SSL_session_reused(ssl) != 1) {
        // The full handshake put a new session in the cache: it goes, so the
        // stranger cannot come back with it either.
        openssl.SSL_CTX_remove_session(tls_session.context, openssl.SSL_get_session(ssl));
        log_message(LOG_NOTICE,
                    "data connection from %s refused: it did not resume the control "
                    "connection's TLS session",
                    connection.client_name);
        openssl.SSL_free(ssl);
        return DataTlsStart::not_resumed;
    }
    tls_session.data = ssl;
    tls_session.data_fd = fd;
    return DataTlsStart::ready;
}

bool data_runs_tls(int fd) { return tls_session.data != nullptr && fd == tls_session.data_fd; }

bool data_kernel_encrypts(int fd) {
    return data_runs_tls(fd) && openssl.BIO_ctrl(openssl.SSL_get_wbio(tls_session.data),
                                                 BIO_CTRL_GET_KTLS_SEND, 0, nullptr) == 1;
}

ssize_t send_data_tls(const void* data, std::size_t size) {
    openssl.ERR_clear_error();
    SigpipeHeld held;
    errno = 0;
    int n = openssl.SSL_write(tls_session.data, data, clamp_size(size));
    if (n > 0) return n;
    set_error(tls_session.data, n);
    return -1;
}

ssize_t receive_data_tls(void* buffer, std::size_t size) {
    // After a reset the socket reads as if it had ended: the failure is kept, so
    // a caller that first handed over what came before it still sees it.
    if (tls_session.data_error != 0) {
        errno = tls_session.data_error;
        return -1;
    }
    openssl.ERR_clear_error();
    errno = 0;
    int n = openssl.SSL_read(tls_session.data, buffer, clamp_size(size));
    if (n > 0) return n;
    int kind = openssl.SSL_get_error(tls_session.data, n);
    // The end of the upload: a close_notify, or a client that closed the socket
    // without one, as many do. A reset is no end: the kernel drops what the
    // client sent and we did not read yet, so the file would be cut short.
    if (kind == SSL_ERROR_ZERO_RETURN ||
        (kind == SSL_ERROR_SYSCALL && openssl.ERR_peek_error() == 0 && errno == 0))
        return 0;
    set_error(tls_session.data, n);
    if (errno != EAGAIN) tls_session.data_error = errno;
    return -1;
}

short data_wait_events(int fd, short plain) {
    return data_runs_tls(fd) && tls_session.data_wants != 0 ? tls_session.data_wants : plain;
}

void end_data_tls(long long timeout_seconds) {
    if (tls_session.data == nullptr) return;
    SSL* ssl = tls_session.data;
    DataStream stream{.fd = tls_session.data_fd, .timeout_seconds = timeout_seconds};
    // A copy that stopped in the middle of a record (an ABOR while the client
    // read nothing) leaves that record unsent: no close_notify can follow it, and
    // waiting for room would hold the session for a client that has gone quiet.
    if (openssl.SSL_want(ssl) == SSL_WRITING) {
        drop_data_tls();
        return;
    }
    {
        SigpipeHeld held;
        // One close_notify; the client's answer is not waited for.
        for (int attempt = 0; attempt < 2; ++attempt) {
            openssl.ERR_clear_error();
            int result = openssl.SSL_shutdown(ssl);
            if (result >= 0) break;
            set_error(ssl, result);
            if (errno != EAGAIN || !wait_for_data_socket(stream)) break;
        }
    }
    drop_data_tls();
}

FILE* open_data_tls_stream(int fd, const char* mode, char* buffer, std::size_t buffer_size,
                           long long timeout_seconds) {
    auto* stream = new (std::nothrow) DataStream{.fd = fd, .timeout_seconds = timeout_seconds};
    if (stream == nullptr) return nullptr;
    cookie_io_functions_t functions{
        .read = read_stream, .write = write_stream, .seek = nullptr, .close = close_stream};
    FILE* file = fopencookie(stream, mode, functions);
    if (file == nullptr) {
        delete stream;
        return nullptr;
    }
    std::setvbuf(file, buffer, _IOFBF, buffer_size);
    return file;
}
