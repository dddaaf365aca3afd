// curl against the server over TLS (--ssl-reqd, with the test authority as its CA
// bundle): listings and downloads over passive data connections, several transfers
// in one session, a resumed download, an upload, a server certificate curl must
// refuse, and logins where the class requires TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

constexpr std::size_t big_size = 2 * 1024 * 1024 + 4321;
constexpr const char* login_requires_tls = "530 Login requires TLS: send AUTH TLS first.";

class TlsCurl : public TlsInterop {
protected:
    void SetUp() override {
        TlsInterop::SetUp();
        if (HasFatalFailure()) return;
        site.add_file("pub/small.txt", "line one\nline two\n");
        site.add_file("pub/big.bin", patterned(big_size, 5));
        site.add_file("home/bob/mine.txt", "bob's\n", {.uid = bob_uid, .gid = users_gid});
    }

    // curl as in the plain tests (no progress meter, the dialogue on standard error,
    // bounded times), plus `arguments`.
    static ClientCommand curl(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"curl", "-sS",        "-v", "--connect-timeout",
                                         "5",    "--max-time", "20"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return {.argv = argv};
    }
    // curl that insists on TLS for the control and the data connections, with the
    // test authority as its CA bundle.
    ClientCommand tls_curl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--ssl-reqd", "--cacert", certificates->ca});
        return curl(arguments);
    }

    // Every message the sessions logged, once all of them have ended.
    std::vector<std::string> messages_after_sessions() {
        EXPECT_TRUE(super->wait_all_ended()) << server_log();
        return super->log().messages();
    }
};

bool has_message_with(const std::vector<std::string>& messages, const std::string& needle) {
    for (const std::string& message : messages)
        if (message.find(needle) != std::string::npos) return true;
    return false;
}

struct DataConnectionCase {
    std::string label;
    std::vector<std::string> options;
    std::string client_sends;  // what curl's dialogue must show
    friend void PrintTo(const DataConnectionCase& c, std::ostream* out) { *out << c.label; }
};

class TlsCurlDataConnection : public TlsCurl,
                              public testing::WithParamInterface<DataConnectionCase> {};

// One protected data connection per session: the listing in one, the download in
// another. Active mode is not among the cases: curl 7.88.1 accepts the server's
// data connection but never starts its TLS handshake there, so both ends wait;
// lftp and ftplib cover active mode.
TEST_P(TlsCurlDataConnection, ListsAndDownloadsOverProtectedConnections) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    for (const auto& [path, output] : {std::pair<std::string, std::string>{"/pub/", "listing.txt"},
                                       {"/pub/big.bin", "big.bin"}}) {
        std::vector<std::string> arguments = GetParam().options;
        arguments.insert(arguments.end(), {url(path), "-o", output});
        ClientResult result = run(tls_curl(arguments));
        ASSERT_TRUE(result.succeeded()) << result << server_log();
        for (const std::string& step :
             {std::string("> AUTH "), std::string("< 234 Proceed with TLS negotiation."),
              std::string("> PBSZ 0\r\n"), std::string("> PROT P\r\n"),
              std::string("< 200 Protection level set to Private."), GetParam().client_sends})
            EXPECT_NE(result.errors.find(step), std::string::npos) << step << "\n" << result;
    }
    std::string listing = read_file(home.work("listing.txt")).value_or("");
    EXPECT_NE(listing.find("small.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" " + std::to_string(big_size) + " "), std::string::npos) << listing;
    EXPECT_EQ(checksum(read_file(home.work("big.bin")).value_or("")),
              checksum(patterned(big_size, 5)));
}

INSTANTIATE_TEST_SUITE_P(TlsCurl, TlsCurlDataConnection,
                         testing::ValuesIn(std::vector<DataConnectionCase>{
                             {"Epsv", {"--ftp-pasv"}, "> EPSV\r\n"},
                             {"Pasv", {"--ftp-pasv", "--disable-epsv"}, "> PASV\r\n"},
                         }),
                         CaseLabel());

struct VersionCase {
    std::string label;
    std::vector<std::string> options;
    std::string version;  // as curl names the protocol it got
    friend void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }
};

class TlsCurlTransfers : public TlsCurl, public testing::WithParamInterface<VersionCase> {};

// A listing and two downloads in one session: every data connection must resume
// the control connection's session, the third as well as the first.
TEST_P(TlsCurlTransfers, SeveralTransfersInOneSession) {
    site.add_file("pub/other.bin", patterned(300000, 9));
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    std::vector<std::string> arguments = GetParam().options;
    arguments.insert(arguments.end(), {url("/pub/"), "-o", "listing.txt", url("/pub/big.bin"), "-o",
                                       "big.bin", url("/pub/other.bin"), "-o", "other.bin"});
    ClientResult result = run(tls_curl(arguments));
    EXPECT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_NE(result.errors.find("SSL connection using " + GetParam().version + " "),
              std::string::npos)
        << result;
    // curl exits with the status of its last transfer: each must have ended well.
    std::size_t completed = 0;
    for (std::size_t at = 0; (at = result.errors.find("< 226 ", at)) != std::string::npos; ++at)
        ++completed;
    EXPECT_EQ(completed, 3u) << result << server_log();
    EXPECT_NE(read_file(home.work("listing.txt")).value_or("").find("other.bin\n"),
              std::string::npos);
    EXPECT_EQ(checksum(read_file(home.work("big.bin")).value_or("")),
              checksum(patterned(big_size, 5)));
    EXPECT_EQ(checksum(read_file(home.work("other.bin")).value_or("")),
              checksum(patterned(300000, 9)));
    EXPECT_FALSE(has_message_with(messages_after_sessions(), "did not resume")) << server_log();
}

