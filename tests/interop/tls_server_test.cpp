// The server's own side of FTP over TLS under attack and misconfiguration: a
// stranger on the passive port, a client that does not wait for the 234, and
// certificates or keys that must not be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

const std::string attacks = std::string(WHARFD_SOURCE_DIR) + "/tests/interop/tls_attacks.py";

class TlsAttacks : public TlsInterop {
protected:
    ClientResult python(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"python3", attacks, "127.0.0.1",
                                         std::to_string(super->port(Connection::ipv4)),
                                         certificates->ca};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run({.argv = argv, .timeout = Millis(30000)});
    }
};

// Whoever reaches the passive port first from the client's host (checkportcmd
// lets that address through) makes a full handshake, is refused with 522 before a
// byte moves, and is refused again when it comes back with the session or ticket
// it got (TLS 1.3 hands out a ticket on every data connection);
// the client's own connection, resuming its control session, gets the file.
TEST_F(TlsAttacks, StrangerOnThePassivePortGetsNothing) {
    constexpr std::size_t size = 300000;
    site.add_file("pub/secret.bin", patterned(size, 3));
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    for (const char* version : {"1.2", "1.3"}) {
        ClientResult result = python({"theft", "pub/secret.bin", std::to_string(size), version});
        EXPECT_TRUE(result.succeeded()) << version << " " << result << server_log();
        EXPECT_EQ(result.output, "ok\n") << result;
    }
    EXPECT_TRUE(super->log().wait_for("did not resume the control connection's TLS session"))
        << server_log();
}

// Urgent data cannot travel inside TLS: an ABOR sent in the stream while the
// client reads nothing (the copy waits for room) is answered at once, and the
// session goes on with the data connection still open and unread.
TEST_F(TlsAttacks, AbortWhileTheClientReadsNothing) {
    // More than the loopback socket buffers of both ends hold.
    site.add_file("pub/large.bin", patterned(32 * 1024 * 1024, 5));
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"stalled-abort", "pub/large.bin"});
    EXPECT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
}

// A data connection the client resets in the middle of an upload is no end of
// data: the kernel drops what was not read yet, so the file would be cut short.
// The transfer fails (426) and the log calls it incomplete.
TEST_F(TlsAttacks, ResetUploadIsNotReportedComplete) {
    ASSERT_TRUE(configure_tls("upload guest on\n"));
    site.add_dir("incoming", {.mode = 0777});
    ASSERT_TRUE(serve());
    ClientResult result = python({"reset-upload", "incoming/cut.bin"});
    EXPECT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
}

// QUIT ends the TLS of the control connection with a close_notify: clients built
// on GnuTLS (lftp, FileZilla) report a connection closed without one as an error.
TEST_F(TlsAttacks, QuitEndsWithCloseNotify) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"clean-quit"});
    EXPECT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
}

// A handshake sent along with AUTH TLS lands in the plain input buffer, where TLS
// cannot take it: the session ends after the 234 instead of reading it as text.
TEST_F(TlsAttacks, HandshakeSentBeforeThe234EndsTheSession) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result = python({"pipelined"});
    EXPECT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(result.output, "ok\n") << result;
    EXPECT_TRUE(super->log().wait_for("sent data after AUTH TLS before its handshake"))
        << server_log();
}

// What the session process has mapped of OpenSSL.
bool maps_libssl(pid_t pid) {
    return file_content("/proc/" + std::to_string(pid) + "/maps").find("libssl.so") !=
           std::string::npos;
}

// A session without a certificate never loads OpenSSL (under a super-server its
// loading would cost every session process); one with a certificate has it
// from its start, before any chroot could hide the library.
TEST_F(TlsInterop, OpensslIsLoadedOnlyWithACertificate) {
    auto plain = ServerProcess::start(site);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->client().read_reply().code, 220);
    EXPECT_EQ(plain->client().command("AUTH TLS").code, 502);
    EXPECT_FALSE(maps_libssl(plain->pid()));

    ASSERT_TRUE(configure_tls());
    auto secured = ServerProcess::start(site);
    ASSERT_NE(secured, nullptr);
    EXPECT_EQ(secured->client().read_reply().code, 220);
    EXPECT_TRUE(maps_libssl(secured->pid()));
}

// Writes `content` to `path` and gives the file `mode`.
bool write_with_mode(const std::string& path, const std::string& content, mode_t mode) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    ok = std::fclose(file) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

struct BrokenSetup {
    const char* label;
    // wharfd.conf lines, with %c for the certificate, %k for the key and %s for
    // the site's scratch files.
    const char* config;
    mode_t key_mode;     // the key file's mode
    const char* logged;  // what the log line says after the file's name
};

