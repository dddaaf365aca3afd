// Python's ftplib.FTP_TLS against the server (the scenarios are in
// ftplib_tls_client.py): protected listings and transfers whose data connections
// resume the control connection's session, STAT and ABOR inside TLS during a
// download, data connections that start a session of their own or offer another
// session's, clear data connections where the class requires protection, and the
// replies of the TLS commands with and without a certificate configured.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

const std::string script = std::string(WHARFD_SOURCE_DIR) + "/tests/interop/ftplib_tls_client.py";

class TlsFtplib : public TlsInterop {
protected:
    void SetUp() override {
        TlsInterop::SetUp();
        if (HasFatalFailure()) return;
        site.add_file("pub/small.txt", "line one\nline two\n");
        site.add_file("home/bob/mine.txt", "bob's\n", {.uid = bob_uid, .gid = users_gid});
        site.add_file("home/bob/docs/guide.txt", "a guide\n", {.uid = bob_uid, .gid = users_gid});
    }

    ClientResult python(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"python3", script, "127.0.0.1",
                                         std::to_string(super->port()), certificates->ca};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run({.argv = argv, .timeout = Millis(30000)});
    }
};

TEST_F(TlsFtplib, ProtectedListingsAndTransfersResumeTheSession) {
    std::string data = patterned(700000, 4);
    ASSERT_TRUE(home.write("source.bin", data));
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"transfers", home.work("source.bin")});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
    EXPECT_EQ(checksum(read_file(bob_path("uploaded.bin")).value_or("")), checksum(data));
}

TEST_F(TlsFtplib, StatAndAbortInsideTlsDuringADownload) {
    // A slow download (128 KiB/s on 1 MiB), so STAT and ABOR surely come while it
    // runs.
    constexpr std::size_t size = 1024 * 1024;
    site.add_file("pub/huge.bin", patterned(size, 7));
    ASSERT_TRUE(configure_tls("rateget guest 128k\n"));
    ASSERT_TRUE(serve());
    ClientResult result = python({"abort", std::to_string(size)});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
}

TEST_F(TlsFtplib, DataConnectionWithASessionOfItsOwnIsRefused) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"stock"});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
}

TEST_F(TlsFtplib, DataConnectionWithAnotherSessionsTlsSessionIsRefused) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"foreign"});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
    EXPECT_EQ(super->sessions_started(), 2);
}

TEST_F(TlsFtplib, ClearDataConnectionsRefusedWhereProtectionIsRequired) {
    ASSERT_TRUE(configure_tls("tls all data\n"));
    ASSERT_TRUE(serve());
    ClientResult result = python({"clear_data"});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
    // The refused uploads (STOR, APPE, STOU) made no file and left the files they
    // named as they were.
    EXPECT_EQ(tree_checksums(bob_path("")),
              (std::map<std::string, std::string>{{"mine.txt", checksum("bob's\n")},
                                                  {"docs/guide.txt", checksum("a guide\n")}}));
}

// One command and the whole reply it must get (lines joined by "\n").
struct Exchange {
    std::string command;
    std::string reply;
};

struct ReplyCase {
    std::string label;
    bool certificate;           // wharfd.conf names the test certificate
    std::string configuration;  // more wharfd.conf lines
    std::vector<Exchange> dialogue;
    friend void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.label; }
};

const std::string features_without_tls =
    "211-Features supported\n MDTM\n MLST Type*;Size*;Modify*;Perm*;Unique*;\n REST STREAM\n"
    " SIZE\n TVFS\n211 End";
const std::string features_with_tls =
    "211-Features supported\n AUTH TLS\n MDTM\n MLST Type*;Size*;Modify*;Perm*;Unique*;\n PBSZ\n"
    " PROT\n REST STREAM\n SIZE\n TVFS\n211 End";
const Exchange auth_tls{"AUTH TLS", "234 Proceed with TLS negotiation."};
const Exchange pbsz{"PBSZ 0", "200 PBSZ=0"};
const Exchange user_bob{"USER bob", "331 User bob accepted, provide password."};
const Exchange pass_bob{"PASS secret", "230 User bob logged in."};
const std::string login_requires_tls = "530 Login requires TLS: send AUTH TLS first.";
const std::string not_implemented = "502 RFC 2228 authentication not implemented.";
const std::string no_auth_yet = "503 Please set authentication state with AUTH.";
const std::string no_pbsz_yet = "503 Please set protection buffer size with PBSZ.";
const std::string no_protection = "533 No protection enabled.";

