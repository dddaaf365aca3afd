// Making the test certificate authority and certificates with the openssl program.
#include "tls_certificates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace {

constexpr const char* openssl_program = "/usr/bin/openssl";
constexpr Millis openssl_timeout{30000};

// Extensions by section: the authority may sign certificates; the server's
// certificates name every address the tests connect to, so that a client checking
// the host name accepts the good one and refuses the bad one for its issuer alone.
constexpr const char* openssl_config =
    "[req]\n"
    "distinguished_name = name\n"
    "prompt = no\n"
    "[name]\n"
    "[authority]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[server]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost\n"
    "subjectKeyIdentifier = hash\n";

// The openssl commands, run in the scratch directory, each split at its blanks.
// Every key is a P-256 key: quick to make, and every client of the tests speaks
// ECDSA.
constexpr const char* openssl_commands[] = {
    "req -config openssl.cnf -x509 -days 3650 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
    "-noenc -subj /CN=wharfd-test-authority -extensions authority -keyout ca.key -out ca.pem",
    "req -config openssl.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc "
    "-subj /CN=localhost -keyout server.key -out server.csr",
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 "
    "-extfile openssl.cnf -extensions server -out server.pem",
    "req -config openssl.cnf -x509 -days 3650 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
    "-noenc -subj /CN=localhost -extensions server -keyout bad.key -out bad.pem",
};

struct Made {
    TempDir dir;
    TestCertificates certificates;
    bool ok = false;
};

// Runs openssl with `arguments` (blank-separated) in `dir`; false (with a test
// failure showing what it printed) when it does not exit 0.
bool run_openssl(const TempDir& dir, std::string_view arguments) {
    std::string messages_path = dir.file("openssl.out");
    Fd messages(open(messages_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!messages.valid()) {
        ADD_FAILURE() << "open " << messages_path << ": " << std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv = {"openssl"};
    for (std::size_t at = 0; at < arguments.size();) {
        std::size_t blank = std::min(arguments.find(' ', at), arguments.size());
        argv.emplace_back(arguments.substr(at, blank - at));
        at = blank + 1;
    }
    ChildCommand command{.argv = argv,
                         .program = openssl_program,
                         .environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"},
                         .stdio = {-1, messages.get(), messages.get()},
                         .directory = dir.path()};
    std::optional<ChildProcess> child = start_in_world(World{}, command);
    if (!child) return false;
    ExitStatus status = child->wait_exit(openssl_timeout);
    if (status != ExitStatus::exit_code(0)) {
        ADD_FAILURE() << "openssl " << arguments << ": " << status << "\n"
                      << file_content(messages_path);
        return false;
    }
    return true;
}

bool make(Made& made) {
    const TempDir& dir = made.dir;
    if (dir.path().empty()) return false;
    dir.write("openssl.cnf", openssl_config);
    for (const char* arguments : openssl_commands)
        if (!run_openssl(dir, arguments)) return false;
    TestCertificates& c = made.certificates;
    c.ca = dir.file("ca.pem");
    c.cert = dir.file("server.pem");
    c.key = dir.file("server.key");
    c.bad_cert = dir.file("bad.pem");
    c.bad_key = dir.file("bad.key");
    // The server refuses a key that others may read; openssl's own mode is not
    // something to rely on.
    for (const std::string& key : {c.key, c.bad_key}) {
        if (chmod(key.c_str(), 0600) < 0) {
            ADD_FAILURE() << "chmod " << key << ": " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

const TestCertificates* test_certificates() {
    static Made made;
    static bool tried = false;
    if (!tried) {
        tried = true;
        made.ok = make(made);
    }
    if (!made.ok) {
        ADD_FAILURE() << "no test certificates";
        return nullptr;
    }
    return &made.certificates;
}
