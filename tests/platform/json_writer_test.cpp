/*
 * Checks serializeJsonObject, which writes an ordered list of keys as one compact JSON object.
 * Each key maps to text or to a list of flat text objects, keys stay in the order given, and UTF-8
 * text is not escaped. The result is optional: any key or value that is not valid UTF-8, even
 * inside a listed object, gives nothing.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace olvek {
namespace {

TEST(JsonWriter, CompactInOrderWithUtf8Kept) {
    auto text = serializeJsonObject({{"type", "final"}, {"text", "你好 world"}, {"language", "zh-CN"}});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"final","text":"你好 world","language":"zh-CN"})");
}

TEST(JsonWriter, EscapesSoTheResultIsOneLineThatParsesBack) {
    // Built by concatenation so that the NUL byte stays in the string; a string literal would end
    // there.
    const std::string awkward =
        std::string("quote \" backslash \\ newline \n cr \r tab \t bell \a nul ") + '\0' + " end";
    auto text = serializeJsonObject({{"type", "partial"}, {"text", awkward}});
    ASSERT_TRUE(text.has_value());
    // With no raw newline or carriage return left, the output is one line. Parsing it back shows
    // that every escape restores the original text.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
    auto parsed = nlohmann::json::parse(*text);
    EXPECT_EQ(parsed["text"], awkward);
}

TEST(JsonWriter, InvalidUtf8InAValueOrKeyGivesNothing) {
    EXPECT_FALSE(serializeJsonObject({{"type", "final"}, {"text", "bad \xFF byte"}}).has_value());
    EXPECT_FALSE(serializeJsonObject({{"type", "final"}, {"\xC0\xAF", "x"}}).has_value());
}

TEST(JsonWriter, AListOfFlatObjects) {
    const JsonObject object{{"type", "final"},
                            {"words", std::vector<TextObject>{{{"word", "a"}, {"start", "1"}}, {{"word", "\"b\""}}}},
                            {"none", std::vector<TextObject>{}}};
    EXPECT_EQ(serializeJsonObject(object),
              R"({"type":"final","words":[{"word":"a","start":"1"},{"word":"\"b\""}],"none":[]})");
    const JsonObject broken{{"words", std::vector<TextObject>{{{"word", "\xC3"}}}}};
    EXPECT_EQ(serializeJsonObject(broken), std::nullopt) << "invalid UTF-8 inside the list too";
}

TEST(JsonWriter, EmptyObject) { EXPECT_EQ(serializeJsonObject({}), "{}"); }

} // namespace
} // namespace olvek
