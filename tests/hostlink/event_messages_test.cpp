/*
 * Checks that each event goes out as exactly one compact JSON line on the socket output. SetUp
 * points the shared socketOutputStream at an in-memory stream so the bytes emit writes can be
 * inspected, and TearDown detaches it. Quotes, backslashes, line breaks and control characters are
 * escaped so a line is never split. Chinese text is written as raw UTF-8, and an event with
 * invalid UTF-8 produces no write at all. The catalogue pins every event kind with "type" as its
 * first key, and times and confidences are written as three-decimal strings.
 */
#include "hostlink/event_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostlink/line_transport.h"
#include "support/memory_streams.h"

namespace olvek {
namespace {

class EmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        output = std::make_shared<testing::MemoryOutputStream>();
        // Setting this shared stream is what routes emit's output into `output` and away from
        // standard output.
        socketOutputStream = output;
    }
    // Detached so later tests do not write into this test's memory stream.
    void TearDown() override { socketOutputStream.reset(); }

    std::shared_ptr<testing::MemoryOutputStream> output;
};

TEST_F(EmitTest, TranscriptsWithAwkwardCharactersArriveAsOneParsableLine) {
    for (const std::string text :
         {"say \"hi\"", "back\\slash", "two\nlines", "cr\rhere", "你好，世界", "tab\tand\x01"}) {
        SCOPED_TRACE(text);
        // Cleared on each row so lines() sees only this row's output.
        output->written.clear();
        emit(transcriptEvent(true, text, "zh-CN"));
        auto lines = output->lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        // The line ends in its own newline, so the newline inside "two\nlines" must have been
        // written as an escape.
        EXPECT_EQ(output->written.back(), '\n');
        auto parsed = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(parsed, (nlohmann::json{{"type", "final"}, {"text", text}, {"language", "zh-CN"}}));
    }
}

TEST_F(EmitTest, ChineseTextIsWrittenAsUtf8NotEscapes) {
    emit(transcriptEvent(false, "你好", "zh-CN"));
    EXPECT_NE(output->written.find("你好"), std::string::npos);
    EXPECT_EQ(output->written.find("\\u"), std::string::npos);
}

TEST_F(EmitTest, AnEventThatIsNotValidUtf8IsDropped) {
    emit(transcriptEvent(true, "bad \xFF", "en-US"));
    emit(errorEvent("\xC3"));
    EXPECT_EQ(output->written, "");
    // A write count of zero means the invalid event was dropped before anything reached the
    // stream, not cut off part way.
    EXPECT_EQ(output->writes, 0);
    // A valid event after the dropped ones still goes out, so dropping does not block the stream.
    emit(stoppedEvent());
    EXPECT_EQ(output->lines(), std::vector<std::string>{R"({"type":"stopped"})"});
}

TEST(ThreeDecimals, TimesAndConfidencesAsText) {
    EXPECT_EQ(threeDecimals(0), "0.000");
    EXPECT_EQ(threeDecimals(12.34), "12.340");
    EXPECT_EQ(threeDecimals(0.0004), "0.000");
    EXPECT_EQ(threeDecimals(0.0006), "0.001");
    EXPECT_EQ(threeDecimals(-0.0001), "0.000") << "never negative, not even as -0.000";
    EXPECT_EQ(threeDecimals(3600.5), "3600.500");
}

TEST_F(EmitTest, TheCatalogue) {
    struct Case {
        const char* name;
        Event event;
        nlohmann::json expected;
    };
    // Worked roundings: start 1.2344 gives "1.234", end 12.3456 gives "12.346", and confidence
    // 0.9996 rounds up to "1.000". The error message is the prefix constant with the locale
    // appended.
    const std::vector<Case> cases = {
        {"hello with an empty token", helloEvent(""), {{"type", "hello"}, {"token", ""}}},
        {"ready", readyEvent("en-US"), {{"type", "ready"}, {"locale", "en-US"}}},
        {"partial", transcriptEvent(false, "a", "en-US"), {{"type", "partial"}, {"text", "a"}, {"language", "en-US"}}},
        {"empty final", transcriptEvent(true, "", "en-US"), {{"type", "final"}, {"text", ""}, {"language", "en-US"}}},
        {"error",
         errorEvent(std::string(protocol::kRecognizerUnavailablePrefix) + "fr-FR"),
         {{"type", "error"}, {"message", "SFSpeechRecognizer unavailable for locale fr-FR"}}},
        {"stopped", stoppedEvent(), {{"type", "stopped"}}},
        {"timed partial",
         transcriptEvent(false, "a b", "en-US", TranscriptTimes{1.2344, 2.0, {}}),
         {{"type", "partial"}, {"text", "a b"}, {"language", "en-US"}, {"start", "1.234"}, {"end", "2.000"}}},
        {"timed final with words",
         transcriptEvent(true, "a b", "en-US",
                         TranscriptTimes{0.5, 12.3456, {{"a", 0.5, 0.75, 0.9996}, {"b", 1.0, 12.3456, 0.25}}}),
         {{"type", "final"},
          {"text", "a b"},
          {"language", "en-US"},
          {"start", "0.500"},
          {"end", "12.346"},
          {"words",
           {{{"word", "a"}, {"start", "0.500"}, {"end", "0.750"}, {"confidence", "1.000"}},
            {{"word", "b"}, {"start", "1.000"}, {"end", "12.346"}, {"confidence", "0.250"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output->written.clear();
        emit(c.event);
        auto lines = output->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(lines[0]), c.expected);
        // The JSON comparison ignores key order and spacing, so this prefix check (rfind at
        // position 0) is what pins the compact form with "type" first.
        EXPECT_EQ(lines[0].rfind(R"({"type":)", 0), 0u) << "compact, type first: " << lines[0];
    }
}

} // namespace
} // namespace olvek
