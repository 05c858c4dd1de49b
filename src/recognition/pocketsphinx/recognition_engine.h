// The engine behind a PocketSphinx recognizer: one decoder, owned by one
// engine thread for the engine's whole life, decoding the audio of one task
// after another.
//
// Loading: the engine thread first runs the loader it was given, which makes
// the decoder (a large model takes a few hundred milliseconds), so the engine
// is made at once. Meanwhile sessions start, audio is appended (its callers
// held back exactly as when the decoder is busy: nothing is dropped) and
// tasks are cancelled as usual; decoding begins when the load is done. When
// the loader gives no decoder, every task, those started before and after,
// ends with the error `protocol::kModelLoadFailure` and its audio is dropped (there is
// nothing to decode it with).
//
// Threads: `makeSession`, `startSession`, `append`, `endAudio` and `cancel`
// are called from the main thread. Decoding runs on the engine thread. A
// task's handler runs only where its invocations are posted: `RunLoop::post`
// of the loop given at construction, never inline.
//
// Task behaviour: partials and finals as `task_policy.h` decides. In short, a
// final at every pause after words, at an utterance that runs
// `maxUtteranceSamples` without a pause, and at the end of the task's audio
// (with empty text when nothing was recognized). A pause final is given only
// while the caller waits inside `append` with all of the task's audio
// decoded, so a caller that turns the run loop after every `append` (as the
// continuous recognizer's caller does) delivers the final before it can give
// the ended task more audio: no audio is left behind in an ended task.
//
// No appended audio is lost:
// - `append` to the task being decoded blocks (back-pressure) until nothing else of the task waits to
//   be decoded, and then, after queueing the line, until the line before it
//   is decoded and at most `backlogCapSamples()` of it waits: one line in
//   flight, so the decoder never idles behind a fast caller, and a pause
//   gives its final at the same line whatever the caller's pace. The cap is measured in decoding time:
//   `maxBacklogDecodeSeconds` at the speed the decoder shows now, so a slow
//   or loaded machine holds the caller back instead of piling up audio that
//   could not be decoded in time after the end of audio.
// - While a final is due (`finalDue` in the policy), and always for a line of
//   `holdWholeLineSamples` or more, `append` also waits until its line is
//   decoded and the engine has decided on it: that is the safe point where
//   the final is given.
// - Audio that reaches a task after its final (a caller that does not turn
//   the run loop between two appends) is kept and decoded first by the next
//   task started on this engine.
// - After `endAudio` the task's remaining audio is decoded and the final
//   comes with all of its words. The final comes at the latest
//   `finishingBudgetSeconds` after `endAudio` (a safety net that the cap
//   keeps out of reach): decoding then stops before a chunk that would not
//   fit, and when the utterance's closing pass would not fit either (its
//   cost is measured, in decoding time, at earlier utterance ends), the final
//   carries the best path decoded so far and goes out before the pass runs.
//   Audio left undecoded by the limit is dropped, and the final's invocation
//   then also carries the error `protocol::kDecodeFailure`, after the words:
//   the host learns that words may be missing.
//   An utterance decoded again for its final (`secondPass`) is decoded again
//   only when that too fits.
// - A run's first sentence that the second-pass policy restarts is decoded
//   again from its start in the chunks it came in, from audio the engine
//   keeps until then (at most the decoder's first `settledAfterSamples`), so
//   its words keep their places; the host is held back meanwhile as for any
//   decoding. A host ahead of the decoder gets its lines of that sentence
//   taken at once: the decoder only listens to them (second_pass_policy.h),
//   and they are decoded at the restart, which comes, with every chunk
//   listened to, before the utterance ends, before its final and before
//   anything else is decoded. When the audio has ended, what was listened
//   to is decoded even past the finishing budget, up to
//   `catchUpBudgetSeconds`; what would not fit by then is dropped, and the
//   final carries the error `protocol::kDecodeFailure` as above.
// - A decoder failure ends the task with an error; the words of utterances
//   that ended before it come in a final in the same invocation, before the
//   error.
//
// Word times: every result carries its words placed in the engine's stream
// (all audio appended to any session, in order, from the first sample), so
// audio kept for the next task keeps its place.
//
// Also: transcript text is valid UTF-8 (ill-formed bytes become U+FFFD);
// `cancel` stops the task at once, its audio is dropped and no invocation of
// its handler runs after `cancel` returned (posted ones turn into no-ops).
// Cancelling a task that already gave its final is how the caller moves on:
// what was kept for the next task stays kept.
//
// Lifetime: the engine stops its thread and joins it in its destructor,
// wherever the last owner lets go (also during static destruction). Sessions
// and posted invocations do not refer to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/pcm_buffer.h"
#include "platform/run_loop.h"
#include "platform/thread_annotations.h"
#include "recognition/pocketsphinx/second_pass_policy.h"
#include "recognition/pocketsphinx/task_policy.h"
#include "recognition/pocketsphinx/utterance_decoder.h"
#include "recognition/pocketsphinx/utterance_placement.h"
#include "recognition/speech_platform.h"

