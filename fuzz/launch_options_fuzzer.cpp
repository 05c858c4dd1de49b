// The argument list (NUL-separated arguments) through language selection,
// the option check and the port text rule, against a straightforward
// reference written from the rules themselves.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hostlink/protocol.h"
#include "lifecycle/launch_options.h"
#include "platform/utf8.h"

#include "fuzz_check.h"

using olvek::fuzz::check;

namespace {

// Takes the first occurrence of name that has an argument after it; that next argument is the
// value even if it starts with "--", and a name standing last counts as absent.
std::optional<std::string> referenceValue(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    }
    return std::nullopt;
}

// Decimal digits compared as text against the 64-bit bounds.
std::optional<long double> referencePort(const std::string& text) {
    // Accepts one optional sign, then at least one digit and nothing else; leading zeros are
    // stripped so lengths compare fairly, e.g. "0009223372036854775807" passes while
    // "9223372036854775808" is rejected.
    std::string digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (significant.size() > limit.size() || (significant.size() == limit.size() && significant > limit)) {
        return std::nullopt;
    }
    long double value = std::stold(significant);
    return negative ? -value : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvek;
    // The program name comes first; each NUL ends an argument, so "a\0\0b" gives "a", "", "b", and
    // a trailing NUL leaves a final empty argument.
    std::vector<std::string> args{"/helper"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(current);
    // The parser gets the raw bytes, while the references below work on the repaired text.
    setProcessArguments(args);
    // Arguments are kept as text: what is not UTF-8 becomes U+FFFD.
    for (auto& argument : args) argument = repairUtf8(argument);

    // Expected language: the first argument after the program name not starting with "--", so "-x"
    // and "" both count; "zh" when there is none.
    std::string language = "zh";
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].size() < 2 || args[i][0] != '-' || args[i][1] != '-') {
            language = args[i];
            break;
        }
    }
    check(selectLanguage() == language);

    // Every argument goes through parsePortText, not only those after the port option.
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto parsed = parsePortText(args[i]);
        auto reference = referencePort(args[i]);
        check(parsed.has_value() == reference.has_value());
        if (parsed) check(static_cast<long double>(*parsed) == *reference);
    }

    auto options = checkLaunchOptions();
    auto portText = referenceValue(args, protocol::kPortOption);
    auto token = referenceValue(args, protocol::kTokenOption);
    std::optional<long double> port = portText ? referencePort(*portText) : std::nullopt;
    // Both options must be present with values, and the port must parse and lie between 0 and
    // 4294967295.
    bool usable = portText && token && port && *port >= 0 && *port <= 4294967295.0L;
    check(options.has_value() == usable);
    if (options) {
        check(static_cast<long double>(options->port) == *port);
        check(options->token == *token);
    }
    return 0;
}
