// The common set-up of the FTP-over-TLS tests: the interoperability fixture with
// the test certificates, and a wharfd.conf that serves them.
#pragma once

#include <string>
#include <string_view>

#include "interop_fixture.h"
#include "tls_certificates.h"

class TlsInterop : public Interop {
protected:
    void SetUp() override {
        Interop::SetUp();
        if (HasFatalFailure()) return;
        certificates = test_certificates();
        ASSERT_NE(certificates, nullptr);
    }

    // Writes wharfd.conf: the server's certificate and key (the self-signed ones
    // when `bad`), then `more` (e.g. "tls real all\n").
    bool configure_tls(std::string_view more = "", bool bad = false) {
        std::string cert = bad ? certificates->bad_cert : certificates->cert;
        std::string key = bad ? certificates->bad_key : certificates->key;
        return site.write_etc("wharfd.conf", "tlscert all " + cert + "\ntlskey all " + key + "\n" +
                                                 std::string(more));
    }

    const TestCertificates* certificates = nullptr;
};