namespace olvek::pocketsphinx {

struct EngineOptions {
    TaskPolicyOptions policy;
    // Decoding step: voice-activity ends are seen at this granularity and a
    // cancelled task stops within one step. 100 ms.
    std::size_t chunkSamples = 1600;
    // Audio allowed to wait for the decoder, in the time the decoder would
    // need for it. The helper gives the last final only 3 s after the end of
    // audio; half a second leaves room for a closing pass and a machine that
    // slows down after the estimate was taken.
    double maxBacklogDecodeSeconds = 0.5;
    // A line this long or longer holds its caller until it is decoded (see
    // `append`). Half a second.
    std::size_t holdWholeLineSamples = 8000;
    // Decoding speed assumed before the first chunk is measured (seconds of
    // decoding per second of audio): real time, a safe guess for a cold,
    // loaded machine.
    double initialRealTimeFactor = 1.0;
    // When not 0, the guess is instead the loader's wall time times this,
    // and at most `initialRealTimeFactor`: a model load is work of the same
    // kind as decoding, so a machine that loads slowly decodes slowly.
    double realTimeFactorPerLoadSecond = 0;
    // When lines arrive, for telling a host that sends faster than speech
    // (see `QueuedLine::early`); the steady clock when empty. Tests give
    // one that moves at the pace they want.
    std::function<RunLoop::Clock::time_point()> arrivalClock;
    // The helper waits 3 s for the last final and gets nothing at all when
    // it comes later, so the budget leaves room for the closing pass and the
    // delivery.
    double finishingBudgetSeconds = 2.2;
    // What was only listened to (second_pass_policy.h) has no words until it
    // is decoded, so at the end of audio it is decoded even past the
    // finishing budget, up to this: the helper's 3 s less what one chunk on
    // a machine slower than measured and the final's delivery may take.
    // What would not fit is dropped, and the final says so with an error:
    // some words, and word of the rest, rather than a helper that gives up
    // with nothing.
    double catchUpBudgetSeconds = 2.7;
    // When an ended utterance is decoded again for its final (see
    // second_pass_policy.h). A decoder without a second pass ignores it.
    SecondPassOptions secondPass;
};

// Makes the engine's decoder; nothing when the model fails to load. Runs
// once, on the engine thread.
using DecoderLoader = std::function<std::unique_ptr<UtteranceDecoder>()>;

// One appended line and how far decoding has come in it. `line` numbers the
// lines appended to a session, from 1; audio kept from a finished task
// carries 0 (nobody waits for it).
struct QueuedLine {
    std::shared_ptr<const PcmBuffer> buffer;
    std::size_t offset = 0;
    std::uint64_t line = 0;
    // Where the line's first sample lies in the engine's stream: every
    // sample ever appended, in order. Word times count from there.
    std::uint64_t streamStart = 0;
    // The line came faster than speech (`cameFast`): the host is ahead of
    // the decoder, or sends faster than it could speak.
    bool early = false;
};

// One request's audio and, once started, its task's state.
class EngineSession;

class RecognitionEngine {
public:
    // Returns at once; the engine thread runs `loader` before anything else.
    RecognitionEngine(DecoderLoader loader, RunLoop& loop, const EngineOptions& options = {});
    // An engine over a decoder that is loaded already.
    RecognitionEngine(std::unique_ptr<UtteranceDecoder> decoder, RunLoop& loop, const EngineOptions& options = {});
    ~RecognitionEngine();
    RecognitionEngine(const RecognitionEngine&) = delete;
    RecognitionEngine& operator=(const RecognitionEngine&) = delete;

