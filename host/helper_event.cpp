/*
 * Reads the helper's JSON lines without ever throwing. `parse` uses nlohmann's non-exception mode,
 * and each accessor checks that it has an object and that the member has the expected kind,
 * answering empty or nothing otherwise. Times arrive as strings, which `parseSeconds` validates
 * before strtod converts them. `words` accepts the entries all or none.
 */
#include "helper_event.h"

#include <cstdlib>
#include <sstream>

namespace olvek::host {
namespace {

// Gives empty text for a non-object, a missing key or a non-string value alike.
std::string stringMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> timeMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return parseSeconds(it->get<std::string>());
}

} // namespace

// For example, "12.340" gives 12.34. "12." fails the final check, ".5" fails because a point needs
// a digit before it, and "1.2.3" fails at the second point.
std::optional<double> parseSeconds(const std::string& text) {
    // Digits, optionally a point and more digits: nothing strtod would
    // also take ("inf", "1e3", " 1", "-0").
    std::size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && points == 0 && digits > 0) {
            ++points;
        } else {
            return std::nullopt;
        }
    }
    // `digits` is tested first, so `back` is never called on empty text.
    if (digits == 0 || text.back() == '.') return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

HelperEvent HelperEvent::parse(std::string_view line) {
    HelperEvent event;
    // With exceptions off, bad input gives a discarded value. That value is not an object, so the
    // type comes out empty.
    event.json_ = nlohmann::json::parse(line, nullptr, false);
    event.type_ = stringMember(event.json_, protocol::kType);
    return event;
}

std::string HelperEvent::text(const char* key) const { return stringMember(json_, key); }

bool HelperEvent::has(const char* key) const { return json_.is_object() && json_.contains(key); }

std::optional<double> HelperEvent::seconds(const char* key) const { return timeMember(json_, key); }

std::vector<TimedWord> HelperEvent::words() const {
    if (!json_.is_object()) return {};
    auto list = json_.find(protocol::kWords);
    if (list == json_.end() || !list->is_array()) return {};
    std::vector<TimedWord> words;
    for (const auto& entry : *list) {
        auto start = timeMember(entry, protocol::kStart), end = timeMember(entry, protocol::kEnd);
        std::string word = stringMember(entry, protocol::kWord);
        // A single malformed entry empties the whole list instead of being skipped.
        if (!start || !end || word.empty()) return {};
        words.push_back({word, *start, *end});
    }
    return words;
}

std::vector<HelperEvent> parseHelperEvents(const std::string& lines) {
    std::vector<HelperEvent> events;
    std::istringstream in(lines);
    // Splits on '\n' only; a '\r' before it stays part of the line.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) events.push_back(HelperEvent::parse(line));
    }
    return events;
}

} // namespace olvek::host
