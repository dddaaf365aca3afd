// The TLS versions the server speaks on the control connection: 1.2 and 1.3, and
// nothing older, whatever a client offers. The client is openssl s_client, which
// sends AUTH TLS itself (-starttls ftp) and can be made to offer TLS 1.1 only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

struct VersionCase {
    std::string label;
    std::vector<std::string> options;  // what the client offers
    std::string protocol;              // what s_client reports; empty: the handshake fails
    friend void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }
};

class TlsVersion : public TlsInterop, public testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersion, OnlyTls12AndTls13) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(super->port()),
                                     "-starttls",
                                     "ftp",
                                     "-CAfile",
                                     certificates->ca,
                                     "-verify_return_error"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    // Standard input is empty: once the handshake is over the client says goodbye.
    ClientResult result = run({.argv = argv});
    ASSERT_TRUE(super->wait_all_ended()) << server_log();
    if (GetParam().protocol.empty()) {
        EXPECT_NE(result.status, ExitStatus::exit_code(0)) << result << server_log();
        EXPECT_NE(result.output.find("New, (NONE), Cipher is (NONE)\n"), std::string::npos)
            << result;
        // Refused by the server (a protocol_version alert), not by the client's own
        // settings.
        EXPECT_NE(result.errors.find("alert protocol version"), std::string::npos) << result;
        EXPECT_NE(server_log().find("TLS handshake on the control connection"), std::string::npos)
            << result << server_log();
    } else {
        EXPECT_TRUE(result.succeeded()) << result << server_log();
        EXPECT_NE(result.output.find("New, " + GetParam().protocol + ", Cipher is "),
                  std::string::npos)
            << result;
        EXPECT_NE(result.output.find("Verification: OK\n"), std::string::npos) << result;
    }
}

INSTANTIATE_TEST_SUITE_P(TlsVersion, TlsVersion,
                         testing::ValuesIn(std::vector<VersionCase>{
                             {"Tls13", {"-tls1_3"}, "TLSv1.3"},
                             {"Tls12", {"-tls1_2"}, "TLSv1.2"},
                             // The client's security level must allow TLS 1.1 for it to be offered.
                             {"Tls11Refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
                             {"Tls10Refused", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
                         }),
                         CaseLabel());

}  // namespace
