// Whole runs of the helper with the scripted engine: the audio loop, the end
// of audio and the shut-down, as a host sees them.
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "support/scripted_run.h"

namespace olvek::testing {
namespace {

// An entry of Run::story().
std::string said(const char* type) { return type; }
// The two-argument form joins type and text with a colon, the way story() renders an event that
// carries a text or a message; the one-argument form is for events with neither.
std::string said(const char* type, const std::string& text) { return std::string(type) + ":" + text; }

// Each test starts the scripted helper against a FakeHost, feeds it lines, and then checks both
// the exit and the events it got; the EngineLog records every audio buffer that reached the
// engine.
class Run : public ::testing::Test {
protected:
    // Starts the helper with language "en" and the given engine config, accepts its connection,
    // and returns once "ready" has arrived, so tests only send audio to a helper that is
    // listening. A failed ASSERT here returns from launch, not from the test.
    void launch(const std::string& config = "") {
        ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("en"), {platformConfig(config, log)}));
        ASSERT_TRUE(host.acceptHelper());
        ASSERT_TRUE(host.waitForType(protocol::kReady));
    }
    // A clean run exits normally with status 0 and writes nothing to standard output or standard
    // error; everything goes over the connection.
    void finishRun() {
        auto status = host.waitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0);
        EXPECT_EQ(host.standardOutput(), "");
        EXPECT_EQ(host.standardError(), "");
    }
    // The events after "ready", as type or type:text (type:message).
    std::vector<std::string> story() const {
        std::vector<std::string> out;
        auto lines = host.lines();
        // Starts at index 2 to skip hello and ready, which every run sends first (see
        // EndMarkerFirstGivesReadyThenStoppedAndNoTask).
        for (std::size_t i = 2; i < lines.size(); ++i) {
            const auto event = lines[i].event();
            std::string entry = event.type();
            // An event with both a text and a message gets both appended, text first.
            if (event.has(protocol::kText)) entry += ":" + event.text(protocol::kText);
            if (event.has(protocol::kMessage)) entry += ":" + event.text(protocol::kMessage);
            out.push_back(entry);
        }
        return out;
    }
    // Base64 of raw bytes, so tests can send byte counts that are not whole samples.
    static std::string bytesLine(std::vector<std::uint8_t> bytes) { return encodeBase64(bytes.data(), bytes.size()); }

    FakeHost host;
    EngineLog log;
};

TEST_F(Run, PartialsFinalsAndANewTaskAfterEachFinal) {
    launch();
    // "W:" adds a word to the current partial and "F" ends the task with a final; "W:again" after
    // it starts a second task, which the end marker then closes with its own final.
    for (const auto& command : {"W:hello", "W:world", "F", "W:again"}) host.send(commandLine(command));
    host.send(protocol::kEndOfAudio);
    finishRun();
    EXPECT_EQ(story(),
              (std::vector<std::string>{said(protocol::kPartial, "hello"), said(protocol::kPartial, "hello world"),
                                        said(protocol::kFinal, "hello world"), said(protocol::kPartial, "again"),
                                        said(protocol::kFinal, "again"), said(protocol::kStopped)}));
    for (const auto& line : host.lines()) {
        const auto event = line.event();
        if (event.is(protocol::kPartial) || event.is(protocol::kFinal)) {
            // Each transcript event reports the locale "en-US" although the launch argument was
            // "en".
            EXPECT_EQ(event.text(protocol::kLanguage), "en-US") << line.text;
        }
    }
    auto buffers = log.buffers();
    // Four command lines make four buffers; the first field is the request number, and it is 2 for
    // the fourth because "F" closed the first request.
    ASSERT_EQ(buffers.size(), 4u);
    EXPECT_EQ(buffers[3].substr(0, 2), "2 ") << "the audio after the final went to a second request";
}

TEST_F(Run, AnErrorDuringStreamingDoesNotEndTheRun) {
    launch();
    host.send(commandLine("W:one"));
    // "E:" yields an error mid-stream and "FE:" a final followed by an error; in both cases the
    // run goes on and later audio is still transcribed.
    host.send(commandLine("E:engine hiccup"));
    host.send(commandLine("W:two"));
    host.send(commandLine("FE:late trouble"));
    host.send(commandLine("W:three"));
    host.send(protocol::kEndOfAudio);
    finishRun();
    EXPECT_EQ(story(),
              (std::vector<std::string>{said(protocol::kPartial, "one"), said(protocol::kError, "engine hiccup"),
                                        said(protocol::kPartial, "two"), said(protocol::kFinal, "two"),
                                        said(protocol::kError, "late trouble"), said(protocol::kPartial, "three"),
                                        said(protocol::kFinal, "three"), said(protocol::kStopped)}));
}

TEST_F(Run, AudioLinesReachTheEngineDecodedAndOnlyTheGoodOnesInOrder) {
    launch();
    // Each good line becomes one buffer, logged as request number, sample count, then the samples;
    // samples are little-endian 16-bit, so {0x01, 0x02} is 0x0201 = 513.
    const std::vector<std::string> lines = {
        bytesLine({0x01, 0x02}),             // 513
        "",                                  // empty: skipped
        bytesLine({0x05}),                   // one byte: skipped
        bytesLine({0xFF, 0xFF}),             // -1
        "AQI",                               // no padding: skipped
        "AQ I=",                             // a blank: skipped
        "__END__ ",                          // not the marker: skipped
        "__end__",                           // not the marker: skipped
        "AQ==AQ==",                          // padding inside: skipped
        bytesLine({0x00, 0x80, 0x07}),       // -32768, odd byte dropped
        "!!!!",                              // outside the alphabet: skipped
        bytesLine({0x01, 0x02, 0x03, 0x04}), // 513 1027
    };
    for (const auto& line : lines) host.send(line);
    host.send(protocol::kEndOfAudio);
    finishRun();
    EXPECT_EQ(log.buffers(), (std::vector<std::string>{"1 1 513", "1 1 -1", "1 1 -32768", "1 2 513 1027"}));
    // With no words, the end marker still yields one final with empty text, then stopped.
    EXPECT_EQ(story(), (std::vector<std::string>{said(protocol::kFinal, ""), said(protocol::kStopped)}))
        << "skipped lines send no event";
}

