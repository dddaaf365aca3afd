// The certificate and key a session serves: one that others may read or change,
// one that is missing, or one that does not fit the certificate, leaves the
// session unserved (421) with an error in the log naming the file, before any
// login is possible.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <optional>
#include <string>
#include <vector>

#include "clients.h"
#include "harness/harness.h"
#include "tls_certificates.h"

namespace {

struct KeyCase {
    std::string label;
    bool bad_key;                // the self-signed certificate's key: not the served one's
    std::optional<mode_t> mode;  // the key file's mode; none: no key file at all
    bool served;                 // the session greets with 220
    friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.label; }
};

class TlsSetup : public testing::TestWithParam<KeyCase> {};

TEST_P(TlsSetup, ServesOnlyAKeyOfItsOwn) {
    const TestCertificates* certificates = test_certificates();
    ASSERT_NE(certificates, nullptr);
    TestSite site;
    ASSERT_TRUE(site.ok());
    const KeyCase& c = GetParam();
    std::string key = site.file_path("server.key");
    if (c.mode) {
        std::optional<std::string> content =
            read_file(c.bad_key ? certificates->bad_key : certificates->key);
        ASSERT_TRUE(content);
        ASSERT_TRUE(write_file(key, *content));
        ASSERT_EQ(chmod(key.c_str(), *c.mode), 0);
    }
    ASSERT_TRUE(site.write_etc("wharfd.conf",
                               "tlscert all " + certificates->cert + "\ntlskey all " + key + "\n"));
    auto server = ServerProcess::start(site, {.arguments = {"-d"}});
    ASSERT_NE(server, nullptr);
    Reply greeting = server->client().read_reply();
    if (c.served) {
        EXPECT_EQ(greeting.code, 220) << greeting << server->log().dump();
        EXPECT_EQ(server->client().command("AUTH TLS").code, 234) << server->log().dump();
        return;
    }
    EXPECT_EQ(greeting.code, 421) << greeting << server->log().dump();
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(1)) << server->log().dump();
    bool named = false;
    for (const SyslogLine& line : server->log().lines())
        if (line.priority == LOG_ERR && line.message.find(key) != std::string::npos) named = true;
    EXPECT_TRUE(named) << server->log().dump();
}

INSTANTIATE_TEST_SUITE_P(TlsSetup, TlsSetup,
                         testing::ValuesIn(std::vector<KeyCase>{
                             {"KeyForNobodyElse", false, 0600, true},
                             {"KeyForOthersToRead", false, 0604, false},
                             {"KeyForTheGroupToRead", false, 0640, false},
                             {"KeyForTheGroupToChange", false, 0620, false},
                             {"NoKeyFile", false, std::nullopt, false},
                             {"KeyOfAnotherCertificate", true, 0600, false},
                         }),
                         CaseLabel());

}  // namespace