    // A session for a new request; audio appended to it waits until it is
    // started.
    std::shared_ptr<EngineSession> makeSession();
    // Starts decoding `session` for `handler` once earlier sessions are done.
    // A session is started at most once; later calls are ignored.
    void startSession(const std::shared_ptr<EngineSession>& session, ResultHandler handler, bool reportPartials)
        EXCLUDES(mutex_);
    // Queues one line of audio for `session`. Blocks as described above.
    void append(const std::shared_ptr<EngineSession>& session, std::shared_ptr<const PcmBuffer> buffer)
        EXCLUDES(mutex_);
    void endAudio(const std::shared_ptr<EngineSession>& session) EXCLUDES(mutex_);
    void cancel(const std::shared_ptr<EngineSession>& session) EXCLUDES(mutex_);

    // Samples waiting for the decoder, for tests and measurements.
    std::size_t queuedSamples() const EXCLUDES(mutex_);
    // How many samples may wait at the decoder's current speed.
    std::size_t backlogCapSamples() const EXCLUDES(mutex_);

private:
    struct ChunkOutcome;
    struct HeldAppend {
        const EngineSession* session = nullptr;
        std::uint64_t line = 0;
    };

    // The "...Locked" functions are called with mutex_ held.
    void run() EXCLUDES(mutex_);
    bool hasWorkLocked() const REQUIRES(mutex_);
    std::size_t backlogCapLocked() const REQUIRES(mutex_);
    // Whether decoding `samples` more, at the speed measured (or at
    // `slowestRate` seconds per second of audio, when slower), would end more
    // than `budget` after the task's audio ended; false while it goes on.
    bool outOfTimeLocked(const EngineSession& session, std::size_t samples, RunLoop::Clock::duration budget,
                         double slowestRate = 0) const REQUIRES(mutex_);
    // When the task's final is due once its audio has ended; nothing before.
    std::optional<RunLoop::Clock::time_point> finishByLocked(const EngineSession& session) const REQUIRES(mutex_);
    void dropAudioLocked(EngineSession& session) REQUIRES(mutex_);
    // Ends the task. With `keepRest`, its undecoded audio and what is
    // appended to it later go to the next task; otherwise they are dropped.
    void finishLocked(const std::shared_ptr<EngineSession>& session, bool keepRest) REQUIRES(mutex_);
    void postLocked(const std::shared_ptr<EngineSession>& session, std::optional<RecognitionResult> result,
                    std::optional<RecognitionError> error) REQUIRES(mutex_);
    // Gives the final `action` asks for. Engine thread; lets go of mutex_ to
    // close the decoder's utterance and holds it again on return.
    void deliverFinalLocked(const std::shared_ptr<EngineSession>& session, FinalAction action, bool outOfTime)
        REQUIRES(mutex_);
    // Posts the task's final, taken from the policy's state. When audio of
    // the ended task is left undecoded (the time for it ran out: audio still
    // queued, or listened to and cut from the catch-up), which the task then
    // drops, the same invocation carries the error `kDecodeFailure`.
    void postFinalLocked(const std::shared_ptr<EngineSession>& session) REQUIRES(mutex_);
    // Gives the open utterance's best path decoded so far as the final at
    // once, after decoding what was only listened to (`catchUp`), and ends
    // the utterance after it: the final's time is up, or left no room for
    // the closing pass. Engine thread; lets go of mutex_ as
    // `deliverFinalLocked`.
    void giveBestPathLocked(const std::shared_ptr<EngineSession>& session) REQUIRES(mutex_);
    // Ends the task with a decoding error. Engine thread; lets go of mutex_
    // to end the decoder's utterance and holds it again on return.
    void failLocked(const std::shared_ptr<EngineSession>& session) REQUIRES(mutex_);
    // One chunk of the open utterance, kept while the utterance may be
    // decoded again from its start.
    struct DecodedChunk {
        std::shared_ptr<const PcmBuffer> buffer;
        std::size_t start = 0;
        std::size_t count = 0;
        std::uint64_t streamEnd = 0;
        // Samples of it the decoder took: decoding it again costs no more.
        std::size_t decoded = 0;
    };