INSTANTIATE_TEST_SUITE_P(TlsCurl, TlsCurlTransfers,
                         testing::ValuesIn(std::vector<VersionCase>{
                             {"Tls12", {"--tls-max", "1.2"}, "TLSv1.2"},
                             {"Tls13", {"--tlsv1.3"}, "TLSv1.3"},
                         }),
                         CaseLabel());

TEST_F(TlsCurl, ResumesAPartialDownload) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    constexpr std::size_t had = 700001;
    ASSERT_TRUE(home.write("big.bin", patterned(big_size, 5).substr(0, had)));
    ClientResult result = run(tls_curl({"-C", "-", "-o", "big.bin", url("/pub/big.bin")}));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_NE(result.errors.find("> REST " + std::to_string(had) + "\r\n"), std::string::npos)
        << result;
    EXPECT_NE(result.errors.find("> PROT P\r\n"), std::string::npos) << result;
    EXPECT_EQ(checksum(read_file(home.work("big.bin")).value_or("")),
              checksum(patterned(big_size, 5)));
}

TEST_F(TlsCurl, UploadsAsARealUser) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    std::string data = patterned(900000, 8);
    ASSERT_TRUE(home.write("local.bin", data));
    ClientResult result = run(tls_curl(
        {"-u", "bob:secret", "-T", "local.bin", "--ftp-create-dirs", url("/made/uploaded.bin")}));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_NE(result.errors.find("> PROT P\r\n"), std::string::npos) << result;
    EXPECT_EQ(checksum(read_file(bob_path("made/uploaded.bin")).value_or("")), checksum(data));
    struct stat status {};
    ASSERT_EQ(stat(bob_path("made/uploaded.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, bob_uid);
}

TEST_F(TlsCurl, RefusesACertificateItsAuthorityDidNotSign) {
    // The server shows the self-signed certificate: curl, trusting the test
    // authority alone, must stop at the handshake, before any password is sent.
    ASSERT_TRUE(configure_tls("", true));
    ASSERT_TRUE(serve({.arguments = {"-d", "-l"}}));
    ClientResult result = run(tls_curl({"-u", "bob:secret", "-o", "got.txt", url("/mine.txt")}));
    EXPECT_EQ(result.status, ExitStatus::exit_code(60)) << result << server_log();
    EXPECT_NE(result.errors.find("< 234 "), std::string::npos) << result;
    EXPECT_EQ(result.errors.find("> USER"), std::string::npos) << result;
    EXPECT_FALSE(read_file(home.work("got.txt")).has_value());
    std::vector<std::string> messages = messages_after_sessions();
    EXPECT_FALSE(has_message_with(messages, "USER bob")) << server_log();
    EXPECT_FALSE(has_message_with(messages, "FTP LOGIN FROM")) << server_log();

    // The same certificate, trusted: the refusal above was for its issuer alone,
    // and a login shows in the log where the one above would have.
    result = run(curl({"--ssl-reqd", "--cacert", certificates->bad_cert, "-u", "bob:secret", "-o",
                       "got.txt", url("/mine.txt")}));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(read_file(home.work("got.txt")), "bob's\n");
    EXPECT_TRUE(has_message_with(messages_after_sessions(), "FTP LOGIN FROM")) << server_log();
}

struct LoginCase {
    std::string label;
    bool tls;
    std::vector<std::string> credentials;  // curl options
    std::string path;
    int curl_status;                    // 0, or 67: the login was refused
    std::vector<std::string> dialogue;  // lines curl's dialogue must show, in this order
    friend void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.label; }
};

class TlsCurlLogin : public TlsCurl, public testing::WithParamInterface<LoginCase> {};

TEST_P(TlsCurlLogin, LogsInOnlyOverTls) {
    ASSERT_TRUE(configure_tls("tls all login\n"));
    ASSERT_TRUE(serve());
    std::vector<std::string> arguments = GetParam().credentials;
    arguments.insert(arguments.end(), {"-o", "got", url(GetParam().path)});
    ClientResult result = run(GetParam().tls ? tls_curl(arguments) : curl(arguments));
    EXPECT_EQ(result.status, ExitStatus::exit_code(GetParam().curl_status))
        << result << server_log();
    std::size_t at = 0;
    for (const std::string& line : GetParam().dialogue) {
        std::size_t found = result.errors.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << result;
        if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(read_file(home.work("got")).has_value(), GetParam().curl_status == 0) << result;
}

INSTANTIATE_TEST_SUITE_P(TlsCurl, TlsCurlLogin,
                         testing::ValuesIn(std::vector<LoginCase>{
                             {"RealUserInClear",
                              false,
                              {"-u", "bob:secret"},
                              "/mine.txt",
                              67,
                              {"> USER bob\r\n", std::string("< ") + login_requires_tls}},
                             // A guest's USER is accepted; the refusal comes at PASS.
                             {"GuestInClear",
                              false,
                              {},
                              "/pub/small.txt",
                              67,
                              {"> USER anonymous\r\n", "< 331 ", "> PASS ",
                               std::string("< ") + login_requires_tls}},
                             {"RealUserOverTls",
                              true,
                              {"-u", "bob:secret"},
                              "/mine.txt",
                              0,
                              {"< 234 ", "> USER bob\r\n", "< 230 "}},
                             {"GuestOverTls",
                              true,
                              {},
                              "/pub/small.txt",
                              0,
                              {"< 234 ", "> USER anonymous\r\n", "< 230 "}},
                         }),
                         CaseLabel());

}  // namespace
