/*
 * Builds each helper-to-host event as an ordered list of key and value pairs with "type" first;
 * emit serialises one event to a line and writes it.
 */
#include "event_messages.h"

#include <algorithm>
#include <cstdio>

#include "hostlink/line_transport.h"

namespace olvek {

using namespace protocol;

Event helloEvent(const std::string& token) { return {{kType, kHello}, {kToken, token}}; }

Event readyEvent(const std::string& localeId) { return {{kType, kReady}, {kLocale, localeId}}; }

Event transcriptEvent(bool isFinal, const std::string& text, const std::string& localeId) {
    return {{kType, isFinal ? kFinal : kPartial}, {kText, text}, {kLanguage, localeId}};
}

std::string threeDecimals(double seconds) {
    char text[32];
    // Negative times clamp to zero: -0.2 gives "0.000", and 12.34 gives "12.340".
    std::snprintf(text, sizeof text, "%.3f", std::max(seconds, 0.0));
    return text;
}

Event transcriptEvent(bool isFinal, const std::string& text, const std::string& localeId,
                      const TranscriptTimes& times) {
    Event event = transcriptEvent(isFinal, text, localeId);
    // The times are added after the untimed event's keys, so "type" stays first.
    event.emplace_back(kStart, threeDecimals(times.start));
    event.emplace_back(kEnd, threeDecimals(times.end));
    // Partials carry only start and end; the word list goes on finals alone.
    if (!isFinal) return event;
    std::vector<TextObject> words;
    words.reserve(times.words.size());
    // Each word's confidence is clamped to 0 to 1 before it is formatted, so 1.2 is sent as
    // "1.000".
    for (const TimedWord& word : times.words) {
        // Text, as every other value of the protocol.
        words.push_back({{kWord, word.word},
                         {kStart, threeDecimals(word.start)},
                         {kEnd, threeDecimals(word.end)},
                         {kConfidence, threeDecimals(std::clamp(word.confidence, 0.0, 1.0))}});
    }
    event.emplace_back(kWords, std::move(words));
    return event;
}

Event errorEvent(const std::string& message) { return {{kType, kError}, {kMessage, message}}; }

Event stoppedEvent() { return {{kType, kStopped}}; }

void emit(const Event& event) {
    std::optional<std::string> line = serializeJsonObject(event);
    if (!line) return;
    writeLine(*line);
}

} // namespace olvek
