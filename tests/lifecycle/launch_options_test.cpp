/*
 * Tests how the helper reads its command line. setProcessArguments installs an argument list, and
 * selectLanguage, checkLaunchOptions, argumentValue and timingsRequested then all read that same
 * list, so each case installs its arguments before querying. The launch table covers the language
 * together with the port and token options. parsePortText, mapLocale and the UTF-8 repair of
 * arguments each get a test of their own. Per the expectations, an option's value is the argument
 * right after its name, the first occurrence wins, and a missing token, a missing port or a port
 * outside 0 to 4294967295 refuses the launch.
 */
#include "lifecycle/launch_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace olvek {
namespace {

using Args = std::vector<std::string>;

// One launch: the language expected and, only when the launch is accepted, the port and token it
// yields.
struct LaunchCase {
    const char* name;
    Args arguments; // after the program path
    std::string lang;
    std::optional<std::int64_t> port; // nothing: the launch is refused
    std::string token;
};

class Launch : public ::testing::TestWithParam<LaunchCase> {};

// A program path is put first because position 0 is the path. Language and options are then both
// read from the one installed list.
TEST_P(Launch, LanguageAndOptions) {
    const auto& c = GetParam();
    Args all{"/path/to/helper"};
    all.insert(all.end(), c.arguments.begin(), c.arguments.end());
    setProcessArguments(all);
    EXPECT_EQ(selectLanguage(), c.lang);
    auto options = checkLaunchOptions();
    // ASSERT stops here when acceptance differs, so *c.port is never read from an empty optional.
    ASSERT_EQ(options.has_value(), c.port.has_value());
    if (options) {
        EXPECT_EQ(options->port, *c.port);
        EXPECT_EQ(options->token, c.token);
    }
}

// Option names are matched exactly: the cases show that other letter case and the name=value form
// do not match.
const char* P = "--olvek-socket-port";
const char* T = "--olvek-socket-token";

// The expected languages follow one rule: the first argument after the path that does not begin
// with two hyphens, or "zh" when there is none. So in options_first the token's value "tk" is the
// language, and in no_language the port's value "5000" is. In port_given_twice the first value
// wins (5000, not 6000). In port_followed_by_token_option the port's value is the token option's
// name, which does not parse, so the launch is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Launch,
    ::testing::Values(
        LaunchCase{"only_the_path", {}, "zh", std::nullopt, ""},
        LaunchCase{"typical", {"en", P, "5000", T, "abc"}, "en", 5000, "abc"},
        LaunchCase{"no_language", {P, "5000", T, "abc"}, "5000", 5000, "abc"},
        LaunchCase{"options_first", {T, "tk", P, "5000", "en"}, "tk", 5000, "tk"},
        LaunchCase{"only_options_names", {P, T}, "zh", std::nullopt, ""},
        LaunchCase{"single_hyphen_language", {"-x", P, "1", T, "t"}, "-x", 1, "t"},
        LaunchCase{"empty_language", {"", P, "1", T, "t"}, "", 1, "t"},
        LaunchCase{"port_option_last", {"en", T, "t", P}, "en", std::nullopt, ""},
        LaunchCase{"token_option_last", {"en", P, "5000", T}, "en", std::nullopt, ""},
        LaunchCase{"port_missing", {"en", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"port_followed_by_token_option", {"en", P, T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"port_given_twice", {"en", P, "5000", P, "6000", T, "t"}, "en", 5000, "t"},
        LaunchCase{"empty_token", {"en", P, "5000", T, ""}, "en", 5000, ""},
        LaunchCase{"token_that_looks_like_an_option", {"en", P, "5000", T, "--x"}, "en", 5000, "--x"},
        LaunchCase{"equals_form_not_recognized", {"en", "--olvek-socket-port=5000", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"option_name_case_matters", {"en", "--OLVEK-SOCKET-PORT", "5000", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"port_zero", {"en", P, "0", T, "t"}, "en", 0, "t"},
        LaunchCase{"port_beyond_16_bits", {"en", P, "70000", T, "t"}, "en", 70000, "t"},
        LaunchCase{"largest_32_bit_port", {"en", P, "4294967295", T, "t"}, "en", 4294967295LL, "t"},
        LaunchCase{"port_beyond_32_bits", {"en", P, "4294967296", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"negative_port", {"en", P, "-1", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"most_negative_port", {"en", P, "-9223372036854775808", T, "t"}, "en", std::nullopt, ""},
        LaunchCase{"minus_zero", {"en", P, "-0", T, "t"}, "en", 0, "t"},
        LaunchCase{"plus_and_leading_zeros", {"en", P, "+0005000", T, "t"}, "en", 5000, "t"},
        LaunchCase{"bad_port_text", {"en", P, "50 00", T, "t"}, "en", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One text for parsePortText and the signed 64-bit value it should give, or nothing. No port range
// applies here, so -42 is a value.
struct PortText {
    const char* name;
    const char* text;
    std::optional<std::int64_t> value;
};

class PortTextRule : public ::testing::TestWithParam<PortText> {};

TEST_P(PortTextRule, AcceptsSignedDecimalThatFits64Bits) {
    EXPECT_EQ(parsePortText(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Accepted: an optional single + or -, then one or more ASCII digits, within INT64_MIN to
// INT64_MAX. int64_max_after_many_zeros shows that leading zeros do not count toward overflow.
// Whitespace, a second sign, hex, separators, points, exponents and non-ASCII digits are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortTextRule,
    ::testing::Values(
        PortText{"plain", "5000", 5000}, PortText{"plus_sign", "+5000", 5000},
        PortText{"leading_zeros", "0005000", 5000}, PortText{"minus_zero", "-0", 0}, PortText{"plus_zero", "+0", 0},
        PortText{"zero", "0", 0}, PortText{"negative", "-42", -42},
        PortText{"int64_max", "9223372036854775807", INT64_MAX},
        PortText{"int64_min", "-9223372036854775808", INT64_MIN},
        PortText{"int64_max_after_many_zeros", "00000000000000000000009223372036854775807", INT64_MAX},
        PortText{"one_above_int64_max", "9223372036854775808", std::nullopt},
        PortText{"one_below_int64_min", "-9223372036854775809", std::nullopt},
        PortText{"twenty_nines", "99999999999999999999", std::nullopt}, PortText{"empty", "", std::nullopt},
        PortText{"plus_alone", "+", std::nullopt}, PortText{"minus_alone", "-", std::nullopt},
        PortText{"leading_space", " 5000", std::nullopt}, PortText{"trailing_space", "5000 ", std::nullopt},
        PortText{"hexadecimal", "0x1388", std::nullopt}, PortText{"digit_separator", "5_000", std::nullopt},
        PortText{"decimal_point", "50.0", std::nullopt}, PortText{"plus_then_minus", "+-5", std::nullopt},
        PortText{"two_minuses", "--5", std::nullopt}, PortText{"trailing_newline", "5000\n", std::nullopt},
        PortText{"arabic_indic_five", "\xD9\xA5", std::nullopt}, PortText{"arabic_indic_twelve", "١٢", std::nullopt},
        PortText{"exponent", "5e3", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// mapLocale matches exactly and case-sensitively. "en" and "zh" map to fixed tags, "auto" takes
// the environment's locale identifier, and every other text falls back to "zh-CN".
TEST(LocaleMapping, FromTheLanguage) {
    // LC_ALL outranks the other locale variables, so setting it alone fixes what "auto" gives. Its
    // encoding is dropped, which leaves fr_CA.
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    struct Case {
        const char* name;
        std::string language, locale;
    };
    const Case cases[] = {
        {"english", "en", "en-US"},
        {"auto takes the environment's locale", "auto", "fr_CA"},
        {"chinese", "zh", "zh-CN"},
        {"upper case is another name", "EN", "zh-CN"},
        {"capitalised auto is another name", "Auto", "zh-CN"},
        {"a region is another name", "en-US", "zh-CN"},
        {"another language", "fr", "zh-CN"},
        {"a number", "5000", "zh-CN"},
        {"empty", "", "zh-CN"},
        {"a trailing space", "en ", "zh-CN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mapLocale(c.language), c.locale) << c.language;
    }
    // Removed after the loop so that later tests do not see the value set here.
    unsetenv("LC_ALL");
}

// argumentValue scans from position 0, so even the path can match. It returns the argument after
// the first match, whatever that argument is, and gives nothing when the name is absent or comes
// last.
TEST(ArgumentValue, IncludesThePathAndTheNextArgumentWhateverItIs) {
    setProcessArguments({"--olvek-socket-port", "x"});
    EXPECT_EQ(argumentValue("--olvek-socket-port"), "x") << "position 0 is searched too";
    setProcessArguments({"/helper", "--a", "--b", "--b", ""});
    EXPECT_EQ(argumentValue("--a"), "--b");
    // "--b" is at positions 2 and 3. The first match wins, so its value is the second "--b", not
    // the empty string after it.
    EXPECT_EQ(argumentValue("--b"), "--b");
    EXPECT_EQ(argumentValue("--c"), std::nullopt);
    setProcessArguments({"/helper", "--a"});
    EXPECT_EQ(argumentValue("--a"), std::nullopt);
}

// The flag counts only at position 1 or later, and only where it is not taken as the port's or the
// token's value. A flag taken as a value does not hide a later, standalone one.
TEST(TimingsFlag, OnlyWhereItIsNotAnOptionsValue) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool requested;
    };
    const Case cases[] = {
        {"absent", {"/helper", "en", "--olvek-socket-port", "1", "--olvek-socket-token", "t"}, false},
        {"last", {"/helper", "en", "--olvek-socket-port", "1", "--olvek-socket-token", "t", "--olvek-timings"}, true},
        {"first", {"/helper", "--olvek-timings", "en", "--olvek-socket-port", "1", "--olvek-socket-token", "t"}, true},
        {"the token's value",
         {"/helper", "en", "--olvek-socket-port", "1", "--olvek-socket-token", "--olvek-timings"},
         false},
        {"the port's value, and later on its own",
         {"/helper", "--olvek-socket-port", "--olvek-timings", "--olvek-socket-token", "t", "--olvek-timings"},
         true},
        {"the port's value only",
         {"/helper", "--olvek-socket-port", "--olvek-timings", "--olvek-socket-token", "t"},
         false},
        {"a token equal to the flag does not hide a later flag",
         {"/helper", "--olvek-socket-token", "--olvek-timings", "--olvek-timings"},
         true},
        {"the program's own path", {"--olvek-timings"}, false},
        {"another spelling", {"/helper", "--olvek-timings=yes", "--Olvek-Timings", "-olvek-timings"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setProcessArguments(c.arguments);
        EXPECT_EQ(timingsRequested(), c.requested);
    }
    setProcessArguments({"/helper", "--olvek-timings", "en", "--olvek-socket-port", "1", "--olvek-socket-token", "t"});
    EXPECT_EQ(selectLanguage(), "en") << "language selection skips the flag";
}

// Arguments are repaired when installed: each byte that is not valid UTF-8 becomes the three-byte
// replacement character, so the three-byte token comes back as five bytes.
TEST(ProcessArguments, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    setProcessArguments({"/helper", "en", "--olvek-socket-port", "5000", "--olvek-socket-token", "t\xFFk"});
    auto options = checkLaunchOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->token, "t\xEF\xBF\xBDk");
}

} // namespace
} // namespace olvek