struct EndCase {
    const char* name;
    std::string raw; // bytes sent after one good buffer line
    bool endsThere;  // whether the good buffer after it is never read
};

// Reuses the Run fixture, so each case runs a full launch and shut-down.
class EndOfAudio : public Run, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfAudio, MarkerVariants) {
    launch();
    host.send(bytesLine({0x01, 0x00}));
    // sendRaw writes the bytes as given, with no newline added, so each case sets its own line
    // ending.
    host.sendRaw(GetParam().raw);
    host.send(bytesLine({0x02, 0x00}));
    // The half-close ends input without a marker, so in the cases where the raw line is not taken
    // as the end, the helper still finishes.
    host.halfClose();
    finishRun();
    std::vector<std::string> expected = {"1 1 1"};
    // The first buffer is always read; the second only when the raw line did not end the audio. A
    // CR before or inside the marker, and a line that is not valid UTF-8, both end it; blanks,
    // case changes and extra characters do not.
    if (!GetParam().endsThere) expected.push_back("1 1 2");
    EXPECT_EQ(log.buffers(), expected);
    EXPECT_EQ(host.types().back(), protocol::kStopped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfAudio,
    ::testing::Values(EndCase{"marker", "__END__\n", true}, EndCase{"marker_crlf", "__END__\r\n", true},
                      EndCase{"marker_with_cr_inside", "__E\rND__\n", true},
                      EndCase{"invalid_utf8_line", "\xFF\xFE\n", true}, EndCase{"trailing_blank", "__END__ \n", false},
                      EndCase{"leading_blank", " __END__\n", false}, EndCase{"lower_case", "__end__\n", false},
                      EndCase{"inside_a_longer_line", "x__END__x\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, EndMarkerFirstGivesReadyThenStoppedAndNoTask) {
    launch();
    host.send(protocol::kEndOfAudio);
    finishRun();
    // With no audio there is no task and so no final: just hello, ready and stopped.
    EXPECT_EQ(host.types(), (std::vector<std::string>{protocol::kHello, protocol::kReady, protocol::kStopped}));
    EXPECT_TRUE(log.buffers().empty());
}

TEST_F(Run, AHostThatHalfClosesWithoutTheMarkerStillGetsTheFinalAndStopped) {
    launch();
    host.send(commandLine("W:kept"));
    host.halfClose();
    finishRun();
    EXPECT_EQ(story(), (std::vector<std::string>{said(protocol::kPartial, "kept"), said(protocol::kFinal, "kept"),
                                                 said(protocol::kStopped)}));
}

// A full close, not a half-close, still ends in status 0 with no output; the events are not
// checked.
TEST_F(Run, AHostThatClosesWithoutTheMarkerEndsWithStatusZero) {
    launch();
    host.send(commandLine("W:gone"));
    host.closeConnection();
    finishRun();
}

TEST_F(Run, FinishGivesUpAfterThreeSecondsWithoutAFinal) {
    // "end=none" makes the scripted engine never send a final when the audio ends, so the helper's
    // finish has to give up on its own.
    launch("end=none");
    host.send(commandLine("W:pending"));
    host.send(protocol::kEndOfAudio);
    auto sentEnd = Clock::now();
    finishRun();
    auto stopped = host.waitForType(protocol::kStopped);
    ASSERT_TRUE(stopped);
    // Stopped comes no sooner than three seconds after the marker; the ten-second bound leaves
    // room for a slow machine.
    EXPECT_GE(stopped->at - sentEnd, 3s);
    EXPECT_LT(stopped->at - sentEnd, 10s);
    // The pending partial is not turned into a final when the wait gives up.
    EXPECT_EQ(story(), (std::vector<std::string>{said(protocol::kPartial, "pending"), said(protocol::kStopped)}));
}

TEST_F(Run, LinesAfterTheMarkerAreNeverRead) {
    launch();
    host.send(protocol::kEndOfAudio);
    // The 100 lines after the marker are written, but none reaches the engine.
    for (int i = 0; i < 100; ++i) host.send(commandLine("W:ignored"));
    finishRun();
    EXPECT_TRUE(log.buffers().empty());
    EXPECT_EQ(host.types().back(), protocol::kStopped);
}

TEST_F(Run, ThousandsOfBuffersArriveInOrder) {
    launch();
    std::string batch;
    // All 3000 lines go in one write, so the helper has to split many lines out of large reads;
    // each line carries its index and then 7.
    for (int i = 0; i < 3000; ++i) batch += audioLine({static_cast<std::int16_t>(i), 7}) + "\n";
    host.sendRaw(batch);
    host.send(protocol::kEndOfAudio);
    finishRun();
    auto buffers = log.buffers();
    ASSERT_EQ(buffers.size(), 3000u);
    // All stay in the first request, in sending order, as "1 2 i 7".
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(buffers[static_cast<std::size_t>(i)], "1 2 " + std::to_string(i) + " 7");
}

} // namespace
} // namespace olvek::testing
