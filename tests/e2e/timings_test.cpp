// Word times as a host sees them, with the scripted engine: asked for with
// the launch flag, wherever the host puts it, and never otherwise.
#include <gtest/gtest.h>

#include <set>

#include "support/scripted_run.h"

namespace olvek::testing {
namespace {

// A launch argument list and whether its transcripts should carry times; token is what the helper
// is expected to echo in its hello event.
struct LaunchRow {
    const char* name;
    // "PORT" stands for the listening port.
    std::vector<std::string> arguments;
    bool timed;
    std::string token = "TOKEN";
};

// Replaces each "PORT" entry with the host's real listening port and keeps every other argument as
// it is.
std::vector<std::string> withPort(const std::vector<std::string>& arguments, std::uint16_t port) {
    std::vector<std::string> out;
    for (const auto& argument : arguments) out.push_back(argument == "PORT" ? std::to_string(port) : argument);
    return out;
}

// The top-level keys of an event, so checks compare which fields appear rather than their values.
std::set<std::string> keysOf(const nlohmann::json& event) {
    std::set<std::string> keys;
    for (const auto& item : event.items()) keys.insert(item.key());
    return keys;
}

using protocol::kEnd, protocol::kLanguage, protocol::kStart, protocol::kText, protocol::kType, protocol::kWords;
// Without timings a transcript has only type, text and language; with them, partials add start and
// end, and finals also add words.
const std::set<std::string> kPlainKeys{kType, kText, kLanguage};
const std::set<std::string> kTimedPartialKeys{kType, kText, kLanguage, kStart, kEnd};
const std::set<std::string> kTimedFinalKeys{kType, kText, kLanguage, kStart, kEnd, kWords};

TEST(Timings, AskedForByTheFlagAloneWhereverItStands) {
    // The rows show the flag is matched as a whole, case-sensitive argument anywhere in the list,
    // even twice, but not when it stands as the value of the token option.
    const LaunchRow rows[] = {
        {"no flag", {"en", protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN"}, false},
        {"flag last",
         {"en", protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN", protocol::kTimingsFlag},
         true},
        {"flag before the language",
         {protocol::kTimingsFlag, "en", protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN"},
         true},
        {"flag between the options",
         {"en", protocol::kPortOption, "PORT", protocol::kTimingsFlag, protocol::kTokenOption, "TOKEN"},
         true},
        {"flag twice",
         {"en", protocol::kTimingsFlag, protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN",
          protocol::kTimingsFlag},
         true},
        {"flag as the token",
         {"en", protocol::kPortOption, "PORT", protocol::kTokenOption, protocol::kTimingsFlag},
         false,
         protocol::kTimingsFlag},
        {"a flag with a value is another word",
         {"en", protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN", "--olvek-timings=1"},
         false},
        {"case matters",
         {"en", protocol::kPortOption, "PORT", protocol::kTokenOption, "TOKEN", "--OLVEK-TIMINGS"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHost host;
        EngineLog log;
        ASSERT_TRUE(host.start(kScriptedHelper, withPort(row.arguments, host.port()), {platformConfig("", log)}));
        ASSERT_TRUE(host.acceptHelper());
        ASSERT_TRUE(host.waitForType(protocol::kReady));
        for (const auto& command : {"W:hello", "F", "W:again"}) host.send(commandLine(command));
        host.send(protocol::kEndOfAudio);
        const auto status = host.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);

        const auto lines = host.lines();
        ASSERT_FALSE(lines.empty());
        // The first line is hello, which echoes the token; in "flag as the token" it echoes the
        // flag's text, so the flag was read as the token.
        EXPECT_EQ(lines.front().event().text(protocol::kToken), row.token);
        int transcripts = 0;
        for (const auto& line : lines) {
            const auto event = line.event();
            if (!event.is(protocol::kPartial) && !event.is(protocol::kFinal)) continue;
            ++transcripts;
            EXPECT_EQ(event.text(kLanguage), "en-US") << "the language argument is still found";
            // The expected key set depends on the row and on whether the event is a final.
            const auto& expected = !row.timed                   ? kPlainKeys
                                   : event.is(protocol::kFinal) ? kTimedFinalKeys
                                                                : kTimedPartialKeys;
            EXPECT_EQ(keysOf(event.json()), expected) << line.text;
        }
        // Two tasks, each giving one partial and one final.
        EXPECT_EQ(transcripts, 4) << "two partials, two finals";
    }
}

// Lines sized so that each command lands on a round time: a plain line of
// `samples` samples of quiet.
std::string quiet(std::size_t samples) { return audioLine(std::vector<std::int16_t>(samples, 0)); }

// The scripted helper launched with "--olvek-timings", up to "ready".
bool startWithTimings(FakeHost& host, EngineLog& log) {
    // Appends the flag after the usual arguments; the && chain stops at the first step that fails.
    auto arguments = host.launchArguments("en");
    arguments.push_back(protocol::kTimingsFlag);
    return host.start(kScriptedHelper, arguments, {platformConfig("", log)}) && host.acceptHelper() &&
           host.waitForType(protocol::kReady).has_value();
}

TEST(Timings, CountFromTheFirstSampleAcrossTasksAndSkipSkippedLines) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(startWithTimings(host, log));
    // "W:hello" is 9 samples (a 2-sample marker and 7 characters), "F" 3.
    host.send(quiet(16000));
    host.send("not base64 at all!"); // skipped: no time
    host.send(commandLine("W:hello"));
    // 16000 + 9 + 15991 = 32000 samples before "F"; with its 3 samples, the next good line starts
    // at sample 32003.
    host.send(quiet(15991));
    host.send(commandLine("F"));
    host.send("");          // skipped
    host.send(quiet(7997)); // the second task starts here, at 2.0 s
    // 32003 + 7997 = 40000 samples, so "again" starts at 2.500 s.
    host.send(commandLine("W:again"));
    host.send(protocol::kEndOfAudio);
    const auto status = host.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);

    std::vector<host::HelperEvent> finals;
    std::vector<host::HelperEvent> partials;
    for (const auto& line : host.lines()) {
        auto event = line.event();
        if (event.is(protocol::kFinal))
            finals.push_back(std::move(event));
        else if (event.is(protocol::kPartial))
            partials.push_back(std::move(event));
    }
    ASSERT_EQ(finals.size(), 2u);
    ASSERT_EQ(partials.size(), 2u);
    // The times as sent: text with three decimals.
    EXPECT_EQ(partials[0].text(kStart), "1.000");
    EXPECT_EQ(finals[0].text(kStart), "1.000");
    // "1.001" fits the end of the 9-sample "hello" line: 16009 / 16000 = 1.0005625 s, rounded to
    // three decimals.
    EXPECT_EQ(finals[0].text(kEnd), "1.001");
    // Each word carries its own start, end and confidence, all as text.
    EXPECT_EQ(finals[0].json()[kWords],
              nlohmann::json::parse(R"([{"word":"hello","start":"1.000","end":"1.001","confidence":"0.900"}])"));
    EXPECT_EQ(partials[1].text(kStart), "2.500") << "the second task's times go on from the first's";
    EXPECT_EQ(finals[1].text(kStart), "2.500");
    const auto againWords = finals[1].words();
    // Prints the whole final if it has no words.
    ASSERT_FALSE(againWords.empty()) << finals[1].json().dump();
    EXPECT_EQ(againWords[0].word, "again");
}

TEST(Timings, AnEmptyFinalCarriesNoTimes) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(startWithTimings(host, log));
    // A tenth of a second of quiet and no words gives an empty final, which has no start, end or
    // words even with the flag.
    host.send(quiet(1600));
    host.send(protocol::kEndOfAudio);
    ASSERT_TRUE(host.waitExit());
    const auto final = host.waitForType(protocol::kFinal, 1s);
    ASSERT_TRUE(final);
    EXPECT_EQ(keysOf(final->json()), kPlainKeys) << final->text;
}

} // namespace
} // namespace olvek::testing
