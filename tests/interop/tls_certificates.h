// The certificates of the FTP-over-TLS tests: a private certificate authority, a
// server certificate it signed for 127.0.0.1, ::1 and localhost, and a second,
// self-signed certificate for the same names that no client trusts. They are made
// with the openssl program once per test process, in a scratch directory under
// /tmp that goes away when the process ends; nothing lands in the source tree or
// in the machine's own trust store.
#pragma once

#include <string>

struct TestCertificates {
    std::string ca{};        // the authority's certificate: what the clients trust
    std::string cert{};      // the server's certificate, signed by the authority
    std::string key{};       // its private key, mode 0600
    std::string bad_cert{};  // self-signed, same names: refused by a client trusting `ca`
    std::string bad_key{};   // its private key, mode 0600
};

// The certificates, made on the first call; null (with a test failure, on every
// call) when openssl could not make them.
const TestCertificates* test_certificates();
