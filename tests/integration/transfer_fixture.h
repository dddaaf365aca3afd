// The site the transfer tests share: bob with a password, guests admitted, a small
// file in pub/ and a world-writable incoming/.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"

class TransferSite : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        bob_uid = site.add_user({.name = "bob", .password = "secret"});
        site.write_etc("ftpusers", "ftp allow\nanonymous allow\nbob allow\n* deny\n");
        site.add_file("pub/small.txt", "line one\nline two\n");
        site.add_dir("incoming", {.mode = 0777});
    }

    // A logged-in session: as a guest by default, as bob with `real`.
    std::unique_ptr<ServerProcess> session(bool real = false,
                                           std::vector<std::string> arguments = {}) {
        return start_logged_in(site, real ? "bob" : "ftp", real ? "secret" : "guest@example.org",
                               {.arguments = std::move(arguments)});
    }

    TestSite site;
    uid_t bob_uid = 0;
};
