// The host's one reader of the helper's event lines: what it makes of lines
// that are well formed, and of those that are not (a host must never throw
// on what a helper sends).
#include "host/helper_event.h"

#include <gtest/gtest.h>

namespace olvek::host {
namespace {

// parse never throws. A field of the wrong JSON type reads as empty text or no time, while the
// other fields are still read; times must be unsigned decimal strings, so a number or "-1.000"
// gives no time.
TEST(HelperEvent, ReadsTypeTextAndTimesOrNothing) {
    struct Case {
        const char* name;
        const char* line;
        std::string type;
        std::string text;
        std::optional<double> start;
    };
    const Case cases[] = {
        {"plain final", R"({"type":"final","text":"a b","language":"en-US"})", "final", "a b", std::nullopt},
        {"timed partial", R"({"type":"partial","text":"a","start":"1.250","end":"2.000"})", "partial", "a", 1.25},
        {"not json", "Zm9v", "", "", std::nullopt},
        {"empty line", "", "", "", std::nullopt},
        {"json but not an object", R"(["final","a"])", "", "", std::nullopt},
        {"type not text", R"({"type":1,"text":"a"})", "", "a", std::nullopt},
        {"text not text", R"({"type":"final","text":["a"]})", "final", "", std::nullopt},
        {"time not text", R"({"type":"final","text":"a","start":1.25})", "final", "a", std::nullopt},
        {"time with a sign", R"({"type":"final","text":"a","start":"-1.000"})", "final", "a", std::nullopt},
        {"truncated", R"({"type":"final","text":"a)", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines that are not JSON objects, including empty and truncated ones, give an event with
        // empty type and text.
        const HelperEvent event = HelperEvent::parse(c.line);
        EXPECT_EQ(event.type(), c.type);
        EXPECT_EQ(event.text(protocol::kText), c.text);
        EXPECT_EQ(event.seconds(protocol::kStart), c.start);
    }
}

// words() returns every word or none: a single bad entry, such as a missing end or an empty word,
// empties the whole list.
TEST(HelperEvent, WordsComeWholeOrNotAtAll) {
    struct Case {
        const char* name;
        const char* words;
        std::size_t expected;
    };
    const Case cases[] = {
        {"two words", R"([{"word":"a","start":"0.100","end":"0.200"},{"word":"b","start":"0.300","end":"0.400"}])", 2},
        {"none", "[]", 0},
        {"not a list", R"({"word":"a","start":"0.100","end":"0.200"})", 0},
        {"an entry not an object", R"([{"word":"a","start":"0.100","end":"0.200"},"b"])", 0},
        {"an entry without its end", R"([{"word":"a","start":"0.100","end":"0.200"},{"word":"b","start":"0.3"}])", 0},
        {"an empty word", R"([{"word":"","start":"0.100","end":"0.200"}])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelperEvent event =
            HelperEvent::parse(std::string(R"({"type":"final","text":"a b","words":)") + c.words + "}");
        const std::vector<TimedWord> words = event.words();
        ASSERT_EQ(words.size(), c.expected);
        if (c.expected == 2) {
            EXPECT_EQ(words[1].word, "b");
            // Times arrive as strings and are read into doubles.
            EXPECT_DOUBLE_EQ(words[1].start, 0.3);
            EXPECT_DOUBLE_EQ(words[1].end, 0.4);
        }
    }
}

TEST(HelperEvent, SplitsLinesAndSkipsBlankOnes) {
    const auto events =
        parseHelperEvents("{\"type\":\"hello\"}\n\n{\"type\":\"ready\",\"locale\":\"en-US\"}\nnot json\n");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].is(protocol::kHello));
    EXPECT_EQ(events[1].text(protocol::kLocale), "en-US");
    EXPECT_EQ(events[2].type(), "");
}

} // namespace
} // namespace olvek::host
