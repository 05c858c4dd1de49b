/*
 * Checks makeSessionToken and tokensEqual: each token is lowercase hex whose length times four
 * equals kSessionTokenBits, sixty-four draws are all distinct, and only the identical whole text
 * compares equal.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "host/session_token.h"

namespace olvek::host {
namespace {

TEST(SessionToken, IsHexOfTheFullRandomWidthAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = makeSessionToken();
        ASSERT_TRUE(token);
        EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]+"))) << *token;
        // Each hex digit carries four bits, so 128 bits come out as 32 characters.
        EXPECT_EQ(token->size() * 4, static_cast<std::size_t>(kSessionTokenBits));
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_GE(kSessionTokenBits, 128);
}

TEST(SessionToken, ComparisonIsExactWholeText) {
    const std::string token = "3f9a0c";
    struct Case {
        const char* name;
        std::string received;
        bool equal;
    };
    const Case cases[] = {
        {"the same", "3f9a0c", true},
        {"last character differs", "3f9a0d", false},
        {"first character differs", "4f9a0c", false},
        {"one character short", "3f9a0", false},
        {"one character more", "3f9a0c0", false},
        {"repeated", "3f9a0c3f9a0c", false},
        {"empty", "", false},
        {"upper case", "3F9A0C", false},
        {"a NUL more", std::string("3f9a0c\0", 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokensEqual(token, c.received), c.equal) << "'" << c.received << "'";
    }
    // Two empty strings are equal; the empty row above fails only because the token it is compared
    // with is not empty.
    EXPECT_TRUE(tokensEqual("", ""));
    EXPECT_FALSE(tokensEqual("", "x"));
}

} // namespace
} // namespace olvek::host
