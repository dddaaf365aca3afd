// The grammar's owner of string arguments: replacing and freeing, and a secret
// that stays secret over every replacement.
#include <gtest/gtest.h>

#include <cstring>

#include "command/owned_string.h"

namespace {

// A password replaced twice is still a password: the object that holds it lives on
// through every reset, so the wipe applies to each text it lets go.
TEST(OwnedString, ResetKeepsTheSecretAndTakesTheNewText) {
    OwnedString password;
    password.secret = true;
    for (const char* text : {"first-word", "second-word", "third-word"}) {
        char* copy = strdup_or_die(text);
        password.reset(copy);
        EXPECT_EQ(password.text, copy);
        EXPECT_STREQ(password.text, text);
        EXPECT_TRUE(password.secret);
    }
    password.reset(nullptr);
    EXPECT_EQ(password.text, nullptr);
    EXPECT_TRUE(password.secret);
}

TEST(OwnedString, ReleaseFreesOnceAndLeavesNothing) {
    OwnedString path;
    path.reset(strdup_or_die("/some/path"));
    path.release();
    EXPECT_EQ(path.text, nullptr);
    path.release();  // nothing held: nothing freed again
    EXPECT_EQ(path.text, nullptr);
    EXPECT_FALSE(path.secret);
}

}  // namespace
