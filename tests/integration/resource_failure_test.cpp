// Allocations that fail inside the server, made to fail by a preloaded library
// (tests/programs/failing_alloc.cpp): the PAM conversation fails the login instead
// of ending the process inside the PAM library.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"

namespace {

// The preload and the sanitizer runtime both want to come first.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool preload_works = false;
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
    auto server = ServerProcess::start(site, failing(std::string("WHARFD_FAIL_STRDUP=") + password));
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
    EXPECT_TRUE(server->log().wait_for("auth_conv: Cannot allocate memory")) << server->log().dump();
}

}  // namespace