class TlsReplies : public TlsFtplib, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TlsReplies, AnswerEachCommand) {
    const ReplyCase& c = GetParam();
    if (c.certificate)
        ASSERT_TRUE(configure_tls(c.configuration));
    else
        ASSERT_TRUE(site.write_etc("wharfd.conf", c.configuration));
    ASSERT_TRUE(serve());
    std::vector<std::string> arguments = {"dialogue"};
    std::string expected;
    for (const Exchange& exchange : c.dialogue) {
        arguments.push_back(exchange.command);
        expected += exchange.reply + "\n\n";
    }
    ClientResult result = python(arguments);
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, expected + "ok\n") << result;
}

INSTANTIATE_TEST_SUITE_P(
    TlsFtplib, TlsReplies,
    testing::ValuesIn(std::vector<ReplyCase>{
        // Without a certificate the RFC 2228 commands are refused as they always
        // were, before and after a login.
        {"NoCertificate",
         false,
         "",
         {{"FEAT", features_without_tls},
          {"AUTH TLS", not_implemented},
          {"PBSZ 0", no_auth_yet},
          {"PROT P", no_pbsz_yet},
          {"CCC", no_protection},
          user_bob,
          pass_bob,
          {"AUTH TLS", not_implemented},
          {"FEAT", features_without_tls}}},
        {"ProtectionLevels",
         true,
         "",
         {{"FEAT", features_with_tls},
          auth_tls,
          {"AUTH TLS", "503 TLS is already active."},
          {"PROT P", no_pbsz_yet},
          pbsz,
          {"PROT S", "536 Protection level not supported."},
          {"PROT E", "536 Protection level not supported."},
          {"PROT X", "504 Unknown protection level."},
          {"PROT C", "200 Protection level set to Clear."},
          {"PROT P", "200 Protection level set to Private."},
          {"CCC", "534 CCC refused: the control connection stays encrypted."},
          {"FEAT", features_with_tls},
          user_bob,
          pass_bob,
          {"FEAT", features_with_tls}}},
        {"AuthSslInLowerCase", true, "", {{"auth ssl", auth_tls.reply}, pbsz}},
        {"AuthTlsC", true, "", {{"AUTH TLS-C", auth_tls.reply}, pbsz}},
        // TLS is optional by default: an unknown mechanism changes nothing, and a
        // login in the clear works.
        {"UnknownMechanismThenClearLogin",
         true,
         "",
         {{"AUTH GSSAPI", "504 Unknown AUTH mechanism."},
          {"PBSZ 0", no_auth_yet},
          {"PROT P", no_pbsz_yet},
          {"CCC", no_protection},
          user_bob,
          pass_bob,
          {"FEAT", features_with_tls}}},
        // A class with tls off: offered before USER, not after the login.
        {"ClassWithTlsOff",
         true,
         "tls real off\n",
         {{"FEAT", features_with_tls},
          user_bob,
          pass_bob,
          {"FEAT", features_without_tls},
          {"AUTH TLS", not_implemented},
          {"PBSZ 0", no_auth_yet}}},
        // A real user's USER is refused in the clear, a guest's PASS; after AUTH
        // TLS both go through.
        {"LoginRequiresTls",
         true,
         "tls all login\n",
         {{"USER bob", login_requires_tls},
          {"USER ftp", "331 Guest login ok, type your name as password."},
          {"PASS guest@example.org", login_requires_tls},
          auth_tls,
          user_bob,
          pass_bob}},
        // Both: the login, then every transfer or listing before PROT P.
        {"AllRequiresLoginAndData",
         true,
         "tls all all\n",
         {{"USER bob", login_requires_tls},
          auth_tls,
          user_bob,
          pass_bob,
          {"PORT 127,0,0,1,4,1", "200 PORT command successful."},
          {"LIST", "521 Data connections must be protected: send PROT P."},
          pbsz,
          {"PROT C", "200 Protection level set to Clear."},
          {"NLST", "521 Data connections must be protected: send PROT P."}}},
    }),
    CaseLabel());

}  // namespace
