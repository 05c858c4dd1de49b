// The helper's event lines as a host reads them: parsed once, then read by
// name. The one reader of the helper's JSON on the host side (olvek-transcribe
// and the test hosts); the words themselves are in hostlink/protocol.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlink/protocol.h"

namespace olvek::host {

// The helper's time text: seconds as a plain decimal number ("12.340").
// Nothing for anything else (empty, signs, exponents, trailing bytes).
std::optional<double> parseSeconds(const std::string& text);

// A word of a timed "final".
struct TimedWord {
    std::string word;
    double start = 0;
    double end = 0;
};

// Moves never throw; clang-tidy cannot see that through nlohmann::json's
// moves, whose invariant checks only assert.
class HelperEvent { // NOLINT(bugprone-exception-escape)
public:
    // Parses one line. Never throws: a line that is not a JSON object gives
    // an event whose type is empty and whose members are all missing.
    static HelperEvent parse(std::string_view line);

    // The "type" member's text; empty when there is none.
    const std::string& type() const { return type_; }
    bool is(const char* type) const { return type_ == type; }
    // A member's text; empty when it is missing or not text.
    std::string text(const char* key) const;
    // Whether the member is there, whatever its value.
    bool has(const char* key) const;
    // A member holding a time ("12.340"); nothing when missing or malformed.
    std::optional<double> seconds(const char* key) const;
    // The "words" of a timed final; empty unless every entry is an object
    // with a word and well-formed "start" and "end".
    std::vector<TimedWord> words() const;
    // The parsed value (discarded when the line was not JSON), for tests and
    // for writing the event on.
    const nlohmann::json& json() const { return json_; }

private:
    nlohmann::json json_;
    std::string type_;
};

// Every event of `lines`, a line each (blank lines skipped).
std::vector<HelperEvent> parseHelperEvents(const std::string& lines);

} // namespace olvek::host