const BrokenSetup broken_setups[] = {
    {"MissingCertificate", "tlscert all %s/absent.pem\ntlskey all %k\n", 0600,
     "absent.pem: No such file or directory"},
    {"MissingKey", "tlscert all %c\ntlskey all %s/absent.key\n", 0600,
     "absent.key: No such file or directory"},
    {"KeyReadableByOthers", "tlscert all %c\ntlskey all %k\n", 0604,
     "mode 0604 lets others read or change the key"},
    {"KeyWritableByGroup", "tlscert all %c\ntlskey all %k\n", 0620,
     "mode 0620 lets others read or change the key"},
    {"KeyOfAnotherCertificate", "tlscert all %c\ntlskey all %s/other.key\n", 0600,
     "the key does not fit the certificate"},
    {"CertificateIsNoCertificate", "tlscert all %s/garbage.pem\ntlskey all %k\n", 0600,
     "garbage.pem: "},
    {"KeyInTheCertificatesFileMissing", "tlscert all %c\n", 0600, "server.pem: "},
};

class TlsSetup : public TlsInterop, public testing::WithParamInterface<BrokenSetup> {
protected:
    // The configuration of `setup` with its placeholders filled in, the key file
    // made with its mode.
    std::string prepare(const BrokenSetup& setup) {
        std::string key = site.file_path("server.key");
        std::string content = file_content(certificates->key);
        EXPECT_TRUE(write_with_mode(key, content, setup.key_mode));
        EXPECT_TRUE(write_with_mode(site.file_path("other.key"),
                                    file_content(certificates->bad_key), 0600));
        EXPECT_TRUE(write_with_mode(site.file_path("garbage.pem"), "not a certificate\n", 0644));
        std::string config;
        for (const char* c = setup.config; *c != '\0'; ++c) {
            if (*c != '%') {
                config += *c;
                continue;
            }
            ++c;
            if (*c == 'c') config += certificates->cert;
            if (*c == 'k') config += key;
            if (*c == 's') config += site.dir();
        }
        return config;
    }
};

// The admin asked for TLS: a session that cannot have it is refused, not served
// in the clear, and the log names the file and what is wrong with it.
TEST_P(TlsSetup, UnusableCertificateOrKeyRefusesTheSession) {
    const BrokenSetup& setup = GetParam();
    ASSERT_TRUE(site.write_etc("wharfd.conf", prepare(setup)));
    auto server = ServerProcess::start(site);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client().read_reply().raw,
              "421 Service not available: TLS is not set up correctly.\r\n");
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(1));
    auto line = server->log().wait_for("TLS certificate or key unusable: ");
    ASSERT_TRUE(line.has_value()) << server->log().dump();
    EXPECT_NE(line->message.find(setup.logged), std::string::npos) << line->message;
}

// -D checks the files before it listens, and says what is wrong on its standard
// error (here the test's socket).
TEST_P(TlsSetup, StandaloneServerDoesNotStart) {
    const BrokenSetup& setup = GetParam();
    ASSERT_TRUE(site.write_etc("wharfd.conf", prepare(setup)));
    auto server = ServerProcess::start(site, {.arguments = {"-D", "-f"}});
    ASSERT_NE(server, nullptr);
    std::optional<std::string> said = server->client().read_until_eof();
    ASSERT_TRUE(said.has_value());
    EXPECT_NE(said->find("wharfd: TLS certificate or key unusable: "), std::string::npos) << *said;
    EXPECT_NE(said->find(setup.logged), std::string::npos) << *said;
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(1));
}

INSTANTIATE_TEST_SUITE_P(Files, TlsSetup, testing::ValuesIn(broken_setups), CaseLabel());

// A key its group may read (Debian's ssl-cert group) is fine; a certificate named
// for one class only is not used: one certificate serves the whole server.
TEST_F(TlsInterop, GroupReadableKeyServesAndClassCertificateIsIgnored) {
    std::string key = site.file_path("group.key");
    ASSERT_TRUE(site.write_etc("wharfd.conf",
                               "tlscert all " + certificates->cert + "\ntlskey all " + key + "\n"));
    ASSERT_TRUE(write_with_mode(key, file_content(certificates->key), 0640));
    auto server = ServerProcess::start(site);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client().read_reply().code, 220);
    EXPECT_EQ(server->client().command("AUTH TLS").raw, "234 Proceed with TLS negotiation.\r\n");

    ASSERT_TRUE(site.write_etc(
        "wharfd.conf", "tlscert real " + certificates->cert + "\ntlskey real " + key + "\n"));
    auto plain = ServerProcess::start(site);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->client().read_reply().code, 220);
    EXPECT_EQ(plain->client().command("AUTH TLS").raw,
              "502 RFC 2228 authentication not implemented.\r\n");
    EXPECT_EQ(plain->client().command("USER bob").code, 331);
    EXPECT_TRUE(plain->log().wait_for("tlscert applies to the whole server"))
        << plain->log().dump();
}

}  // namespace
