// wget against the server: a recursive anonymous mirror, and continuing a partly
// downloaded file.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "interop_fixture.h"

namespace {

// Checks wget against the server in two cases: a recursive anonymous mirror of pub, and resuming a
// partial download. SetUp fills the site with a fixed file tree and keeps its contents in tree,
// which each test uses as the expected result. wget() builds a quiet, single-try command with a
// 30-second limit, to which each test adds its own arguments.
class Wget : public Interop {
protected:
    void SetUp() override {
        Interop::SetUp();
        tree = {
            {"pub/readme.txt", "read me\n"},
            {"pub/top.bin", patterned(250000, 4)},
            {"pub/docs/guide.txt", "a guide\nin two lines\n"},
            {"pub/docs/sub/data.bin", patterned(123457, 5)},
            {"pub/docs/sub/name with blanks.txt", "blanks\n"},
        };
        for (const auto& [name, content] : tree)
            site.add_file(name, content);
        // Beside the mirrored directory: -np must keep wget out of it.
        site.add_file("other/elsewhere.txt", "not mirrored\n");
    }

    static ClientCommand wget(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"wget", "--no-verbose", "--tries=1", "--timeout=10"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return {.argv = argv, .timeout = Millis(30000)};
    }

    std::map<std::string, std::string> tree;
};

TEST_F(Wget, MirrorsTheAnonymousAreaRecursively) {
    ASSERT_TRUE(serve());
    // -nH drops the host directory, so mirrored paths start at pub/ and match the keys of tree.
    ClientResult result = run(wget({"-r", "-np", "-nH", url("/pub/")}));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : tree)
        expected[name] = checksum(content);
    // wget keeps the listings it parsed only with --no-remove-listing.
    EXPECT_EQ(tree_checksums(home.work(), ".listing"), expected) << result;
}

TEST_F(Wget, ContinuesAPartlyDownloadedFile) {
    ASSERT_TRUE(serve());
    std::string whole = tree["pub/top.bin"];
    // The local file holds the first 100000 of 250000 bytes, so wget should ask for the remaining
    // 150000 from that offset.
    ASSERT_TRUE(home.write("top.bin", whole.substr(0, 100000)));
    ClientResult result = run(wget({"-d", "--continue", url("/pub/top.bin")}));
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    // -d makes wget print the commands it sends on standard error, which is where REST shows up.
    EXPECT_NE(result.errors.find("REST 100000"), std::string::npos) << result;
    EXPECT_EQ(checksum(read_file(home.work("top.bin")).value_or("")), checksum(whole));
}

}  // namespace
