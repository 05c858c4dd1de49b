// olvek-transcribe with the real helper and real recorded speech: LibriVox
// clips from pocketsphinx-testdata with their reference transcription.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <sndfile.h>

#include "host/helper_event.h"
#include "host/transcribe_options.h"
#include "hostlink/protocol.h"
#include "support/recorded_speech.h"

namespace olvek::testing {
namespace {

const std::string kClipId = "sense_and_sensibility_01_austen_64kb-0880";

std::string clip(const std::string& id = kClipId) { return librivoxClip(id); }

std::string realHelper() { return OLVEK_HELPER_PATH; }

// The helper gives its last segment a fixed time to finish after "__END__",
// and on a machine shared with other work the decoder's choices differ a
// little from run to run (a starved run can also lose its last words).
// Checks on recognized words therefore take the best of a few runs: a fault
// in what reaches the engine (wrong rate, wrong samples, lost chunks) fails
// them all. Runs compared with each other are paced like speech, which
// leaves the least to timing.
const std::string kPaced = "--realtime";
constexpr int kAttempts = 3;

// The run, of up to kAttempts, whose words best match `expected`; stops at
// the first that reaches `enough`.
TranscribeRun bestRun(const TranscribeCall& call, const std::vector<std::string>& expected, double enough,
                      double* score = nullptr) {
    TranscribeRun best;
    double bestScore = -1;
    for (int i = 0; i < kAttempts && bestScore < enough; ++i) {
        auto run = runTranscribe(call);
        double s = run.code == 0 ? wordRecall(expected, wordsOf(run.out)) : -1;
        if (s > bestScore) {
            best = run;
            bestScore = s;
        }
    }
    if (score) *score = bestScore;
    return best;
}

class TranscribeSpeech : public ::testing::Test {
protected:
    // The clip's transcript as the original file gives it, paced, the best
    // of a few runs: what the other inputs must reproduce.
    static void SetUpTestSuite() {
        if (!std::ifstream(clip()).good()) return;
        baseline_ = bestRun(original(), librivoxReferences().at(kClipId), 0.75);
    }
    void SetUp() override {
        if (!baseline_) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
        // The helper always has its engine: an English run that fails is a
        // fault, not a machine without one.
        ASSERT_EQ(baseline_->code, 0) << baseline_->err;
        ASSERT_FALSE(baseline_->out.empty());
    }
    static const TranscribeRun& baseline() { return *baseline_; }
    static std::vector<std::string> baselineWords() { return wordsOf(baseline_->out); }

