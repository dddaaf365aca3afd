// Making the session's TLS context at the start of a session or of the listener.
#include "server/tls_setup.h"

#include <syslog.h>

#include <cstdlib>

#include "base/fatal.h"
#include "base/log.h"
#include "base/reply.h"
#include "config/class_settings.h"
#include "tls/credentials.h"
#include "tls/tls_session.h"

bool make_session_tls(char* error, std::size_t error_size) {
    TlsFiles files = read_tls_files();
    bool ok = true;
    // With no certificate named, `ok` stays true and the context is left untouched, so TLS is not
    // offered.
    if (files.cert != nullptr) {
        tls_session.context = make_tls_context(
            files.cert, files.key != nullptr ? files.key : files.cert, error, error_size);
        ok = tls_session.context != nullptr;
    }
    // Both strings are freed whether or not they were used. Freeing a null pointer does nothing.
    std::free(files.cert);
    std::free(files.key);
    return ok;
}

void prepare_session_tls() {
    char error[512] = "";
    if (make_session_tls(error, sizeof error)) return;
    log_message(LOG_ERR, "TLS certificate or key unusable: %s", error);
    send_reply(421, "Service not available: TLS is not set up correctly.");
    end_session(1);
}
