/*
 * Checks currentLocaleIdentifier against combinations of LC_ALL, LC_MESSAGES and LANG. The fixture
 * saves the three variables before each case and restores or unsets them afterwards, so a case can
 * set or remove them freely. Per the expectations, the first non-empty variable in that order wins
 * and its .encoding and @modifier are dropped. C, C.UTF-8, POSIX or nothing set gives en_US_POSIX,
 * and bytes that are not UTF-8 are repaired.
 */
#include "platform/current_locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace olvek {
namespace {

// A null pointer means the variable is unset; an empty string means it is set but empty.
struct LocaleCase {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* identifier;
};

class CurrentLocale : public ::testing::TestWithParam<LocaleCase> {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        // The bound of 3 and the index order rely on SetUp having filled saved_ from kVariables in
        // that same order.
        for (std::size_t i = 0; i < 3; ++i) set(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;

    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST_P(CurrentLocale, IdentifierFromTheEnvironment) {
    const auto& c = GetParam();
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(currentLocaleIdentifier(), c.identifier);
}

// empty_lc_all_falls_to_lc_messages shows that an empty value is skipped like an unset one. The
// modifier is dropped along with the encoding, so zh_CN.GB18030@stroke gives zh_CN.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurrentLocale,
    ::testing::Values(LocaleCase{"lang_with_encoding", nullptr, nullptr, "en_US.UTF-8", "en_US"},
                      LocaleCase{"lc_all_wins", "de_DE.UTF-8", "fr_FR", "en_US", "de_DE"},
                      LocaleCase{"empty_lc_all_falls_to_lc_messages", "", "fr_FR.ISO-8859-1", "en_US", "fr_FR"},
                      LocaleCase{"lang_with_modifier", nullptr, nullptr, "sr_RS@latin", "sr_RS"},
                      LocaleCase{"lang_with_encoding_and_modifier", nullptr, nullptr, "zh_CN.GB18030@stroke", "zh_CN"},
                      LocaleCase{"c_locale", nullptr, nullptr, "C", "en_US_POSIX"},
                      LocaleCase{"c_utf8_locale", nullptr, nullptr, "C.UTF-8", "en_US_POSIX"},
                      LocaleCase{"posix_in_lc_all", "POSIX", nullptr, "en_US", "en_US_POSIX"},
                      LocaleCase{"nothing_set", nullptr, nullptr, nullptr, "en_US_POSIX"},
                      LocaleCase{"all_empty", "", "", "", "en_US_POSIX"},
                      LocaleCase{"invalid_utf8_in_lang", nullptr, nullptr, "xx_\xFF.UTF-8", "xx_\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace olvek
