#include "second_pass_policy.h"

namespace olvek::pocketsphinx {
namespace {

// The mean has not yet learned from speech: nothing with words came before,
// and too little audio to have settled it.
bool meanUnsettled(bool wordsBefore, std::size_t decodedBefore, const SecondPassOptions& options) {
    return !wordsBefore && decodedBefore < options.settledAfterSamples;
}

} // namespace

bool secondPassWanted(const EndedUtterance& utterance, const SecondPassOptions& options) {
    if (!utterance.heardSpeech || !utterance.heardWords || utterance.samples == 0) return false;
    if (utterance.restarted) return false;
    if (!meanUnsettled(utterance.wordsBefore, utterance.decodedBefore, options)) return false;
    // At the end of audio the final must not wait past its limit: the first
    // pass's text is then the final.
    return !utterance.finishing || utterance.predictedSeconds < utterance.secondsLeft;
}

bool restartPossible(const OpenUtterance& utterance, const SecondPassOptions& options) {
    return options.restartAfterSamples > 0 && !utterance.restarted &&
           meanUnsettled(utterance.wordsBefore, utterance.decodedBefore + utterance.samples, options);
}

bool restartWanted(const OpenUtterance& utterance, const SecondPassOptions& options) {
    return restartPossible(utterance, options) && utterance.inSpeech && !utterance.finishing &&
           utterance.speechSamples >= options.restartAfterSamples &&
           utterance.predictedSeconds <= options.maxRestartSeconds;
}

bool listenWanted(const OpenUtterance& utterance, bool hostAhead, const SecondPassOptions& options) {
    return hostAhead && restartPossible(utterance, options) && !utterance.finishing &&
           (utterance.listening || (utterance.speechSamples == 0 && !utterance.listenedBefore)) &&
           utterance.speechSamples < options.restartAfterSamples &&
           utterance.predictedSeconds <= options.maxRestartSeconds;
}

bool cameFast(double previousLineSeconds, double gapSeconds) {
    return previousLineSeconds > 0 && gapSeconds < previousLineSeconds / 2;
}

} // namespace olvek::pocketsphinx
