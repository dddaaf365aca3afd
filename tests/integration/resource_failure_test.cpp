// Allocations that fail inside the server, made to fail by a preloaded library
// (tests/programs/failing_alloc.cpp): the PAM conversation fails the login instead
// of ending the process inside the PAM library, and a command-pipe argument vector
// that cannot grow ends the session instead of running a command with part of it.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"

namespace {

// The preload and the sanitizer runtime both want to come first. g++ announces
// AddressSanitizer with __SANITIZE_ADDRESS__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool preload_works = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool preload_works = false;
#else
constexpr bool preload_works = true;
#endif
#else
constexpr bool preload_works = true;
#endif

ServerOptions failing(std::string what) {
    return {.environment = {std::string("LD_PRELOAD=") + FAILING_ALLOC_LIBRARY, std::move(what)}};
}

class ResourceFailure : public testing::Test {
protected:
    void SetUp() override {
        if (!preload_works) GTEST_SKIP() << "no preloaded library under the sanitizers";
        ASSERT_TRUE(site.ok());
        site.add_user({.name = "bob", .password = "secret"});
        site.write_etc("ftpusers", "");
    }

    TestSite site;
};

// The password's copy for PAM cannot be made: the conversation answers PAM with an
// error, the login fails like a wrong password, and the session goes on.
TEST_F(ResourceFailure, PamConversationFailsTheLoginAndTheSessionGoesOn) {
    constexpr const char* password = "no-room-for-this-password";
    auto server =
        ServerProcess::start(site, failing(std::string("WHARFD_FAIL_STRDUP=") + password));
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.read_reply().code, 220);
    EXPECT_EQ(client.command("USER bob").raw, "331 User bob accepted, provide password.\r\n");
    EXPECT_EQ(client.command(std::string("PASS ") + password).raw, "530 Login incorrect.\r\n");
    // One failure so far: USER waits a second.
    EXPECT_EQ(client.command("USER bob", std::chrono::seconds(10)).raw,
              "331 User bob accepted, provide password.\r\n");
    EXPECT_EQ(client.command("PASS secret").raw, "230 User bob logged in.\r\n");
    EXPECT_EQ(client.command("QUIT").code, 221);
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    EXPECT_TRUE(server->log().wait_for("auth_conv: Cannot allocate memory"))
        << server->log().dump();
}

// More names than a fresh string list holds: the list must grow, and cannot. The
// session ends as on any allocation failure; no listing of part of the names is
// sent as a success.
TEST_F(ResourceFailure, CommandPipeArgumentsThatCannotGrowEndTheSession) {
    constexpr int file_count = 25;
    for (int i = 0; i < file_count; ++i)
        ASSERT_TRUE(site.add_file("home/bob/file" + std::to_string(i), "x\n"));
    struct Case {
        const char* command;
        bool passive_first;
    } cases[] = {{"STAT *", false}, {"LIST *", true}};
    for (const Case& c : cases) {
        auto server = start_logged_in(site, "bob", "secret", failing("WHARFD_FAIL_SL_ADD=1"));
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        if (c.passive_first) {
            EXPECT_EQ(client.command("PASV").code, 227);
        }
        EXPECT_EQ(client.command(c.command).raw,
                  "451 Error in server: Local resource failure: malloc\r\n")
            << c.command;
        EXPECT_EQ(client.read_reply().raw, "221 Closing connection due to server error.\r\n");
        EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    }
}

}  // namespace