    // How closely `call` gives the original file's transcript: the share of
    // the original's words it hears, the best of up to kAttempts runs. The
    // original's own transcript differs from run to run on a loaded machine
    // (the closing pass may not fit), so a run is compared with every
    // transcript the original has given, and after a run that matches none
    // well enough the original runs again too. `heard` gets the best run, and
    // `originals` every transcript of the original, for the failure message.
    static double sameAsOriginal(const TranscribeCall& call, TranscribeRun* heard, std::string* originals) {
        static std::vector<std::string> seen = {baseline_->out};
        double best = -1;
        for (int i = 0; i < kAttempts && best < kSame; ++i) {
            if (i > 0) {
                auto again = runTranscribe(original());
                if (again.code == 0) seen.push_back(again.out);
            }
            auto run = runTranscribe(call);
            double score = -1;
            for (const auto& transcript : seen)
                if (run.code == 0) score = std::max(score, wordRecall(wordsOf(transcript), wordsOf(run.out)));
            if (score > best || i == 0) {
                *heard = run;
                best = std::max(best, score);
            }
        }
        originals->clear();
        for (const auto& transcript : seen) *originals += transcript;
        return best;
    }
    // Word for word on a quiet machine; about one word in seven may differ
    // when the decoder is starved.
    static constexpr double kSame = 0.85;
    TempDir dir;

private:
    static TranscribeCall original() { return {{kPaced, "--helper", realHelper(), clip()}, {}, std::nullopt}; }
    static inline std::optional<TranscribeRun> baseline_;
};

TEST_F(TranscribeSpeech, ALibriVoxClipGivesItsWords) {
    auto reference = librivoxReferences().at(kClipId);
    EXPECT_GE(wordRecall(reference, baselineWords()), 0.6) << "heard: " << baseline().out;
    // At full speed, with the default helper (the one beside olvek-transcribe).
    double recall = 0;
    auto fast = bestRun(TranscribeCall{{clip()}, {}, std::nullopt}, reference, 0.6, &recall);
    EXPECT_EQ(fast.code, 0) << fast.err;
    EXPECT_GE(recall, 0.6) << "heard: " << fast.out;
}

TEST_F(TranscribeSpeech, EveryClipIsMostlyRecognized) {
    double total = 0;
    int clips = 0;
    for (const auto& [id, reference] : librivoxReferences()) {
        double recall = 0;
        auto run =
            bestRun(TranscribeCall{{"--helper", realHelper(), clip(id)}, {}, std::nullopt}, reference, 0.5, &recall);
        ASSERT_EQ(run.code, 0) << id << ": " << run.err;
        total += recall;
        ++clips;
        EXPECT_GE(recall, 0.5) << id << " heard: " << run.out;
    }
    ASSERT_EQ(clips, 5);
    EXPECT_GE(total / clips, 0.6);
}

TEST_F(TranscribeSpeech, AFastRunOfALongRecordingKeepsItsLastWords) {
    // All five clips in one 25-second file, sent at full speed: the helper
    // takes it far faster than it decodes it, and the end must not be lost.
    std::string all = dir.file("all.wav"), command = "sox -q";
    std::vector<std::string> reference;
    const auto clips = librivoxReferences();
    for (const auto& [id, words] : clips) {
        command += " '" + clip(id) + "'";
        reference.insert(reference.end(), words.begin(), words.end());
    }
    command += " '" + all + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto& last = clips.rbegin()->second;

    double recall = 0;
    auto run = bestRun(TranscribeCall{{"--helper", realHelper(), all}, {}, std::nullopt}, reference, 0.6, &recall);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_GE(recall, 0.6) << run.out;
    EXPECT_GE(tailRecall(last, wordsOf(run.out)), 0.5) << "the last sentence, heard: " << run.out;
}

TEST_F(TranscribeSpeech, JsonLinesAreValidWithHelloReadyFirstAndStoppedLast) {
    auto run = runTranscribe({kPaced, "--json", "--helper", realHelper(), clip()});
    ASSERT_EQ(run.code, 0) << run.err;
    auto lines = run.lines();
    ASSERT_GE(lines.size(), 3u);
    std::string heard;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto event = host::HelperEvent::parse(lines[i]);
        ASSERT_TRUE(event.json().is_object()) << "line " << i << ": " << lines[i];
        const std::string expected = i == 0                  ? protocol::kHello
                                     : i == 1                ? protocol::kReady
                                     : i + 1 == lines.size() ? protocol::kStopped
                                                             : "";
        if (!expected.empty()) {
            EXPECT_EQ(event.type(), expected) << "line " << i;
        } else {
            EXPECT_TRUE(event.is(protocol::kPartial) || event.is(protocol::kFinal) || event.is(protocol::kError))
                << lines[i];
            EXPECT_EQ(event.text(protocol::kLanguage), "en-US") << lines[i];
            heard += event.text(protocol::kText) + " ";
        }
    }
    EXPECT_EQ(host::HelperEvent::parse(lines[1]).text(protocol::kLocale), "en-US");
    EXPECT_FALSE(wordsOf(heard).empty()) << "transcript events carry the words";
}

TEST_F(TranscribeSpeech, OtherRatesChannelsAndContainersGiveTheSameTranscript) {
    std::string stereo = dir.file("stereo44k.wav"), flac = dir.file("clip.flac"), raw = dir.file("clip.raw");
    std::string command = "sox -q '" + clip() + "' -r 44100 -c 2 -b 16 '" + stereo + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto samples = readSamples(clip());
    writeSoundFile(flac, samples, 16000, 1, SF_FORMAT_FLAC);
    writeRawPcm(raw, samples);

    for (const auto& input : {stereo, flac, std::string("-")}) {
        TranscribeCall call{
            {kPaced, "--helper", realHelper(), input}, {}, input == "-" ? std::optional(raw) : std::nullopt};
        TranscribeRun run;
        std::string originals;
        double same = sameAsOriginal(call, &run, &originals);
        ASSERT_EQ(run.code, 0) << input << ": " << run.err;
        EXPECT_GE(same, kSame) << input << " heard: " << run.out << "the original gave:\n" << originals;
    }
}

TEST_F(TranscribeSpeech, ImpostorsAreTurnedAwayAndTheRealHelperStillGetsThrough) {
    TranscribeCall call{{kPaced, "--helper", OLVEK_IMPOSTOR_HELPER_PATH, clip()},
                        {"OLVEK_IMPOSTORS=wrong,silent", "OLVEK_IMPOSTOR_EXEC=" + realHelper()},
                        std::nullopt};
    TranscribeRun run;
    std::string originals;
    double same = sameAsOriginal(call, &run, &originals);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_GE(same, kSame) << "heard: " << run.out << "the original gave:\n" << originals;
    EXPECT_NE(run.err.find("turned away 2 connection"), std::string::npos) << run.err;
}

// Not in the fixture: it needs no recorded speech.
TEST(TranscribeStockMachine, ChineseHasNoRecognizer) {
    auto run = runTranscribe({"--helper", realHelper(), "--lang", "zh", clip()});
    EXPECT_EQ(run.code, host::kExitNoRecognizer) << run.err;
    EXPECT_NE(run.err.find("no speech recognizer is available for --lang zh"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("zh-CN"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(TranscribeStockMachine, MissingHelperAndUnreadableFile) {
    TempDir dir;
    auto missing = runTranscribe({"--helper", dir.file("no-helper"), clip()});
    EXPECT_EQ(missing.code, host::kExitHelperMissing);
    EXPECT_NE(missing.err.find("speech helper not found"), std::string::npos) << missing.err;
    writeFile(dir.file("broken.wav"), "RIFF....WAVEfmt garbage");
    auto unreadable = runTranscribe({"--helper", realHelper(), dir.file("broken.wav")});
    EXPECT_EQ(unreadable.code, host::kExitUnreadableInput);
    EXPECT_NE(unreadable.err.find("cannot read audio file"), std::string::npos) << unreadable.err;
}

} // namespace
} // namespace olvek::testing