    // Engine thread, without the lock. Decodes `count` samples of `buffer`
    // from `start`, which lie in the stream from `streamSample`.
    // `hostAhead`: the chunk's line came early and the audio has not ended.
    ChunkOutcome decodeChunk(const std::shared_ptr<const PcmBuffer>& buffer, std::size_t start, std::size_t count,
                             std::uint64_t streamSample, bool reportPartials, bool hostAhead,
                             const EngineSession& session) EXCLUDES(mutex_);
    // The open utterance as the second-pass policy sees it.
    OpenUtterance openUtterance() const;
    // Decodes the open utterance again from its start if the second-pass
    // policy wants it; false when the decoder failed. Takes the lock briefly.
    bool restartIfWanted(const EngineSession& session) EXCLUDES(mutex_);
    // Decodes the open utterance again from its start, from its kept chunks.
    // False when the decoder failed, or when it would not begin again an
    // utterance it only listened to (whose words would be lost). `settled`:
    // the mean has now learned what the restart was waiting for (3 s of
    // speech, or the whole utterance, which ends): no restart or second pass
    // follows. Otherwise both may still come.
    // With `finishing`, decoding again stops before a chunk that would end
    // past `catchUpBudgetSeconds` after that task's audio ended (checked
    // chunk by chunk: the audio may end meanwhile), and `replayCut_` says
    // that audio was left undecoded. Without it, the restart decodes all.
    bool restartUtterance(bool settled, const EngineSession* finishing) EXCLUDES(mutex_);
    // Decodes what the open utterance only listened to, if anything; false
    // as `restartUtterance`.
    // Within `finishing`'s budget, as `restartUtterance`: what was only
    // listened to has no words until it is decoded, and a helper that gives
    // up waiting for them would get none at all.
    bool catchUp(bool settled, const EngineSession& finishing) EXCLUDES(mutex_) {
        return !listening_ || restartUtterance(settled, &finishing);
    }
    // The time decoding what the open utterance only listened to is
    // predicted to take; 0 when there is none.
    double predictedCatchUpSeconds() const;
    // Samples of the kept chunks that the decoder took: what a restart
    // decodes again.
    std::size_t keptSamples() const;
    // The open (or just closed) utterance's text and placed words.
    Transcript heardSoFar();
    enum class Closing {
        Failed,
        // `heard` is the utterance's final text and words.
        Closed,
        // `session`'s audio has ended, and the time for its final ran out in
        // the catch-up (`replayCut_`), or the catch-up left no room for the
        // closing pass: the utterance is left open, for its best path to go
        // out at once.
        OutOfTime,
    };
    // Ends the open utterance, after decoding what was only listened to.
    // Once `session`'s audio has ended, that catch-up goes only as far as
    // the time for the final (`catchUp`), the closing pass after it runs
    // only where it ends inside the finishing budget, and a second pass
    // only where it fits there too. Takes the lock briefly.
    Closing closeUtterance(Transcript& heard, const EngineSession& session) EXCLUDES(mutex_);
    // The open utterance's closing pass, at the measured speed or at
    // `slowestRate` when that is slower.
    double predictedClosingSeconds(double slowestRate = 0) const;
    void abandonUtterance();
    // realTimeFactor_ read on the engine thread, with or without the lock.
    // Unchecked: safe because the engine thread is its only writer.
    double engineRealTimeFactor() const NO_THREAD_SAFETY_ANALYSIS;
    // The time decoding `samples` is predicted to take at the measured
    // speed. Engine thread only.
    double predictedDecodeSeconds(std::size_t samples) const;

