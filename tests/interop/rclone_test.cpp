// rclone's FTP backend against the server, with the command lines the README
// gives: a nested tree copied down and back up over EPSV, PASV, IPv6 and under a
// class session limit, a recursive JSON listing, and a sync that deletes. rclone
// runs with --ftp-disable-mlsd: its MLSD parser takes the listed directory's own
// entry (type cdir, named by its absolute path) for a subdirectory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "interop_fixture.h"

namespace {

class Rclone : public Interop {
protected:
    void SetUp() override {
        Interop::SetUp();
        Attributes bobs{.uid = bob_uid, .gid = users_gid};
        tree = {
            {"top.txt", "top level\nsecond line\n"},
            {"name with blanks.txt", "blanks\n"},
            {".hidden", "a dot file\n"},
            {"empty.dat", ""},
            {"other/leaf.txt", "leaf\n"},
            {"sub/one.bin", patterned(70000, 1)},
            {"sub/deeper/three.bin", patterned(300000, 3)},
            {"sub/deeper/still deeper/four.txt", "four\n"},
        };
        for (const auto& [name, content] : tree)
            site.add_file("home/bob/tree/" + name, content, bobs);
        // add_file made the directories root's; bob must own the tree he syncs.
        for (const char* dir : directories)
            site.add_dir(std::string("home/bob/tree") + (*dir != '\0' ? "/" : "") + dir, bobs);
        ASSERT_TRUE(write_file(home.home() + "/rclone.conf", ""));
    }

    // The remote `path` in bob's home as an rclone connection string, the
    // password obscured as rclone wants it.
    std::string remote(const std::string& path, Connection family = Connection::ipv4) {
        if (obscured_password.empty()) {
            ClientResult result = run({.argv = {"rclone", "obscure", "secret"}});
            EXPECT_TRUE(result.succeeded()) << result;
            obscured_password = result.output.substr(0, result.output.find('\n'));
        }
        std::string host = family == Connection::ipv6 ? "'[::1]'" : "127.0.0.1";
        return ":ftp,host=" + host + ",port=" + std::to_string(super->port(family)) +
               ",user=bob,pass='" + obscured_password + "',disable_mlsd=true:" + path;
    }

