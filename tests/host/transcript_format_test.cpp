// The formats olvek-transcribe writes, from the helper's events: subtitles
// are read back by a small reader rather than compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "host/transcript_format.h"
#include "support/subtitle_reader.h"

namespace olvek::host {
namespace {

using testing::parseSrt;
using testing::parseVtt;

// A timed event as the helper sends it with "--olvek-timings".
std::string timed(const std::string& type, const std::string& text, const std::string& start, const std::string& end,
                  const nlohmann::json& words = nullptr) {
    // Times are passed as text, the way the helper sends them, so the formatter's own time parsing
    // is exercised as well.
    nlohmann::json event{{"type", type}, {"text", text}, {"language", "en-US"}, {"start", start}, {"end", end}};
    // "words" is added only when given. A call without it is a timed event that has no word times,
    // which keeps that final as one cue.
    if (!words.is_null()) event["words"] = words;
    // dump() gives the compact one-line text that the formatter receives for each event.
    return event.dump();
}

// Turns (word, start, end) triples into the helper's "words" array. Every entry gets the same
// fixed confidence text.
nlohmann::json wordsOf(const std::vector<std::tuple<std::string, std::string, std::string>>& words) {
    // Starting from an empty array means an empty input still adds "words": [], not a null value
    // that timed() would leave out.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [word, start, end] : words) {
        list.push_back({{"word", word}, {"start", start}, {"end", end}, {"confidence", "0.900"}});
    }
    return list;
}

// Drives a formatter the way a whole run does: the output of begin(), then each event's output in
// order, then finish(). The concatenation is the complete output file. `label` is the file name
// used by the JSON format.
std::string render(OutputFormat format, bool timestamps, const std::vector<std::string>& events,
                   const std::string& label = {}) {
    TranscriptFormatter formatter(format, timestamps, label);
    std::string out = formatter.begin();
    for (const auto& event : events) out += formatter.onEvent(event);
    // finish() can still write output, for example a partial that no final replaced
    // (APartialLeftAtTheEndBecomesTheLastCue).
    return out + formatter.finish();
}

// A whole session: the hello with its token, ready, two timed partial/final pairs, and an empty
// final with no times in between. The second pair lies past one hour (3661 s), to exercise the
// hours field. Only the two timed finals become cues or lines; the control events, the superseded
// partials and the empty final add none.
const std::vector<std::string> kTimedRun{
    R"({"type":"hello","token":"secret"})",
    R"({"type":"ready","locale":"en-US"})",
    timed("partial", "hello", "1.200", "1.500"),
    timed("final", "hello world", "1.200", "2.040",
          wordsOf({{"hello", "1.200", "1.500"}, {"world", "1.550", "2.040"}})),
    R"({"type":"final","text":"","language":"en-US"})",
    timed("partial", "second", "3661.000", "3661.400"),
    timed("final", "second sentence", "3661.000", "3662.345",
          wordsOf({{"second", "3661.000", "3661.400"}, {"sentence", "3661.500", "3662.345"}})),
    R"({"type":"stopped"})",
};

TEST(FormatClock, HoursMinutesSecondsAndMilliseconds) {
    struct Row {
        const char* name;
        double seconds;
        std::string srt, vtt;
    };
    // The separator argument is ',' for SubRip and '.' for WebVTT. Worked value: 3661.5 s is 1 h,
    // 1 min, 1.5 s, giving "01:01:01,500". 59.9996 rounds to 60.000, and the expected text shows
    // the carry reaching the minutes field. Hours widen past two digits (100 hours) instead of
    // wrapping, and a negative time is shown as zero.
    const Row rows[] = {
        {"zero", 0, "00:00:00,000", "00:00:00.000"},
        {"rounded down", 1.2344, "00:00:01,234", "00:00:01.234"},
        {"rounded up", 1.2346, "00:00:01,235", "00:00:01.235"},
        {"rounded up into the next minute", 59.9996, "00:01:00,000", "00:01:00.000"},
        {"over an hour", 3661.5, "01:01:01,500", "01:01:01.500"},
        {"a hundred hours", 360000.25, "100:00:00,250", "100:00:00.250"},
        {"negative shows as zero", -3, "00:00:00,000", "00:00:00.000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatClock(row.seconds, ','), row.srt) << row.seconds;
        EXPECT_EQ(formatClock(row.seconds, '.'), row.vtt) << row.seconds;
    }
}

TEST(ParseSeconds, TakesPlainDecimalsOnly) {
    struct Row {
        const char* name;
        const char* text;
        std::optional<double> value;
    };
    // Accepted form: digits, optionally followed by a point and at least one digit. Signs,
    // exponents, whitespace, a bare or leading point, a second point, "inf" and trailing units all
    // give nullopt, as does empty text. A time like "1,5" therefore makes its final untimed.
    const Row rows[] = {
        {"three decimals", "12.340", 12.34},
        {"zero", "0.000", 0.0},
        {"whole seconds", "7", 7.0},
        {"empty", "", std::nullopt},
        {"negative", "-1.000", std::nullopt},
        {"exponent", "1e3", std::nullopt},
        {"leading space", " 1.0", std::nullopt},
        {"point without decimals", "1.", std::nullopt},
        {"decimals without a whole part", ".5", std::nullopt},
        {"two points", "1.2.3", std::nullopt},
        {"infinity", "inf", std::nullopt},
        {"a unit after it", "1.0s", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The text is printed in quotes so that empty text and a leading space are visible in a
        // failure message.
        EXPECT_EQ(parseSeconds(row.text), row.value) << '"' << row.text << '"';
    }
}

TEST(TranscriptFormatter, SrtCuesAreNumberedFromOneAndCarryTheHelpersTimes) {
    // From kTimedRun, the partials are replaced by their finals and the untimed empty final is
    // skipped. That leaves exactly two cues, numbered 1 and 2 in order.
    auto parsed = parseSrt(render(OutputFormat::Srt, false, kTimedRun));
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.cues.size(), 2u);
    EXPECT_EQ(parsed.cues[0].number, 1);
    EXPECT_EQ(parsed.cues[0].text, "hello world");
    EXPECT_DOUBLE_EQ(parsed.cues[0].start, 1.2);
    EXPECT_DOUBLE_EQ(parsed.cues[0].end, 2.04);
    EXPECT_EQ(parsed.cues[1].number, 2);
    EXPECT_EQ(parsed.cues[1].text, "second sentence");
    EXPECT_DOUBLE_EQ(parsed.cues[1].start, 3661.0);
    EXPECT_DOUBLE_EQ(parsed.cues[1].end, 3662.345);
}

TEST(TranscriptFormatter, WebVttStartsWithItsHeaderAndEscapesMarkup) {
    auto events = kTimedRun;
    // The extra final goes in before the last event ("stopped"), so it arrives while the session
    // is still running and becomes the third cue.
    events.insert(events.end() - 1, timed("final", "fish & chips <b>", "5.000", "6.000"));
    std::string text = render(OutputFormat::Vtt, false, events);
    EXPECT_EQ(text.rfind("WEBVTT\n\n", 0), 0u) << text;
    auto parsed = parseVtt(text);
    ASSERT_EQ(parsed.error, "") << text;
    ASSERT_EQ(parsed.cues.size(), 3u);
    EXPECT_EQ(parsed.cues[0].text, "hello world");
    EXPECT_DOUBLE_EQ(parsed.cues[0].start, 1.2);
    EXPECT_DOUBLE_EQ(parsed.cues[1].end, 3662.345);
    // '&', '<' and '>' come back as entities, so the cue text cannot be read as WebVTT markup.
    EXPECT_EQ(parsed.cues[2].text, "fish &amp; chips &lt;b&gt;");
    // A run with no speech still writes the header. The next line checks that the reader accepts
    // that header on its own, which gives this expectation its meaning.
    EXPECT_EQ(render(OutputFormat::Vtt, false, {}), "WEBVTT\n\n") << "no speech: a valid empty file";
    EXPECT_EQ(parseVtt("WEBVTT\n\n").error, "");
}

TEST(TranscriptFormatter, TextLinesWithAndWithoutTimestamps) {
    // With timestamps, each line is prefixed by the final's start and end in the WebVTT clock
    // form, with '.' before the milliseconds. For example, 3661.000 becomes 01:01:01.000.
    EXPECT_EQ(render(OutputFormat::Text, false, kTimedRun), "hello world\nsecond sentence\n");
    EXPECT_EQ(render(OutputFormat::Text, true, kTimedRun),
              "[00:00:01.200 --> 00:00:02.040] hello world\n[01:01:01.000 --> 01:01:02.345] second sentence\n");
}

// A long sentence becomes several cues, split between words at their own
// times, so that each fits on two caption lines; no word is lost or moved.
TEST(TranscriptFormatter, ALongFinalIsSplitIntoCuesAtWordTimes) {
    std::vector<std::tuple<std::string, std::string, std::string>> words;
    std::string text;
    // 40 words, each starting 0.5 s after the previous one and lasting 0.4 s. Word i runs from 10
    // + 0.5i to 10 + 0.5i + 0.4, so word 39 ends at 29.9, which matches the final's end of
    // "29.900". The joined text is far longer than one cue may hold.
    for (int i = 0; i < 40; ++i) {
        std::string word = "word" + std::to_string(i);
        char start[16], end[16];
        // Written with three decimals, the same form the helper uses.
        std::snprintf(start, sizeof start, "%.3f", 10 + i * 0.5);
        std::snprintf(end, sizeof end, "%.3f", 10 + i * 0.5 + 0.4);
        words.emplace_back(word, start, end);
        text += (text.empty() ? "" : " ") + word;
    }
    auto parsed =
        parseSrt(render(OutputFormat::Srt, false, {timed("final", text, "10.000", "29.900", wordsOf(words))}));
    ASSERT_EQ(parsed.error, "");
    ASSERT_GT(parsed.cues.size(), 1u);
    std::string rejoined;
    double lastEnd = 0;
    // Each cue must fit kMaxCueCharacters, start no earlier than the previous cue's end, and join
    // back with single spaces into the original text. That proves no word was lost, duplicated or
    // reordered.
    for (const auto& cue : parsed.cues) {
        EXPECT_LE(cue.text.size(), kMaxCueCharacters) << cue.text;
        EXPECT_GE(cue.start, lastEnd) << "cues in order, never overlapping";
        lastEnd = cue.end;
        rejoined += (rejoined.empty() ? "" : " ") + cue.text;
    }
    EXPECT_EQ(rejoined, text);
    // The outer cue times come from the first and last words, which here equal the final's own
    // start and end.
    EXPECT_DOUBLE_EQ(parsed.cues.front().start, 10.0);
    EXPECT_DOUBLE_EQ(parsed.cues.back().end, 29.9);

    // Without the words' times the sentence stays one cue.
    auto whole = parseSrt(render(OutputFormat::Srt, false, {timed("final", text, "10.000", "29.900")}));
    // With no word times there are no split points, so the whole text stays in one cue even though
    // it is over the length limit.
    ASSERT_EQ(whole.cues.size(), 1u);
    EXPECT_EQ(whole.cues[0].text, text);
}

TEST(TranscriptFormatter, FinalsWithoutTimesAreCountedNotGuessed) {
    TranscriptFormatter srt(OutputFormat::Srt, false);
    // A subtitle format writes nothing for a final without times, and none for one whose time does
    // not parse ("1,5"), but it counts both.
    EXPECT_EQ(srt.onEvent(R"({"type":"final","text":"no times here","language":"en-US"})"), "");
    EXPECT_EQ(srt.onEvent(timed("final", "bad time", "1,5", "2.000")), "");
    EXPECT_EQ(srt.untimedFinals(), 2);

    TranscriptFormatter text(OutputFormat::Text, true);
    // The text format still prints an untimed final, without a time prefix even though timestamps
    // were asked for, and counts it too.
    EXPECT_EQ(text.onEvent(R"({"type":"final","text":"no times here","language":"en-US"})"), "no times here\n");
    EXPECT_EQ(text.untimedFinals(), 1);
}

TEST(TranscriptFormatter, APartialLeftAtTheEndBecomesTheLastCue) {
    auto parsed = parseSrt(
        render(OutputFormat::Srt, false, {kTimedRun[1], kTimedRun[3], timed("partial", "the rest", "4.000", "4.800")}));
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.cues.size(), 2u);
    EXPECT_EQ(parsed.cues[1].text, "the rest");
    EXPECT_DOUBLE_EQ(parsed.cues[1].start, 4.0);
}

TEST(TranscriptFormatter, JsonLinesKeepTheirBytesLoseTheTokenAndMayNameTheirFile) {
    std::string plain = render(OutputFormat::Json, false, kTimedRun);
    // The hello line keeps only its type, so the token is not written. Every later event is copied
    // unchanged, byte for byte, on its own line.
    std::string expected = "{\"type\":\"hello\"}\n";
    for (std::size_t i = 1; i < kTimedRun.size(); ++i) expected += kTimedRun[i] + "\n";
    EXPECT_EQ(plain, expected);

    std::string labelled = render(OutputFormat::Json, false, {kTimedRun[0], kTimedRun[3]}, "a \"b\".wav");
    // The label goes in first as a JSON-escaped "file" key. For a copied event, substr(1) drops
    // the event's opening brace so that the rest of its bytes follow the label unchanged.
    EXPECT_EQ(labelled, "{\"file\":\"a \\\"b\\\".wav\",\"type\":\"hello\"}\n{\"file\":\"a \\\"b\\\".wav\"," +
                            kTimedRun[3].substr(1) + "\n");

    // A file name that is not UTF-8 (Linux allows any bytes) is labelled
    // with U+FFFD in its place, and olvek-transcribe goes on.
    std::string badName = render(OutputFormat::Json, false, {kTimedRun[0]}, "\xff.wav");
    EXPECT_EQ(badName, "{\"file\":\"\xEF\xBF\xBD.wav\",\"type\":\"hello\"}\n");
}

// Checks the subtitle reader itself, so that the formatter tests above cannot pass just because
// the reader accepts anything. The rejected cases are cue numbers starting at 0, the wrong
// millisecond separator for each format, no closing blank line, an end before its start, and a
// missing WEBVTT header.
TEST(SubtitleReader, RejectsWhatTheFormatsForbid) {
    struct Row {
        const char* name;
        bool srt;
        std::string text;
    };
    const Row rows[] = {
        {"numbered from 0", true, "0\n00:00:01,000 --> 00:00:02,000\nhi\n\n"},
        {"a point in SubRip", true, "1\n00:00:01.000 --> 00:00:02.000\nhi\n\n"},
        {"no blank line at the end", true, "1\n00:00:01,000 --> 00:00:02,000\nhi\n"},
        {"ends before it starts", true, "1\n00:00:03,000 --> 00:00:02,000\nhi\n\n"},
        {"no header", false, "00:00:01.000 --> 00:00:02.000\nhi\n\n"},
        {"a comma in WebVTT", false, "WEBVTT\n\n00:00:01,000 --> 00:00:02,000\nhi\n\n"},
    };
    for (const Row& row : rows) {
        auto parsed = row.srt ? parseSrt(row.text) : parseVtt(row.text);
        EXPECT_NE(parsed.error, "") << row.name;
    }
}

} // namespace
} // namespace olvek::host
