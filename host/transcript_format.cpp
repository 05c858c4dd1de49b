/*
 * Turns the helper's event lines into one output format. In JSON each line is passed on; the hello
 * token is removed, and a file label may be put first. Other formats keep the latest partial and
 * send each final through render, which adds it to the transcript and writes a text line or
 * subtitle cues. finish writes a partial that no final followed, and after it onEvent returns
 * nothing.
 */
#include "transcript_format.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace olvek::host {
namespace {

// WebVTT cue text is markup: "<" and "&" would start tags and entities.
std::string escapeVtt(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string formatClock(double seconds, char separator) {
    // NaN, infinities, zero and negatives all become 0 ms. Example: 3725.5 s is 3725500 ms,
    // written "01:02:05,500" with ','; the hour field is never taken modulo anything.
    long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                  separator, ms % 1000);
    return text;
}

TimedText timedTextOf(const HelperEvent& event) {
    return TimedText{event.text(protocol::kText), event.seconds(protocol::kStart), event.seconds(protocol::kEnd),
                     event.words()};
}

std::vector<TimedText> splitIntoCues(const TimedText& text) {
    // Short texts, and texts without word times, come back as one cue even when longer than the
    // limit.
    if (text.text.size() <= kMaxCueCharacters || text.words.empty()) return {text};
    std::vector<TimedText> cues;
    TimedText cue;
    for (const auto& word : text.words) {
        // Greedy packing: a word starts a new cue when it and a blank would pass the limit, so a
        // single word longer than the limit still gets a cue of its own; each cue takes the start
        // of its first word and the end of its last.
        if (!cue.text.empty() && cue.text.size() + 1 + word.word.size() > kMaxCueCharacters) {
            cues.push_back(cue);
            cue = TimedText{};
        }
        if (cue.text.empty()) cue.start = word.start;
        cue.text += (cue.text.empty() ? "" : " ") + word.word;
        cue.end = word.end;
        cue.words.push_back(word);
    }
    if (!cue.text.empty()) cues.push_back(cue);
    return cues;
}

TranscriptFormatter::TranscriptFormatter(OutputFormat format, bool timestamps, std::string fileLabel)
    : format_(format), timestamps_(timestamps), fileLabel_(std::move(fileLabel)) {}

std::string TranscriptFormatter::begin() const { return format_ == OutputFormat::Vtt ? "WEBVTT\n\n" : ""; }

std::string TranscriptFormatter::onEvent(const std::string& line) {
    if (finished_) return "";
    const HelperEvent event = HelperEvent::parse(line);
    if (format_ == OutputFormat::Json) {
        std::string out = line;
        // Removing the token re-serialises the event, so a hello line with a token is not passed
        // on byte for byte.
        if (event.is(protocol::kHello) && event.has(protocol::kToken)) {
            nlohmann::json shown = event.json();
            shown.erase(protocol::kToken);
            out = shown.dump();
        }
        // The label goes first, the rest stays byte for byte as received.
        if (!fileLabel_.empty() && event.json().is_object() && out.size() >= 2 && out[0] == '{') {
            // A file name need not be UTF-8; JSON text must be.
            const std::string label = nlohmann::json(fileLabel_)
                                          .dump(/*indent=*/-1, /*indent_char=*/' ',
                                                /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
            // Example: with label "a.wav", {"type":"stopped"} becomes
            // {"file":"a.wav","type":"stopped"}; an empty object "{}" gets no comma.
            out = std::string("{\"") + kFileKey + "\":" + label + (out == "{}" ? "" : ",") + out.substr(1);
        }
        return out + "\n";
    }
    // Partials write nothing here; only the latest is kept, for finish.
    if (event.is(protocol::kPartial)) {
        lastPartial_ = timedTextOf(event);
        return "";
    }
    if (!event.is(protocol::kFinal)) return "";
    // A final drops the pending partial, so finish does not write text a final already covered.
    lastPartial_.reset();
    return render(timedTextOf(event));
}

std::string TranscriptFormatter::finish() {
    if (finished_) return "";
    finished_ = true;
    if (format_ == OutputFormat::Json || !lastPartial_) return "";
    return render(*lastPartial_);
}

std::string TranscriptFormatter::render(const TimedText& text) {
    if (text.text.empty()) return "";
    // The transcript grows before the timing check, so untimed finals still appear in transcript()
    // even where no cue is written for them.
    transcript_ += (transcript_.empty() ? "" : " ") + text.text;
    const bool timed = text.start && text.end;
    if (format_ == OutputFormat::Text) {
        if (!timestamps_) return text.text + "\n";
        if (!timed) {
            ++untimed_;
            return text.text + "\n";
        }
        return "[" + formatClock(*text.start, '.') + " --> " + formatClock(*text.end, '.') + "] " + text.text + "\n";
    }
    if (!timed) {
        // A cue cannot be placed without times; the caller reports them.
        ++untimed_;
        return "";
    }
    const char separator = format_ == OutputFormat::Srt ? ',' : '.';
    std::string out;
    for (const auto& cue : splitIntoCues(text)) {
        // SubRip numbers start at 1 and run on across finals through cues_, so the cues of one
        // split final keep consecutive numbers.
        if (format_ == OutputFormat::Srt) out += std::to_string(++cues_) + "\n";
        out += formatClock(*cue.start, separator) + " --> " + formatClock(*cue.end, separator) + "\n";
        out += (format_ == OutputFormat::Vtt ? escapeVtt(cue.text) : cue.text) + "\n\n";
    }
    return out;
}

} // namespace olvek::host
