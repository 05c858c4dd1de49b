// Whether an utterance that just ended is decoded a second time for its
// final. Pure decision over plain data, like task_policy.h.
//
// Why: PocketSphinx normalizes the audio by a running cepstral mean, which
// starts from the model's guess. The decoder keeps it current as the audio
// comes (sphinx_decoder.h), but the start of a run's first utterance is still
// decoded before the mean has learned much, and loses words (on the
// development set of bench/accuracy.py, a whole utterance decoded at once
// with its own mean errs far less). Once the utterance has ended, the mean
// has learned from all of it; decoding its audio again then gives the final.
// Later utterances start from a mean learned from real speech and are not
// decoded again: on the development set that costs nothing (35.9% of words
// wrong either way against decoding again every utterance that ends in the
// first 8 s; bench/pocketsphinx/mean_passes.py), and it keeps the extra
// decoding, and the wait for a final, to the first sentence of a run.
#pragma once

#include <cstddef>

namespace olvek::pocketsphinx {

struct SecondPassOptions {
    // Audio the decoder must have decoded before an utterance for its mean to
    // count as settled; 0 turns the second pass off. 8 s, the length of
    // PocketSphinx's running-mean window.
    std::size_t settledAfterSamples = std::size_t{8} * 16000;
    // An utterance that would be decoded again at its end is, once this much
    // of it is decoded in speech, decoded again from its start at once
    // (`UtteranceDecoder::restartUtterance`) and then goes on live, with no
    // pass at its end; 0: never. 3 s: a mean seeded from a first utterance's
    // first 3 s does as well on the development set as the second pass over
    // it (bench/pocketsphinx/mean_passes.py), and 1.5 s does not. A long
    // first sentence is then decoded again for 3 s only, and its final does
    // not wait for a pass over all of it.
    std::size_t restartAfterSamples = std::size_t{3} * 16000;
    // The longest a restart may be predicted to take. The host waits for it
    // as for any decoding, and the end of audio may come while it runs, so
    // it must leave the final room in the time the engine has for it after
    // the end of audio: one second, which 3 s of speech take at a real-time
    // factor of a third (an idle machine decodes at about a quarter). A
    // slower machine keeps the second pass, which runs only where it fits.
    double maxRestartSeconds = 1.0;
    // Where a host sends faster than the decoder decodes (a file, sent as
    // fast as the helper takes it), the chunks of an utterance that may be
    // restarted are listened to (`UtteranceDecoder::listen`) instead of
    // decoded, until the restart decodes them once with the mean all of them
    // taught: the start of the sentence is not decoded twice, and a short
    // sentence is decoded once, with its own mean, instead of twice. No
    // partials meanwhile, which nobody watches at that pace. What is
    // listened to is bounded as a restart is, by `maxRestartSeconds` of
    // predicted decoding: the end of audio may come while it is all listened
    // to, and the final waits for its decoding and for the closing pass.
};

struct EndedUtterance {
    bool heardSpeech = false;
    // The live pass found words in it. One that did not was quiet or noise
    // the voice-activity detector took for speech: decoding it again finds
    // nothing more and would teach the mean that quiet a second time, which
    // costs the next utterance its words.
    bool heardWords = false;
    // Samples the decoder decoded in this utterance, and before it in its life.
    std::size_t samples = 0;
    std::size_t decodedBefore = 0;
    // An earlier utterance in the decoder's life had words: the mean has
    // learned from speech already.
    bool wordsBefore = false;
    // The task's audio has ended and its final waits for this pass: it must
    // fit in what is left of the time for it.
    bool finishing = false;
    double secondsLeft = 0;
    // The second pass's predicted decoding time.
    double predictedSeconds = 0;
    // It was decoded again from its start while open.
    bool restarted = false;
};

// The decoder's open utterance, after a chunk of it.
struct OpenUtterance {
    bool inSpeech = false;
    // Samples decoded in it, in it while in speech, and before it in the
    // decoder's life.
    std::size_t samples = 0;
    std::size_t speechSamples = 0;
    std::size_t decodedBefore = 0;
    bool wordsBefore = false;
    bool restarted = false;
    // The task's audio has ended: a final waits. The second pass at the
    // utterance's end, which runs only where it fits, stands instead.
    bool finishing = false;
    // The restart's predicted decoding time: the utterance's audio so far.
    double predictedSeconds = 0;
    // Chunks of it were listened to and wait for the restart; some were, and
    // were decoded since.
    bool listening = false;
    bool listenedBefore = false;
};

// Returns whether to decode the utterance again.
bool secondPassWanted(const EndedUtterance& utterance, const SecondPassOptions& options);

// Returns whether the open utterance may yet be decoded again from its
// start, later in it: its audio must be kept for that until it is. Only
// while all the decoder has decoded, this utterance included, is within
// `settledAfterSamples`, so that the audio kept for it stays small however
// long the quiet before the speech.
bool restartPossible(const OpenUtterance& utterance, const SecondPassOptions& options);
// Returns whether to decode the open utterance again from its start now.
bool restartWanted(const OpenUtterance& utterance, const SecondPassOptions& options);
// Returns whether to listen to the open utterance's next chunk instead of
// decoding it; `utterance` counts that chunk in its samples and in the
// predicted time of the restart. `hostAhead`: the chunk's line came faster
// than speech. Listening begins only before any speech was decoded (what a
// restart then decodes again is quiet, which costs little) and only once in
// an utterance (a host that falls behind in its quiet is not listened to
// again, so its quiet is not decoded again and again), and once this says
// no, an utterance listened to is restarted before anything else is
// decoded.
bool listenWanted(const OpenUtterance& utterance, bool hostAhead, const SecondPassOptions& options);

// Returns whether a line came faster than speech: less than half its
// predecessor's length after the caller went on from that one
// (`gapSeconds`). A host ahead of the decoder gives its next line as soon as
// it may; one that speaks waits for the next stretch of speech.
bool cameFast(double previousLineSeconds, double gapSeconds);

} // namespace olvek::pocketsphinx
