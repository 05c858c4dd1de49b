// Where the helper says each final and each word lies, on real speech with
// quiet of known length before and between two LibriVox sentences, from a
// host that sends 0.1 s lines at the pace of speech and from one that sends
// them as fast as the helper takes them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sndfile.h>

#include "host/helper_event.h"
#include "hostlink/protocol.h"
#include "support/fake_host.h"
#include "support/recorded_speech.h"
#include "support/speech_samples.h"
#include "support/subtitle_reader.h"

namespace olvek::testing {
namespace {

const std::string kHelper = OLVEK_HELPER_PATH;
// How far a final's start or end may lie from where the speech begins or
// ends, in seconds.
constexpr double kTolerance = 0.3;
// How far the same final may lie at another pace: a frame or two, where a
// decoding that differs places the sentence's first or last word.
constexpr double kPaceTolerance = 0.03;

struct TimedFinal {
    std::string text;
    double start = 0;
    double end = 0;
    std::vector<host::TimedWord> words;
    std::vector<double> confidences; // one per word, in order
    std::string line;
};

// Every value of `key` in an event line, spelled as sent. The reader takes
// any plain decimal; the helper promises three decimals, and this is where
// that is held to: each value that is not so spelled is added to `bad`.
std::vector<double> threeDecimalValues(const std::string& line, const char* key, std::string& bad) {
    static const std::regex kThreeDecimals(R"(\d+\.\d{3})");
    const std::regex member("\"" + std::string(key) + R"(":("[^"]*"|[^,}\]]*))");
    std::vector<double> values;
    for (std::sregex_iterator it(line.begin(), line.end(), member), end; it != end; ++it) {
        std::string value = (*it)[1];
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        else
            value = "not text: " + value;
        if (!std::regex_match(value, kThreeDecimals)) bad += " " + std::string(key) + " '" + value + "'";
        values.push_back(std::atof(value.c_str()));
    }
    return values;
}

enum class Pace { Realtime, Full };

// The non-empty finals of one run of the helper with --olvek-timings.
std::vector<TimedFinal> run(const Recording& recording, Pace pace, std::string& problems) {
    FakeHost host;
    auto arguments = host.launchArguments("en");
    arguments.push_back(protocol::kTimingsFlag);
    if (!host.start(kHelper, arguments) || !host.acceptHelper() || !host.waitForType(protocol::kReady, 30s)) {
        problems += "the helper did not start";
        return {};
    }
    const auto& samples = recording.samples();
    constexpr std::size_t kLine = kRate / 10;
    const auto begin = Clock::now();
    for (std::size_t at = 0, index = 0; at < samples.size(); at += kLine, ++index) {
        if (pace == Pace::Realtime) std::this_thread::sleep_until(begin + index * 100ms);
        const auto end = std::min(samples.size(), at + kLine);
        host.send(audioLine(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                      samples.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    host.send(protocol::kEndOfAudio);
    const auto status = host.waitExit(90s); // hang guard only
    if (!status || !status->exited || status->code != 0) problems += "the helper did not end cleanly; ";
    std::vector<TimedFinal> finals;
    for (const auto& line : host.lines()) {
        const auto event = line.event();
        if (!event.is(protocol::kFinal) || event.text(protocol::kText).empty()) continue;
        TimedFinal final;
        final.text = event.text(protocol::kText);
        const auto start = event.seconds(protocol::kStart), end = event.seconds(protocol::kEnd);
        if (!start || !end) problems += "a final without its times: " + line.text + "; ";
        final.start = start.value_or(0);
        final.end = end.value_or(0);
        final.words = event.words();
        threeDecimalValues(line.text, protocol::kStart, problems);
        threeDecimalValues(line.text, protocol::kEnd, problems);
        final.confidences = threeDecimalValues(line.text, protocol::kConfidence, problems);
        final.line = line.text;
        finals.push_back(final);
    }
    return finals;
}

// Words in order, each inside its final, spelling its text; confidences 0 to 1.
void expectWordsSpellTheirFinal(const TimedFinal& final) {
    // The reader gives no words unless every one is well-formed.
    ASSERT_FALSE(final.words.empty()) << final.line;
    ASSERT_EQ(final.confidences.size(), final.words.size()) << final.line;
    std::string spelled;
    double previousEnd = 0;
    for (std::size_t i = 0; i < final.words.size(); ++i) {
        const auto& word = final.words[i];
        SCOPED_TRACE(word.word);
        spelled += (spelled.empty() ? "" : " ") + word.word;
        EXPECT_LE(word.start, word.end) << final.line;
        EXPECT_GE(word.start, previousEnd - 0.0015) << "words overlap or go back: " << final.line;
        EXPECT_GE(word.start, final.start) << final.line;
        EXPECT_LE(word.end, final.end) << final.line;
        EXPECT_LE(final.confidences[i], 1.0) << final.line;
        previousEnd = word.end;
    }
    EXPECT_EQ(spelled, final.text);
    EXPECT_EQ(final.words.front().start, final.start) << final.line;
    EXPECT_EQ(final.words.back().end, final.end) << final.line;
}

TEST(WordTimes, FinalsLieWhereTheSpeechIsAtEitherPace) {
    if (!std::ifstream(librivoxClip(kClipPrefix + "0880")).good()) GTEST_SKIP() << "pocketsphinx-testdata is missing";
    // 1.5 s of quiet, a sentence, 2 s of quiet, a sentence, 0.7 s of quiet.
    Recording recording;
    recording.pause(1.5).then(librivox("0880")).then(librivox("0890"), 2.0).pause(0.7);
    const auto& spans = recording.spans();
    ASSERT_EQ(spans.size(), 2u);

    std::vector<TimedFinal> realtime;
    for (const Pace pace : {Pace::Realtime, Pace::Full}) {
        SCOPED_TRACE(pace == Pace::Realtime ? "realtime" : "full");
        std::string problems;
        const auto finals = run(recording, pace, problems);
        EXPECT_EQ(problems, "");
        ASSERT_EQ(finals.size(), 2u) << "one final per sentence: the 2 s pause ends the first";
        for (std::size_t i = 0; i < finals.size(); ++i) {
            SCOPED_TRACE("final " + std::to_string(i + 1));
            std::cout << "sentence " << i + 1 << ": speech " << spans[i].start << " to " << spans[i].end << " s, final "
                      << finals[i].start << " to " << finals[i].end << " s\n";
            EXPECT_NEAR(finals[i].start, spans[i].start, kTolerance) << finals[i].line;
            EXPECT_NEAR(finals[i].end, spans[i].end, kTolerance) << finals[i].line;
            expectWordsSpellTheirFinal(finals[i]);
        }
        if (pace == Pace::Realtime) {
            realtime = finals;
        } else {
            // The same finals at the same places, whatever the host's pace.
            // A fast host's first sentence is decoded once, with all it
            // taught the mean, rather than live and then again, so a word of
            // it may differ, and through the mean one of the next sentence.
            ASSERT_EQ(finals.size(), realtime.size());
            for (std::size_t i = 0; i < finals.size(); ++i) {
                EXPECT_NEAR(finals[i].start, realtime[i].start, kPaceTolerance) << finals[i].line;
                EXPECT_NEAR(finals[i].end, realtime[i].end, kPaceTolerance) << finals[i].line;
                EXPECT_LE(wordErrors(wordsOf(realtime[i].text), wordsOf(finals[i].text)), 2u) << finals[i].line << "\n"
                                                                                              << realtime[i].line;
            }
        }
    }
}

// Digital silence that the decoder never hears still takes its place in time.
TEST(WordTimes, MutedAudioBeforeSpeechStillCounts) {
    if (!std::ifstream(librivoxClip(kClipPrefix + "0880")).good()) GTEST_SKIP() << "pocketsphinx-testdata is missing";
    Recording recording;
    recording.mute(2.5).then(librivox("0880")).pause(0.7);
    std::string problems;
    const auto finals = run(recording, Pace::Full, problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_NEAR(finals[0].start, recording.spans()[0].start, kTolerance) << finals[0].line;
    EXPECT_NEAR(finals[0].end, recording.spans()[0].end, kTolerance) << finals[0].line;
    expectWordsSpellTheirFinal(finals[0]);
}

// olvek-transcribe's subtitles from the real helper, read back: one cue per
// sentence, where the speech is, the same whether the file goes at full
// speed or at the pace of speech.
TEST(WordTimes, SubtitlesFromTheRealHelperLieWhereTheSpeechIsAtEitherPace) {
    if (!std::ifstream(librivoxClip(kClipPrefix + "0880")).good()) GTEST_SKIP() << "pocketsphinx-testdata is missing";
    Recording recording;
    recording.pause(1.5).then(librivox("0880")).then(librivox("0890"), 2.0).pause(0.7);
    TempDir dir;
    const std::string wav = dir.file("two sentences.wav");
    writeSoundFile(wav, recording.samples(), static_cast<int>(kRate), 1, SF_FORMAT_WAV);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        ParsedSubtitles (*parse)(const std::string&);
    };
    const Case cases[] = {
        {"srt, full speed", {"--format", "srt"}, parseSrt},
        {"srt, speech pace", {"--format", "srt", "--realtime"}, parseSrt},
        {"vtt, full speed", {"--format", "vtt"}, parseVtt},
        {"vtt, speech pace", {"--format", "vtt", "--realtime"}, parseVtt},
    };
    std::vector<Cue> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = c.options;
        arguments.insert(arguments.end(), {"--helper", OLVEK_HELPER_PATH, wav});
        const auto run = runTranscribe(arguments);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto parsed = c.parse(run.out);
        EXPECT_EQ(parsed.error, "") << run.out;
        ASSERT_EQ(parsed.cues.size(), 2u) << run.out;
        for (std::size_t i = 0; i < parsed.cues.size(); ++i) {
            EXPECT_NEAR(parsed.cues[i].start, recording.spans()[i].start, kTolerance) << run.out;
            EXPECT_NEAR(parsed.cues[i].end, recording.spans()[i].end, kTolerance) << run.out;
        }
        if (first.empty()) {
            first = parsed.cues;
            continue;
        }
        // As the finals do (above): the same places, a word or two that a
        // fast host's first sentence, decoded once, may change.
        for (std::size_t i = 0; i < parsed.cues.size(); ++i) {
            EXPECT_NEAR(parsed.cues[i].start, first[i].start, kPaceTolerance)
                << "cue " << i + 1 << " moved with the pace or format";
            EXPECT_NEAR(parsed.cues[i].end, first[i].end, kPaceTolerance) << "cue " << i + 1;
            EXPECT_LE(wordErrors(wordsOf(first[i].text), wordsOf(parsed.cues[i].text)), 2u) << "cue " << i + 1;
        }
    }
}

} // namespace
} // namespace olvek::testing
