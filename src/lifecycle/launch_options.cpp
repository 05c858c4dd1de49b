/*
 * Keeps the process's arguments in one list, repaired to UTF-8 when set, and answers every later
 * question by scanning that list; before setProcessArguments runs, each lookup finds nothing.
 * valuePosition locates an option's value for argumentValue and timingsRequested.
 * checkLaunchOptions stops at the first missing option, bad port text or out-of-range port.
 */
#include "launch_options.h"

#include <limits>

#include "hostlink/protocol.h"
#include "platform/current_locale.h"
#include "platform/utf8.h"

namespace olvek {
namespace {

std::vector<std::string>& argumentList() {
    static std::vector<std::string> arguments;
    return arguments;
}

} // namespace

void setProcessArguments(std::vector<std::string> arguments) {
    // Arguments are text: bytes that are not UTF-8 become U+FFFD, so the token
    // still reaches the host in "hello" instead of making it unsendable.
    for (auto& argument : arguments) argument = repairUtf8(argument);
    argumentList() = std::move(arguments);
}

const std::vector<std::string>& processArguments() { return argumentList(); }

namespace {

// Where `argumentValue(name)` finds its value, or nothing.
std::optional<std::size_t> valuePosition(const std::string& name) {
    const auto& arguments = processArguments();
    // Stopping before the last argument skips a name that has no value after it, and `i + 1`
    // cannot underflow on an empty list. With {"prog", "--port", "5"}, looking up "--port" gives
    // 2.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == name) return i + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> argumentValue(const std::string& name) {
    const auto position = valuePosition(name);
    if (!position) return std::nullopt;
    return processArguments()[*position];
}

bool timingsRequested() {
    const auto& arguments = processArguments();
    const auto portValue = valuePosition(protocol::kPortOption);
    const auto tokenValue = valuePosition(protocol::kTokenOption);
    // An empty optional compares unequal to every i, so a missing option excludes nothing. With
    // {"prog", "--token", flag}, the flag is the token's value, so the answer is false.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == protocol::kTimingsFlag && i != portValue && i != tokenValue) return true;
    }
    return false;
}

std::string selectLanguage() {
    const auto& arguments = processArguments();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].rfind("--", 0) != 0) return arguments[i];
    }
    return "zh";
}

std::optional<std::int64_t> parsePortText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so the most negative value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Integer division truncates toward zero, which rounds this negative bound up, so it
        // refuses exactly the digits that would take value below kMin. "9223372036854775808" still
        // reaches kMin, and after the loop it is refused unless the sign was "-".
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<LaunchOptions> checkLaunchOptions() {
    auto portText = argumentValue(protocol::kPortOption);
    if (!portText) return std::nullopt;
    auto token = argumentValue(protocol::kTokenOption);
    if (!token) return std::nullopt;
    auto port = parsePortText(*portText);
    if (!port) return std::nullopt;
    // The sign is checked here and not while parsing, so "-0" passes as 0, while "-1" and
    // "4294967296" give nothing.
    if (*port < 0 || *port > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return LaunchOptions{*port, *token};
}

std::string mapLocale(const std::string& language) {
    if (language == "en") return "en-US";
    if (language == "auto") return currentLocaleIdentifier();
    return "zh-CN";
}

} // namespace olvek