    // Engine thread only: the loader runs there and the decoder is set there
    // before the first decoding.
    DecoderLoader loader_;
    std::unique_ptr<UtteranceDecoder> decoder_;
    RunLoop& loop_;
    const EngineOptions options_;
    const RunLoop::Clock::duration finishingBudget_;
    const RunLoop::Clock::duration catchUpBudget_;

    mutable Mutex mutex_;
    CondVar work_;
    CondVar space_;
    // Guarded by mutex_, and so are the sessions' fields (see EngineSession),
    // which the analysis cannot tie to this engine's mutex_.
    std::deque<std::shared_ptr<EngineSession>> sessions_ GUARDED_BY(mutex_); // started, not done; front is decoded
    std::shared_ptr<EngineSession> carryOwner_ GUARDED_BY(mutex_); // finished session whose later audio is kept
    std::deque<QueuedLine> carry_ GUARDED_BY(mutex_);
    std::size_t queued_ GUARDED_BY(mutex_) = 0;
    std::uint64_t streamSamples_ GUARDED_BY(mutex_) = 0; // every sample appended, for word times
    HeldAppend held_ GUARDED_BY(mutex_);                 // the append that waits for its line's decision
    bool finalDue_ GUARDED_BY(mutex_) = false;           // the front task's final waits for a safe point
    // Decoding seconds per second of audio, recent. Written only by the
    // engine thread, which may read it without the lock.
    double realTimeFactor_ GUARDED_BY(mutex_);
    bool loadFailed_ GUARDED_BY(mutex_) = false; // the loader gave no decoder
    bool stopping_ GUARDED_BY(mutex_) = false;

    // Engine thread only.
    TaskState state_;
    UtterancePlacement placement_;
    // The closing pass at an utterance's end, in decoding time per second of
    // utterance: PocketSphinx's end of utterance searches the utterance's
    // whole word lattice. Measured a third of a second per second on an idle
    // machine; guessed high until measured.
    double closingPassCost_ = 0.5;
    // Samples decoded in the decoder's life. Engine thread only.
    std::size_t decodedSamples_ = 0;
    // An utterance with words has ended in the decoder's life. Engine thread
    // only.
    bool wordsHeard_ = false;
    // Time the last closeUtterance took: decoding what was only listened
    // to, the closing pass and any second pass. Engine thread only.
    double closingSeconds_ = 0;
    // A catch-up stopped at the finishing budget with audio it had only
    // listened to left undecoded: the task's final goes out at once, with
    // the error that says so. Engine thread only.
    bool replayCut_ = false;
    // The open utterance was decoded again from its start, and its chunks
    // while it still may be. Engine thread only.
    bool restarted_ = false;
    // Chunks of the open utterance were listened to and wait, kept, for the
    // restart that decodes them. Engine thread only.
    bool listening_ = false;
    bool listenedBefore_ = false;
    std::vector<DecodedChunk> utteranceChunks_;
    // The last restart's decoding: the time it took and the samples it
    // decoded, a measure of the decoding speed like any chunk's. Engine
    // thread only; taken by `run`.
    double replaySeconds_ = 0;
    std::size_t replaySamples_ = 0;

    std::thread thread_;
};

} // namespace olvek::pocketsphinx
