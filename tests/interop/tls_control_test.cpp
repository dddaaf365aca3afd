// Commands a client (or someone on the path) puts in the clear behind AUTH TLS,
// before the handshake: the server must not carry them out inside the TLS
// session, where they would pass for the client's own. It ends the session.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"
#include "tls_certificates.h"

namespace {

TEST(TlsControl, CommandsSentInTheClearBehindAuthTlsEndTheSession) {
    const TestCertificates* certificates = test_certificates();
    ASSERT_NE(certificates, nullptr);
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = "secret"});
    ASSERT_TRUE(site.write_etc("wharfd.conf", "tlscert all " + certificates->cert +
                                                  "\ntlskey all " + certificates->key + "\n"));
    auto server = ServerProcess::start(site, {.arguments = {"-d"}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.read_reply().code, 220);
    ASSERT_TRUE(client.send_raw("AUTH TLS\r\nUSER bob\r\nPASS secret\r\n"));
    EXPECT_EQ(client.read_reply().raw, "234 Proceed with TLS negotiation.\r\n");
    // Nothing more: no handshake, no reply to the commands behind it.
    EXPECT_EQ(client.read_until_eof(), "");
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(1)) << server->log().dump();
    // The server saw the bytes behind the AUTH line (or, had they come apart from
    // it, took them for a failed handshake).
    bool ended_for_them = false;
    for (const std::string& message : server->log().messages()) {
        EXPECT_EQ(message.find("USER bob"), std::string::npos) << server->log().dump();
        if (message.find("sent data after AUTH TLS") != std::string::npos ||
            message.find("TLS handshake on the control connection") != std::string::npos)
            ended_for_them = true;
    }
    EXPECT_TRUE(ended_for_them) << server->log().dump();
}

}  // namespace
