// No word lost and a final at every pause, whether the host sends audio at
// the pace of speech or as fast as the helper takes it: the real helper on
// recorded speech from pocketsphinx-testdata, joined with pauses inside the
// test.
//
// Each case is a table of hosts: olvek-transcribe with --realtime (a
// microphone host; what it gives is the yardstick the floors below were set
// from) and olvek-transcribe at full speed, and a host that sends very long
// lines. Rows are named "<case>/<pace>".
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "support/fake_host.h"
#include "support/recorded_speech.h"

namespace olvek::testing {
namespace {

const std::string kHelper = OLVEK_HELPER_PATH;

// Floors, from what --realtime gives on the stock model (see each case): the
// lowest recall of one LibriVox sentence in a real-time run is 0.57 (8 of
// the 14 words of -0890); 0.45 leaves a word or two to the decoder and fails
// when about half a sentence is lost. Smaller losses show in the word count
// against the real-time run (kWordMargin).
constexpr double kSentenceFloor = 0.45;
// The last sentence of a recording comes out whole in a real-time run: at
// most one of its words may be missing from the end of the transcript.
constexpr double kLastSentenceFloor = 0.8;
// A full-speed transcript may be this many words shorter than the real-time
// transcript of the same audio, no more.
constexpr std::size_t kWordMargin = 2;

// What the helper sent, and how its run ended.
struct HelperOutput {
    bool exitedCleanly = false; // the host (or the helper) exited with status 0
    std::string diagnostics;
    std::vector<std::string> types;
    std::vector<std::string> finals; // every final's text, in order

