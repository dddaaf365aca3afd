// lftp (GnuTLS) against the server over TLS: a tree with a subdirectory and a file
// of a few MiB mirrored down and back up, control and data connections protected
// and the server's certificate verified against the test authority.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

class TlsLftp : public TlsInterop {
protected:
    void SetUp() override {
        TlsInterop::SetUp();
        if (HasFatalFailure()) return;
        Attributes bobs{.uid = bob_uid, .gid = users_gid};
        tree = {
            {"top.txt", "top level\nsecond line\n"},
            {"name with blanks.txt", "blanks\n"},
            {"sub/one.bin", patterned(70000, 1)},
            {"sub/big.bin", patterned(3 * 1024 * 1024 + 17, 2)},
            {"sub/deeper/three.txt", "three\n"},
        };
        for (const auto& [name, content] : tree)
            site.add_file("home/bob/tree/" + name, content, bobs);
        for (const char* dir : {"tree", "tree/sub", "tree/sub/deeper"})
            site.add_dir(std::string("home/bob/") + dir, bobs);
    }

    // lftp -d -c "<settings> open ...; <commands>" as bob: stop at the first failing
    // command, retry once, time out soon, and insist on TLS for the control and the
    // data connections with the certificate verified against the test authority.
    ClientCommand lftp(const std::string& passive, const std::string& commands) const {
        std::string script =
            "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 10; "
            "set net:reconnect-interval-base 1; set ftp:passive-mode " +
            passive + "; set ssl:ca-file " + certificates->ca +
            "; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
            "set ftp:ssl-protect-list true; set ssl:verify-certificate yes; "
            "open -u bob,secret " +
            url("") + "; " + commands;
        return {.argv = {"lftp", "-d", "-c", script}, .timeout = Millis(60000)};
    }

    FileTree tree;
};

struct MirrorCase {
    std::string label;
    std::string passive;       // ftp:passive-mode
    std::string data_command;  // what lftp must have sent for its data connections
    friend void PrintTo(const MirrorCase& c, std::ostream* out) { *out << c.label; }
};

class TlsLftpMirror : public TlsLftp, public testing::WithParamInterface<MirrorCase> {};

TEST_P(TlsLftpMirror, CopiesATreeDownAndUp) {
    ASSERT_TRUE(configure_tls());
    ASSERT_TRUE(serve());
    ClientResult result =
        run(lftp(GetParam().passive, "mirror tree tree-down; mirror -R tree-down tree-up"));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    for (const std::string& step :
         {std::string("---> AUTH TLS"), std::string("<--- 234 "), std::string("---> PROT P"),
          std::string("<--- 200 Protection level set to Private."), GetParam().data_command})
        EXPECT_NE(result.errors.find(step), std::string::npos) << step << "\n" << result;
    // Protection stayed on for every transfer.
    EXPECT_EQ(result.errors.find("---> PROT C"), std::string::npos) << result;
    EXPECT_EQ(tree_checksums(home.work("tree-down")), checksums_of(tree)) << result;
    EXPECT_EQ(tree_checksums(bob_path("tree-up")), checksums_of(tree)) << result;
    // Every data connection resumed the control connection's session.
    EXPECT_TRUE(super->wait_all_ended()) << server_log();
    for (const std::string& message : super->log().messages())
        EXPECT_EQ(message.find("did not resume"), std::string::npos) << server_log();
}

INSTANTIATE_TEST_SUITE_P(TlsLftp, TlsLftpMirror,
                         testing::ValuesIn(std::vector<MirrorCase>{
                             {"Passive", "yes", "---> PASV"},
                             {"Active", "no", "---> PORT 127,0,0,1,"},
                         }),
                         CaseLabel());

}  // namespace
