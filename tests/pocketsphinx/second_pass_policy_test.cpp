// When an ended utterance is decoded a second time for its final.
#include "recognition/pocketsphinx/second_pass_policy.h"

#include <gtest/gtest.h>

namespace olvek::pocketsphinx {
namespace {

// The settle threshold used by most cases, 8 * 16000 = 128000 samples: once decodedBefore reaches
// it, neither a second pass nor a restart is wanted, as AfterTheMeanSettled shows for both.
constexpr std::size_t kSettled = 8 * 16000;

// Builds an ended utterance that passes every check by default: speech and words heard, 48000
// samples decoded, not finishing, not restarted, no words before. Each case then changes one
// field, so a false result points at that field alone. decodedBefore is weighed against
// settledAfterSamples: spoken(kSettled - 1) is wanted, spoken(kSettled) is not.
EndedUtterance spoken(std::size_t decodedBefore) {
    EndedUtterance u;
    u.heardSpeech = true;
    u.heardWords = true;
    u.samples = 3 * 16000;
    u.decodedBefore = decodedBefore;
    return u;
}

// An utterance ended after the end of audio, with secondsLeft to spare and predictedSeconds for
// the pass. The cases want predictedSeconds strictly below secondsLeft: 0.9 against 1.0 passes,
// 1.0 against 1.0 fails, and a negative secondsLeft fails even for 0.1.
EndedUtterance finishing(double secondsLeft, double predictedSeconds) {
    EndedUtterance u = spoken(0);
    u.finishing = true;
    u.secondsLeft = secondsLeft;
    u.predictedSeconds = predictedSeconds;
    return u;
}

struct SecondPassCase {
    const char* name;
    EndedUtterance utterance;
    // Zero turns the second pass off altogether (TurnedOff), even for spoken(0), which would
    // otherwise pass.
    std::size_t settledAfterSamples;
    bool wanted;
};

class SecondPass : public ::testing::TestWithParam<SecondPassCase> {};

TEST_P(SecondPass, IsWantedOnlyBeforeTheMeanSettlesAndWhereItFits) {
    const SecondPassCase& c = GetParam();
    // Only settledAfterSamples is set here; every other option keeps the default of
    // SecondPassOptions.
    EXPECT_EQ(secondPassWanted(c.utterance, SecondPassOptions{c.settledAfterSamples}), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondPass,
    ::testing::Values(SecondPassCase{"FirstUtteranceOfTheRun", spoken(0), kSettled, true},
                      SecondPassCase{"JustBeforeTheMeanSettles", spoken(kSettled - 1), kSettled, true},
                      SecondPassCase{"AfterTheMeanSettled", spoken(kSettled), kSettled, false},
                      SecondPassCase{"AfterAnUtteranceWithWords",
                                     [] {
                                         // 16000 samples decoded before is well under kSettled, so
                                         // only wordsBefore can be what refuses the pass.
                                         auto u = spoken(16000);
                                         u.wordsBefore = true;
                                         return u;
                                     }(),
                                     kSettled, false},
                      SecondPassCase{"TurnedOff", spoken(0), 0, false},
                      SecondPassCase{"NoSpeechHeard",
                                     [] {
                                         auto u = spoken(0);
                                         u.heardSpeech = false;
                                         return u;
                                     }(),
                                     kSettled, false},
                      // Noise taken for speech: another pass would only teach
                      // the mean the noise again.
                      SecondPassCase{"LivePassFoundNoWords",
                                     [] {
                                         auto u = spoken(0);
                                         u.heardWords = false;
                                         return u;
                                     }(),
                                     kSettled, false},
                      SecondPassCase{"NothingDecoded",
                                     [] {
                                         auto u = spoken(0);
                                         // Speech and words heard but zero samples decoded still
                                         // refuses the pass.
                                         u.samples = 0;
                                         return u;
                                     }(),
                                     kSettled, false},
                      SecondPassCase{"FinishingAndItFits", finishing(1.0, 0.9), kSettled, true},
                      SecondPassCase{"FinishingAndItWouldNotFit", finishing(1.0, 1.0), kSettled, false},
                      SecondPassCase{"FinishingPastTheLimit", finishing(-0.5, 0.1), kSettled, false},
                      // Decoded again from its start already, with a mean
                      // learned from its first seconds.
                      SecondPassCase{"RestartedWhileOpen",
                                     [] {
                                         // Every other field passes, so restarted alone refuses
                                         // it.
                                         auto u = spoken(0);
                                         u.restarted = true;
                                         return u;
                                     }(),
                                     kSettled, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Speech samples at which a restart becomes wanted: exactly kRestartAfter is enough, one fewer is
// not (NotYetEnoughSpeech).
constexpr std::size_t kRestartAfter = 3 * 16000;

// Every sample is speech here (samples equals speechSamples), so no quiet precedes it and only the
// speech count decides the restart.
OpenUtterance speaking(std::size_t speechSamples) {
    OpenUtterance u;
    u.inSpeech = true;
    u.samples = speechSamples;
    u.speechSamples = speechSamples;
    return u;
}

// `u` as `change` leaves it.
template <typename Change>
OpenUtterance with(OpenUtterance u, Change change) {
    // u arrives by value and change takes it by reference, so each case alters its own copy of the
    // base utterance.
    change(u);
    return u;
}

struct RestartCase {
    const char* name;
    OpenUtterance utterance;
    std::size_t restartAfterSamples;
    bool possible; // its audio must be kept
    bool wanted;   // now
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

// possible and wanted are checked apart: a restart may stay possible (its audio kept) yet not be
// wanted now, as with a pause, too little speech, finishing, or a predicted decode above the
// limit. Every case with possible false also has wanted false.
TEST_P(Restart, ComesOnceInARunsFirstSentenceAfterItsFirstSecondsOfSpeech) {
    const RestartCase& c = GetParam();
    SecondPassOptions options;
    options.settledAfterSamples = kSettled;
    // maxRestartSeconds keeps its default here, and JustFast and TooSlowToWaitFor show that this
    // default admits 1.0 s but not 1.01 s.
    options.restartAfterSamples = c.restartAfterSamples;
    EXPECT_EQ(restartPossible(c.utterance, options), c.possible);
    EXPECT_EQ(restartWanted(c.utterance, options), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restart,
    ::testing::Values(
        RestartCase{"EnoughSpeechHeard", speaking(kRestartAfter), kRestartAfter, true, true},
        RestartCase{"NotYetEnoughSpeech", speaking(kRestartAfter - 1), kRestartAfter, true, false},
        // Quiet before the speech teaches the mean nothing: only speech counts.
        RestartCase{"QuietDoesNotCount", with(speaking(16000), [](auto& u) { u.inSpeech = false; }), kRestartAfter,
                    true, false},
        // A pause may still end it, with its second pass.
        RestartCase{"InAPause", with(speaking(kRestartAfter), [](auto& u) { u.inSpeech = false; }), kRestartAfter, true,
                    false},
        RestartCase{"AlreadyRestarted", with(speaking(kRestartAfter), [](auto& u) { u.restarted = true; }),
                    kRestartAfter, false, false},
        RestartCase{"AfterAnUtteranceWithWords", with(speaking(kRestartAfter), [](auto& u) { u.wordsBefore = true; }),
                    kRestartAfter, false, false},
        RestartCase{"AfterTheMeanSettled", with(speaking(kRestartAfter), [](auto& u) { u.decodedBefore = kSettled; }),
                    kRestartAfter, false, false},
        RestartCase{"TurnedOff", speaking(kRestartAfter), 0, false, false},
        // A long quiet before the speech: its audio is not kept for a
        // restart, and the second pass stands.
        RestartCase{"TheUtteranceRanPastTheYoungMean",
                    with(speaking(kRestartAfter), [](auto& u) { u.samples = kSettled; }), kRestartAfter, false, false},
        RestartCase{"TheDecoderRanPastTheYoungMean",
                    with(speaking(kRestartAfter),
                         [](auto& u) {
                             // Neither count alone reaches kSettled, but their sum does, and that
                             // is enough to make the restart impossible.
                             u.samples = kSettled / 2;
                             u.decodedBefore = kSettled / 2;
                         }),
                    kRestartAfter, false, false},
        // The final waits: the second pass at the end, where it fits, stands.
        RestartCase{"AfterTheEndOfAudio", with(speaking(kRestartAfter), [](auto& u) { u.finishing = true; }),
                    kRestartAfter, true, false},
        RestartCase{"JustFast", with(speaking(kRestartAfter), [](auto& u) { u.predictedSeconds = 1.0; }), kRestartAfter,
                    true, true},
        RestartCase{"TooSlowToWaitFor", with(speaking(kRestartAfter), [](auto& u) { u.predictedSeconds = 1.01; }),
                    kRestartAfter, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The open utterance before its speech, with `samples` of quiet decoded.
OpenUtterance quiet(std::size_t samples) {
    // Not in speech, with speechSamples left at zero, so a restart is never wanted from it; only
    // listening may be.
    OpenUtterance u;
    u.samples = samples;
    return u;
}

struct ListenCase {
    const char* name;
    // hostAhead says whether the host sends audio faster than it is spoken, the question cameFast
    // answers for single lines.
    OpenUtterance utterance; // its next chunk counted in
    bool hostAhead;
    bool wanted;
};

class Listen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listen, OnlyToAFastHostsFirstSentenceUntilItsRestart) {
    const ListenCase& c = GetParam();
    SecondPassOptions options;
    options.settledAfterSamples = kSettled;
    options.restartAfterSamples = kRestartAfter;
    // Set explicitly so the bounds tested below are fixed: a predictedSeconds of 1.0 still
    // listens, 1.01 does not.
    options.maxRestartSeconds = 1.0;
    // Listening needs hostAhead, no words or restart before, not finishing, not listened to
    // before, and samples below kSettled. It also needs either quiet or speech already being
    // listened to that is still short of kRestartAfter.
    EXPECT_EQ(listenWanted(c.utterance, c.hostAhead, options), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Listen,
    ::testing::Values(
        ListenCase{"TheQuietBeforeTheFirstSentence", quiet(1600), true, true},
        ListenCase{"AHostAtSpeechPace", quiet(1600), false, false},
        ListenCase{"SpeechWhileListening", with(speaking(kRestartAfter - 1), [](auto& u) { u.listening = true; }), true,
                   true},
        // Begun in speech, it would decode that speech twice.
        ListenCase{"SpeechDecodedAlready", speaking(1600), true, false},
        // The restart comes now.
        ListenCase{"EnoughSpeechForTheRestart", with(speaking(kRestartAfter), [](auto& u) { u.listening = true; }),
                   true, false},
        ListenCase{"JustFastEnough", with(quiet(1600), [](auto& u) { u.predictedSeconds = 1.0; }), true, true},
        ListenCase{"TooMuchToDecodeAtTheRestart", with(quiet(1600), [](auto& u) { u.predictedSeconds = 1.01; }), true,
                   false},
        // Decoded since it was listened to: the host fell behind in its quiet.
        ListenCase{"ListenedToBefore", with(quiet(1600), [](auto& u) { u.listenedBefore = true; }), true, false},
        // The final waits: what is left is decoded as it comes.
        ListenCase{"AfterTheEndOfAudio", with(quiet(1600), [](auto& u) { u.finishing = true; }), true, false},
        ListenCase{"AfterAnUtteranceWithWords", with(quiet(1600), [](auto& u) { u.wordsBefore = true; }), true, false},
        ListenCase{"AlreadyRestarted", with(quiet(1600), [](auto& u) { u.restarted = true; }), true, false},
        ListenCase{"PastTheYoungMean", quiet(kSettled), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PaceCase {
    const char* name;
    // The length of the previous line's audio, in seconds; zero marks the first line, which is
    // never fast.
    double previousLineSeconds;
    // Time between the previous line and this one, in seconds.
    double gapSeconds;
    bool fast;
};

class LinePace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(LinePace, IsFastOnlyWellAheadOfSpeech) {
    const PaceCase& c = GetParam();
    // Fast only when the gap is under half the previous line: with 0.1 s lines, 0.049 and 0.005
    // are fast, but 0.06 and 0.1 are not. A gap slightly short of the line's length therefore
    // still counts as speech pace.
    EXPECT_EQ(cameFast(c.previousLineSeconds, c.gapSeconds), c.fast);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinePace,
                         ::testing::Values(PaceCase{"AsFastAsTheHelperTakesIt", 0.1, 0.005, true},
                                           PaceCase{"AsSpoken", 0.1, 0.1, false},
                                           // A line that comes a little early, as a loaded
                                           // machine's microphone lines do.
                                           PaceCase{"AsSpokenWithJitter", 0.1, 0.06, false},
                                           PaceCase{"JustUnderHalf", 0.1, 0.049, true},
                                           PaceCase{"TheFirstLine", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace olvek::pocketsphinx