    std::vector<std::string> nonEmptyFinals() const {
        std::vector<std::string> out;
        for (const auto& text : finals) {
            if (!wordsOf(text).empty()) out.push_back(text);
        }
        return out;
    }
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& text : finals) {
            auto more = wordsOf(text);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
    std::string describe() const {
        std::ostringstream out;
        out << finals.size() << " finals:";
        for (const auto& text : finals) out << "\n  \"" << text << "\"";
        if (!diagnostics.empty()) out << "\n" << diagnostics;
        return out.str();
    }
};

HelperOutput parseEvents(const std::vector<std::string>& lines) {
    HelperOutput out;
    for (const auto& line : lines) {
        const auto event = host::HelperEvent::parse(line);
        out.types.push_back(event.type());
        if (event.is(protocol::kFinal)) out.finals.push_back(event.text(protocol::kText));
    }
    return out;
}

// Each row runs once, without a best-of-several: the decoder gives the same
// words for the same audio cut at the same pauses, whatever the pace, and so
// did every repeated run here, on a quiet machine and on one loaded two to
// four times over. A difference is the engine's doing, not chance.
//
// Whether audio already waits behind a pause when the decoder reaches it
// depends on how far ahead the host is, and so on the machine's load: a
// full-speed host on a quiet machine always is (which is why these tests run
// serially); a real-time host on a machine too busy to decode in real time
// is too. The engine must end the utterance at the pause either way.
enum class Pace { Realtime, Full };
struct PaceRow {
    const char* name;
    Pace pace;
};
// The real-time row first: it is the yardstick for the full-speed row.
constexpr PaceRow kPaces[] = {{"realtime", Pace::Realtime}, {"full", Pace::Full}};

// olvek-transcribe --json on the recording, as a WAV file.
HelperOutput transcribe(const Recording& recording, Pace pace) {
    TempDir dir;
    const std::string file = dir.file("speech.wav");
    writeSoundFile(file, recording.samples(), kRate, 1, SF_FORMAT_WAV);
    std::vector<std::string> arguments{"--json", "--helper", kHelper, file};
    if (pace == Pace::Realtime) arguments.insert(arguments.begin(), "--realtime");
    const auto run = runTranscribe(arguments);
    auto out = parseEvents(run.lines());
    out.exitedCleanly = run.exited && run.code == 0;
    out.diagnostics = run.err;
    return out;
}

// A host of its own that sends the recording in lines of `lineSeconds` each,
// as fast as the helper takes them, then "__END__".
HelperOutput sendInLines(const Recording& recording, double lineSeconds) {
    HelperOutput out;
    FakeHost host;
    if (!host.start(kHelper, host.launchArguments("en")) || !host.acceptHelper()) {
        out.diagnostics = "the helper did not connect";
        return out;
    }
    const auto& samples = recording.samples();
    const auto perLine = static_cast<std::size_t>(lineSeconds * kRate);
    for (std::size_t at = 0; at < samples.size(); at += perLine) {
        const auto end = std::min(samples.size(), at + perLine);
        host.send(audioLine(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                      samples.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    host.send(protocol::kEndOfAudio);
    const auto status = host.waitExit(60s); // hang guard only
    std::vector<std::string> lines;
    for (const auto& line : host.lines()) lines.push_back(line.text);
    out = parseEvents(lines);
    out.exitedCleanly = status && status->exited && status->code == 0;
    out.diagnostics = host.standardError();
    return out;
}

// What a row measured, for the log: the floors above come from these lines.
void report(const std::string& row, const Recording& recording, const HelperOutput& out) {
    const auto heard = out.words();
    std::ostringstream line;
    line.precision(2);
    line << std::fixed << row << ": " << out.nonEmptyFinals().size() << " non-empty finals, sentence recalls";
    for (double recall : sentenceRecalls(recording.sentences(), heard)) line << " " << recall;
    line << ", last sentence at the end " << tailRecall(recording.sentences().back(), heard) << ", " << heard.size()
         << " words\n";
    std::cout << line.str();
}

// Checks every run makes: the helper ran to its end.
void expectCleanEnd(const HelperOutput& out) {
    EXPECT_TRUE(out.exitedCleanly) << out.diagnostics;
    ASSERT_GE(out.types.size(), 3u) << out.describe();
    EXPECT_EQ(out.types.front(), "hello");
    EXPECT_EQ(out.types[1], "ready");
    EXPECT_EQ(out.types.back(), "stopped");
}

// No sentence's words missing: each sentence's recall, matched in order
// against the whole transcript, and the last sentence at its end.
void expectEverySentenceHeard(const Recording& recording, const HelperOutput& out) {
    const auto heard = out.words();
    const auto recalls = sentenceRecalls(recording.sentences(), heard);
    for (std::size_t i = 0; i < recalls.size(); ++i) {
        EXPECT_GE(recalls[i], kSentenceFloor) << "sentence " << i + 1 << " lost words; " << out.describe();
    }
    EXPECT_GE(tailRecall(recording.sentences().back(), heard), kLastSentenceFloor)
        << "the last sentence is not at the end; " << out.describe();
}

// One final per pause of a second or more, each with the words spoken before
// that pause: a pause shorter than a second may end an utterance too (then
// every sentence has a final of its own) or not (then the sentences around it
// share one).
void expectAFinalPerPause(const Recording& recording, const HelperOutput& out) {
    const auto finals = out.nonEmptyFinals();
    const auto& perSentence = recording.sentences();
    const auto& perPause = recording.groups();
    const bool split = finals.size() == perSentence.size();
    ASSERT_TRUE(split || finals.size() == perPause.size())
        << "expected " << perPause.size() << " non-empty finals, one per pause of 1 s or more"
        << (perSentence.size() > perPause.size() ? " (or " + std::to_string(perSentence.size()) + ")" : "") << "; "
        << out.describe();
    const auto& expected = split ? perSentence : perPause;
    for (std::size_t i = 0; i < finals.size(); ++i) {
        EXPECT_GE(wordRecall(expected[i], wordsOf(finals[i])), kSentenceFloor)
            << "final " << i + 1 << " does not hold the words spoken between its pauses; " << out.describe();
    }
}

// The rows of a case, one per pace, real time first. Besides what `check`
// asks, each run ends cleanly and a full-speed run hears as many words as the
// real-time run of the same audio, less kWordMargin.
template <typename Check>
void forEachPace(const std::string& caseName, const Recording& recording, Check check) {
    std::optional<std::size_t> realtimeWords;
    for (const auto& row : kPaces) {
        const std::string name = caseName + "/" + row.name;
        SCOPED_TRACE(name);
        const auto out = transcribe(recording, row.pace);
        report(name, recording, out);
        expectCleanEnd(out);
        check(out);
        const std::size_t words = out.words().size();
        if (row.pace == Pace::Realtime) {
            realtimeWords = words;
        } else if (realtimeWords) {
            EXPECT_GE(words + kWordMargin, *realtimeWords)
                << "fewer words than the " << *realtimeWords << " heard in real time; " << out.describe();
        }
    }
}

class NoWordLost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        available_ = std::ifstream(librivoxClip(kClipPrefix + "0880")).good();
        if (!available_) return;
        // The helper has an English recognizer when it says "ready".
        FakeHost host;
        hasEnglish_ = host.start(kHelper, host.launchArguments("en")) && host.acceptHelper() &&
                      host.waitForType("ready", 30s).has_value();
        host.send(protocol::kEndOfAudio);
        host.waitExit(30s);
    }
    void SetUp() override {
        if (!available_) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
        // The helper always has its engine: not reaching "ready" is a fault.
        ASSERT_TRUE(hasEnglish_) << "the helper did not say \"ready\" for English within 30 s";
    }

    // Three LibriVox sentences a second apart, then 0.55 s of quiet and
    // "go somewhere and do something": 24.4 s.
    static Recording threeSentencesThenAShortPause() {
        Recording recording;
        recording.then(librivox("0870")).then(librivox("0890")).then(librivox("0920")).then(goSomewhere(), 0.55);
        return recording;
    }

private:
    static inline bool available_ = false;
    static inline bool hasEnglish_ = false;
};

// --realtime: 4 non-empty finals (the 0.55 s pause splits too), sentence
// recalls 0.68 0.57 0.79 1.00, the last sentence whole at the end, 57 words.
TEST_F(NoWordLost, ThreeSentencesThenAShortPause) {
    const auto recording = threeSentencesThenAShortPause();
    forEachPace("ThreeSentencesThenAShortPause", recording, [&](const HelperOutput& out) {
        expectEverySentenceHeard(recording, out);
        expectAFinalPerPause(recording, out);
    });
}

// The five LibriVox clips a second apart (28.7 s). --realtime: 5 finals, clip
// recalls 0.68 0.62 0.57 0.79 1.00, 67 words.
TEST_F(NoWordLost, FiveClipsASecondApart) {
    Recording recording;
    for (const auto& [id, words] : librivoxReferences()) recording.then({readSamples(librivoxClip(id)), words});
    ASSERT_EQ(recording.sentences().size(), 5u);
    forEachPace("FiveClipsASecondApart", recording, [&](const HelperOutput& out) {
        expectEverySentenceHeard(recording, out);
        expectAFinalPerPause(recording, out);
    });
}

// A host that sends 10-second lines as fast as the helper takes them (lines
// of 10, 10 and 4.4 s of the recording of ThreeSentencesThenAShortPause): no
// sentence lost, the last one at the end. The host is the test's own:
// olvek-transcribe is not meant to send lines this long.
TEST_F(NoWordLost, TenSecondLines) {
    const auto recording = threeSentencesThenAShortPause();
    SCOPED_TRACE("TenSecondLines/full");
    const auto out = sendInLines(recording, 10.0);
    report("TenSecondLines/full", recording, out);
    expectCleanEnd(out);
    expectEverySentenceHeard(recording, out);
}

// One short clip (3 s, "he was not an ill disposed young man"; --realtime
// hears "he was not an illness those young man", recall 0.75): its last
// words are there, and one final, the last event before "stopped", ends it.
TEST_F(NoWordLost, AShortClip) {
    const auto clip = librivox("0880");
    const std::vector<std::string> lastWords(clip.words.end() - 2, clip.words.end());
    Recording recording;
    recording.then(clip);
    forEachPace("AShortClip", recording, [&](const HelperOutput& out) {
        EXPECT_EQ(out.finals.size(), 1u) << out.describe();
        if (out.types.size() >= 2) {
            EXPECT_EQ(out.types.end()[-2], "final") << "the last event before stopped";
        }
        const auto heard = out.words();
        EXPECT_GE(wordRecall(clip.words, heard), kSentenceFloor) << out.describe();
        EXPECT_EQ(tailRecall(lastWords, heard), 1.0) << "its last words \"young man\" are missing; " << out.describe();
    });
}

} // namespace
} // namespace olvek::testing