    // rclone <arguments> with a private, empty configuration, no retries that could
    // hide a failed command, and bounded waits.
    ClientCommand rclone(std::vector<std::string> arguments) const {
        std::vector<std::string> argv = {"rclone",
                                         "--config",
                                         home.home() + "/rclone.conf",
                                         "-v",
                                         "--retries",
                                         "1",
                                         "--low-level-retries",
                                         "1",
                                         "--contimeout",
                                         "5s",
                                         "--timeout",
                                         "10s"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return {.argv = argv, .timeout = Millis(30000)};
    }

    // Runs rclone and then waits until every session it opened has ended, so the
    // next run starts with the class's session count at zero.
    ClientResult run_rclone(std::vector<std::string> arguments) {
        ClientResult result = run(rclone(std::move(arguments)));
        EXPECT_TRUE(super->wait_all_ended()) << server_log();
        return result;
    }

    // Every command line the sessions received ("command: ..." under -d).
    std::vector<std::string> commands_received() {
        std::vector<std::string> commands;
        for (const std::string& message : super->log().messages())
            if (message.rfind("command: ", 0) == 0) commands.push_back(message.substr(9));
        return commands;
    }

    static constexpr const char* directories[] = {"", "other", "sub", "sub/deeper",
                                                  "sub/deeper/still deeper"};
    FileTree tree;
    std::string obscured_password;
};

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

struct CopyCase {
    std::string label;
    Connection family;
    std::vector<std::string> options;
    std::string wharfd_conf;      // the class settings of the case
    std::string passive_command;  // what rclone must have sent for its data connections
    friend void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }
};

class RcloneCopy : public Rclone, public testing::WithParamInterface<CopyCase> {};

TEST_P(RcloneCopy, CopiesANestedTreeDownAndUp) {
    ASSERT_TRUE(site.write_etc("wharfd.conf", GetParam().wharfd_conf));
    ASSERT_TRUE(serve());
    std::vector<std::string> down = {"copy", remote("tree", GetParam().family), "tree-down"};
    down.insert(down.end(), GetParam().options.begin(), GetParam().options.end());
    ClientResult result = run_rclone(down);
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(tree_checksums(home.work("tree-down")), checksums_of(tree)) << result;

    std::vector<std::string> up = {"copy", "tree-down", remote("tree-up", GetParam().family)};
    up.insert(up.end(), GetParam().options.begin(), GetParam().options.end());
    result = run_rclone(up);
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(tree_checksums(bob_path("tree-up")), checksums_of(tree)) << result;
    // Uploads and the directories made for them belong to the user.
    for (const char* path : {"tree-up/sub/deeper/still deeper", "tree-up/sub/deeper/three.bin"}) {
        struct stat status {};
        ASSERT_EQ(stat(bob_path(path).c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, bob_uid) << path;
    }

    std::vector<std::string> commands = commands_received();
    EXPECT_TRUE(any_starts_with(commands, GetParam().passive_command)) << server_log();
    EXPECT_TRUE(any_starts_with(commands, "LIST ")) << server_log();
    EXPECT_FALSE(any_starts_with(commands, "MLSD")) << server_log();
    // No session was turned away at the class's limit and retried.
    for (const std::string& message : super->log().messages())
        EXPECT_EQ(message.find("<--- 530"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Rclone, RcloneCopy,
                         testing::ValuesIn(std::vector<CopyCase>{
                             {"Epsv", Connection::ipv4, {}, "", "EPSV"},
                             {"Pasv", Connection::ipv4, {"--ftp-disable-epsv"}, "", "PASV"},
                             {"Ipv6", Connection::ipv6, {}, "", "EPSV"},
                             // A class limit of three sessions: rclone needs one connection more
                             // than its transfers and checkers together.
                             {"WithinAClassLimit",
                              Connection::ipv4,
                              {"--ftp-concurrency", "3", "--transfers", "1", "--checkers", "1"},
                              "limit all 3\n",
                              "EPSV"},
                         }),
                         CaseLabel());

TEST_F(Rclone, ListsTheTreeRecursivelyAsJson) {
    ASSERT_TRUE(serve());
    ClientResult result = run_rclone({"lsjson", "-R", remote("tree")});
    ASSERT_TRUE(result.succeeded()) << result << server_log();

    // One object per line: {"Path":"...","Name":...,"Size":N,...,"IsDir":bool}.
    std::map<std::string, std::pair<long long, bool>> listed;
    const std::regex entry(R"rx(\{"Path":"([^"]*)".*"Size":(-?[0-9]+),.*"IsDir":(true|false))rx");
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        std::string line = result.output.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, entry))
            listed[match[1]] = {std::stoll(match[2]), match[3] == "true"};
        start = end + 1;
    }
    std::map<std::string, std::pair<long long, bool>> expected;
    for (const auto& [name, content] : tree)
        expected[name] = {static_cast<long long>(content.size()), false};
    for (const char* dir : directories)
        if (*dir != '\0') expected[dir] = {-1, true};
    EXPECT_EQ(listed, expected) << result;
}

TEST_F(Rclone, SyncMakesTheServerTreeEqualToTheLocalOne) {
    ASSERT_TRUE(serve());
    // The local tree: one file changed, one gone with its directory, one new. The
    // change alters the size: the server keeps no modification times that rclone
    // could set, so rclone tells changed files by their size alone.
    FileTree local;
    for (const auto& [name, content] : tree) {
        if (name == "other/leaf.txt") continue;
        local.emplace_back(name,
                           name == "top.txt" ? "top level, now with a third line\n" : content);
    }
    local.emplace_back("sub/deeper/new.bin", patterned(12345, 9));
    for (const auto& [name, content] : local)
        ASSERT_TRUE(home.write("local/" + name, content));

    ClientResult result = run_rclone({"sync", "local", remote("tree")});
    ASSERT_TRUE(result.succeeded()) << result << server_log();
    EXPECT_EQ(tree_checksums(bob_path("tree")), checksums_of(local)) << result;
    struct stat status {};
    EXPECT_NE(stat(bob_path("tree/other").c_str(), &status), 0)
        << "the directory left empty by the sync was not removed";

    std::vector<std::string> commands = commands_received();
    for (const char* sent : {"DELE tree/other/leaf.txt", "RMD tree/other", "STOR tree/top.txt",
                             "STOR tree/sub/deeper/new.bin"})
        EXPECT_TRUE(any_starts_with(commands, sent)) << sent << "\n" << server_log();
}

}  // namespace
