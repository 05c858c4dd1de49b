#include "recognition_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "hostlink/protocol.h"
#include "platform/utf8.h"
#include "recognition/pocketsphinx/second_pass_placement.h"

namespace olvek::pocketsphinx {

namespace {

constexpr double kSampleRate = 16000;

std::size_t remainingSamples(const std::deque<QueuedLine>& audio) {
    std::size_t total = 0;
    for (const auto& queued : audio) total += queued.buffer->frameLength() - queued.offset;
    return total;
}

RunLoop::Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<RunLoop::Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(RunLoop::Clock::time_point start) {
    return std::chrono::duration<double>(RunLoop::Clock::now() - start).count();
}

// Seconds of decoding per second of audio; 0 for no audio.
double rateOf(double seconds, std::size_t samples) {
    return samples > 0 ? seconds / (static_cast<double>(samples) / kSampleRate) : 0;
}

RecognitionResult finalResult(Transcript heard) {
    return RecognitionResult{true, std::move(heard.text), std::move(heard.words)};
}

const RecognitionError& decodeFailure() {
    static const RecognitionError failure{protocol::kDecodeFailure};
    return failure;
}

// Recent measurements count most: the machine's load changes.
double blend(double estimate, double sample) { return 0.7 * estimate + 0.3 * sample; }

} // namespace

class EngineSession {
public:
    // All guarded by the engine's mutex, except `cancelled`, which posted
    // invocations also read on the main thread. (Not annotated: GUARDED_BY
    // cannot name the mutex of the engine that holds the session.)
    std::deque<QueuedLine> audio;
    ResultHandler handler;
    bool started = false;
    bool reportPartials = true;
    bool audioEnded = false;
    RunLoop::Clock::time_point audioEndedAt;
    // Lines appended, and the last line decoded and decided on.
    std::uint64_t linesAppended = 0;
    std::uint64_t linesDecided = 0;
    // When the caller went on from the last line, and its length.
    RunLoop::Clock::time_point lastReleased;
    std::size_t lastLineSamples = 0;
    bool done = false;
    std::atomic<bool> cancelled{false};
};

struct RecognitionEngine::ChunkOutcome {
    bool failed = false;
    // Samples the decoder decoded: it may leave digital silence undecoded.
    std::size_t decoded = 0;
    Transcript partial; // empty: none to send
    // Time the chunk spent on work that is not its own decoding: audio
    // decoded again (an ended utterance, or the open one from its start)
    // and the closing of an utterance that ended in it. Not the chunk's
    // decoding speed, which it would otherwise skew.
    double againSeconds = 0;
    // The chunk was listened to, not decoded: its time says nothing of the
    // decoding speed.
    bool listened = false;
    // The task's audio has ended and the time for its final ran out in
    // this chunk's catch-up or closing (`Closing::OutOfTime`): the final is
    // due at once, with the open utterance's best path.
    bool finalNow = false;
};

RecognitionEngine::RecognitionEngine(std::unique_ptr<UtteranceDecoder> decoder, RunLoop& loop,
                                     const EngineOptions& options)
    // A std::function must be copyable; the decoder is handed over once.
    : RecognitionEngine(
          [held = std::make_shared<std::unique_ptr<UtteranceDecoder>>(std::move(decoder))] { return std::move(*held); },
          loop, options) {}

RecognitionEngine::RecognitionEngine(DecoderLoader loader, RunLoop& loop, const EngineOptions& options)
    : loader_(std::move(loader)), loop_(loop), options_(options),
      finishingBudget_(toDuration(options.finishingBudgetSeconds)),
      catchUpBudget_(toDuration(options.catchUpBudgetSeconds)), realTimeFactor_(options.initialRealTimeFactor) {
    thread_ = std::thread([this] { run(); });
}

RecognitionEngine::~RecognitionEngine() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    work_.NotifyAll();
    space_.NotifyAll();
    if (thread_.joinable()) {
        // Only a process exit started from inside the decoder can bring the
        // last owner here on the engine thread; it must not wait for itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

std::shared_ptr<EngineSession> RecognitionEngine::makeSession() { return std::make_shared<EngineSession>(); }

void RecognitionEngine::startSession(const std::shared_ptr<EngineSession>& session, ResultHandler handler,
                                     bool reportPartials) {
    {
        MutexLock lock(mutex_);
        if (session->started) return;
        session->started = true;
        session->handler = std::move(handler);
        session->reportPartials = reportPartials;
        session->audio.insert(session->audio.begin(), carry_.begin(), carry_.end());
        carry_.clear();
        carryOwner_.reset();
        sessions_.push_back(session);
    }
    work_.NotifyOne();
}

void RecognitionEngine::append(const std::shared_ptr<EngineSession>& session, std::shared_ptr<const PcmBuffer> buffer) {
    if (!buffer || buffer->frameLength() == 0) return;
    const std::size_t length = buffer->frameLength();
    const RunLoop::Clock::time_point arrived = options_.arrivalClock ? options_.arrivalClock() : RunLoop::Clock::now();
    MutexLock lock(mutex_);
    // Its place in the stream is taken at once: a line the caller gives
    // holds its time even when no task hears it.
    const std::uint64_t streamStart = streamSamples_;
    streamSamples_ += length;
    auto decodedNow = [&]() REQUIRES(mutex_) { return !sessions_.empty() && sessions_.front() == session; };
    // Only the task being decoded waits: the engine drains exactly that one.
    if (session->started && !session->done && decodedNow()) {
        while (!(stopping_ || session->cancelled || session->done || session->audio.empty())) space_.Wait(mutex_);
    }
    // Looked at again after the wait: the engine may have stopped, or the
    // task been cancelled or ended, meanwhile.
    if (stopping_ || session->cancelled) return;
    if (session->done) {
        // The caller has not seen the final yet; the next task takes this.
        if (carryOwner_ == session) {
            carry_.push_back(QueuedLine{std::move(buffer), 0, 0, streamStart});
            queued_ += length;
        }
        return;
    }
    const std::uint64_t line = ++session->linesAppended;
    const bool early = cameFast(static_cast<double>(session->lastLineSamples) / kSampleRate,
                                std::chrono::duration<double>(arrived - session->lastReleased).count());
    session->lastLineSamples = length;
    const auto released = [&]() REQUIRES(mutex_) {
        session->lastReleased = options_.arrivalClock ? options_.arrivalClock() : RunLoop::Clock::now();
    };
    session->audio.push_back(QueuedLine{std::move(buffer), 0, line, streamStart, early});
    queued_ += length;
    work_.NotifyOne();
    if (!session->started || !decodedNow()) {
        released();
        return;
    }

    // The caller goes on once its line is decided, or early, while the
    // decoder works on it: once the line before it is decided (so that a
    // pause found there still finds the caller here, at the same line as for
    // a caller that comes at speech pace), while no final is due and the
    // rest fits the cap. A long line is held whole: going on early would gain
    // little (the caller's turn is short beside the line's decoding), and a
    // pause inside it can then end the task at its end.
    const bool mayGoOnEarly = length < options_.holdWholeLineSamples;
    held_ = HeldAppend{session.get(), line};
    const auto mayGoOn = [&]() REQUIRES(mutex_) {
        return stopping_ || session->cancelled || session->done || session->linesDecided >= line ||
               (mayGoOnEarly && session->linesDecided + 1 >= line && !finalDue_ &&
                remainingSamples(session->audio) <= backlogCapLocked());
    };
    while (!mayGoOn()) space_.Wait(mutex_);
    held_ = HeldAppend{};
    released();
}

void RecognitionEngine::endAudio(const std::shared_ptr<EngineSession>& session) {
    {
        MutexLock lock(mutex_);
        if (session->done) {
            // No more audio comes: what was kept for a next task has none.
            if (carryOwner_ == session) {
                queued_ -= remainingSamples(carry_);
                carry_.clear();
                carryOwner_.reset();
            }
            return;
        }
        if (!session->audioEnded) session->audioEndedAt = RunLoop::Clock::now();
        session->audioEnded = true;
    }
    work_.NotifyOne();
}

void RecognitionEngine::cancel(const std::shared_ptr<EngineSession>& session) {
    {
        MutexLock lock(mutex_);
        if (session->cancelled) return;
        session->cancelled = true;
        if (!session->done) {
            dropAudioLocked(*session);
            // The front session is the engine thread's to take out: it may be
            // decoding a chunk of it right now.
            if (!sessions_.empty() && sessions_.front() != session) {
                sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
            }
        }
    }
    work_.NotifyOne();
    space_.NotifyAll();
}

std::size_t RecognitionEngine::queuedSamples() const {
    MutexLock lock(mutex_);
    return queued_;
}

std::size_t RecognitionEngine::backlogCapSamples() const {
    MutexLock lock(mutex_);
    return backlogCapLocked();
}

std::size_t RecognitionEngine::backlogCapLocked() const {
    const double seconds = options_.maxBacklogDecodeSeconds / std::max(realTimeFactor_, 1e-3);
    return std::max(options_.chunkSamples, static_cast<std::size_t>(seconds * kSampleRate));
}

bool RecognitionEngine::hasWorkLocked() const {
    if (sessions_.empty()) return false;
    const auto& front = *sessions_.front();
    return loadFailed_ || front.cancelled || !front.audio.empty() || front.audioEnded;
}

std::optional<RunLoop::Clock::time_point> RecognitionEngine::finishByLocked(const EngineSession& session) const {
    if (!session.audioEnded) return std::nullopt;
    return session.audioEndedAt + finishingBudget_;
}

bool RecognitionEngine::outOfTimeLocked(const EngineSession& session, std::size_t samples,
                                        RunLoop::Clock::duration budget, double slowestRate) const {
    if (!session.audioEnded) return false;
    // Stop before a chunk that would end past the budget, not after it.
    const auto nextChunk =
        toDuration(std::max(realTimeFactor_, slowestRate) * static_cast<double>(samples) / kSampleRate);
    return RunLoop::Clock::now() + nextChunk >= session.audioEndedAt + budget;
}

void RecognitionEngine::dropAudioLocked(EngineSession& session) {
    queued_ -= remainingSamples(session.audio);
    session.audio.clear();
    space_.NotifyAll();
}

void RecognitionEngine::finishLocked(const std::shared_ptr<EngineSession>& session, bool keepRest) {
    session->done = true;
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    if (keepRest) {
        for (auto& queued : session->audio) {
            carry_.push_back(QueuedLine{std::move(queued.buffer), queued.offset, 0, queued.streamStart});
        }
        session->audio.clear();
        carryOwner_ = session;
    } else {
        dropAudioLocked(*session);
    }
    finalDue_ = false;
    space_.NotifyAll();
}

void RecognitionEngine::postLocked(const std::shared_ptr<EngineSession>& session,
                                   std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    if (stopping_ || session->cancelled) return;
    if (result) {
        // Blanks end an ill-formed sequence as they end a word, so the
        // repaired words still spell the repaired text.
        result->bestTranscription = repairUtf8(result->bestTranscription);
        for (auto& segment : result->segments) segment.substring = repairUtf8(segment.substring);
    }
    // Posting under the lock is what makes `cancel` final: once it holds the
    // lock and sets the flag, nothing more is posted, and what was posted
    // earlier checks the flag on the main thread before it runs.
    loop_.post([session, result = std::move(result), error = std::move(error)] {
        if (session->cancelled) return;
        session->handler(result, error);
    });
}

Transcript RecognitionEngine::heardSoFar() {
    Transcript heard;
    heard.text = decoder_->hypothesis();
    std::string spelled;
    for (const DecodedWord& word : decoder_->words()) {
        spelled = joinText(spelled, word.text);
        heard.words.push_back(placement_.place(word, kSampleRate));
    }
    // Words that do not spell the text would contradict it: none instead.
    if (spelled != heard.text) heard.words.clear();
    return heard;
}

RecognitionEngine::Closing RecognitionEngine::closeUtterance(Transcript& heard, const EngineSession& session) {
    // What was only listened to is decoded first, or its words are lost.
    closingSeconds_ = 0;
    const auto catchUpStart = RunLoop::Clock::now();
    const bool caughtUp = listening_;
    if (!catchUp(true, session)) return Closing::Failed;
    if (caughtUp) {
        // A catch-up once the audio has ended may have taken far longer than
        // foreseen on a machine that slowed down: the closing pass then runs
        // only where it still ends within the finishing budget, judged by
        // the catch-up's own speed where that was slower.
        const auto closingTime = toDuration(predictedClosingSeconds(rateOf(replaySeconds_, replaySamples_)));
        bool noTimeToClose = false;
        {
            MutexLock lock(mutex_);
            noTimeToClose =
                session.audioEnded && RunLoop::Clock::now() + closingTime >= session.audioEndedAt + finishingBudget_;
        }
        if (replayCut_ || noTimeToClose) {
            closingSeconds_ = secondsSince(catchUpStart);
            return Closing::OutOfTime;
        }
    }
    const auto start = RunLoop::Clock::now();
    const double audioSeconds = static_cast<double>(state_.utterance.samples) / kSampleRate;
    const bool ok = decoder_->endUtterance();
    if (!ok) return Closing::Failed;
    heard = heardSoFar();
    // Measured in decoding time, so that it scales with the machine's load
    // as the decoding does. Only the engine thread writes realTimeFactor_.
    // The estimate never falls below the last measurement: guessing it too
    // low at the end of audio costs the whole final, too high only the pass.
    if (audioSeconds > 0.5) {
        const double cost = secondsSince(start) / predictedDecodeSeconds(state_.utterance.samples);
        closingPassCost_ = std::max(cost, blend(closingPassCost_, cost));
    }
    EndedUtterance ended;
    ended.heardSpeech = state_.utterance.heardSpeech;
    ended.heardWords = !heard.text.empty();
    ended.samples = state_.utterance.samples;
    ended.decodedBefore = decodedSamples_ - std::min(decodedSamples_, state_.utterance.samples);
    ended.wordsBefore = wordsHeard_;
    ended.restarted = restarted_;
    wordsHeard_ = wordsHeard_ || ended.heardWords;
    // Read now: the audio may have ended since the chunk was taken, or
    // during the closing pass.
    std::optional<RunLoop::Clock::time_point> finishBy;
    {
        MutexLock lock(mutex_);
        finishBy = finishByLocked(session);
    }
    ended.finishing = finishBy.has_value();
    if (finishBy) ended.secondsLeft = -secondsSince(*finishBy);
    // The whole utterance decoded again at the speed measured now, and the
    // closing pass after it. The finishing budget keeps its own margin to
    // the host's limit for a machine that slows down meanwhile.
    ended.predictedSeconds = predictedDecodeSeconds(state_.utterance.samples) + predictedClosingSeconds();
    // A failed second pass leaves the first pass's words, already taken.
    const std::size_t liveFrames = decoder_->frames();
    const bool decodedAgain = secondPassWanted(ended, options_.secondPass) && decoder_->decodeAgain();
    if (decodedAgain) {
        UtteranceEnd end;
        end.frames = static_cast<int>(decoder_->frames());
        end.seconds =
            static_cast<double>(placement_.frameStart(liveFrames > 0 ? liveFrames - 1 : 0) + kSamplesPerFrame) /
            kSampleRate;
        Transcript again;
        again.text = decoder_->hypothesis();
        std::string spelled;
        const std::vector<DecodedWord> words = decoder_->words();
        for (const DecodedWord& word : words) spelled = joinText(spelled, word.text);
        if (spelled == again.text) again.words = placeSecondPass(words, heard.words, end);
        heard = std::move(again);
    }
    // The catch-up, the closing pass and the second pass are the
    // utterance's work, not the chunk's that ended it: not its decoding
    // speed either.
    closingSeconds_ = secondsSince(catchUpStart);
    return Closing::Closed;
}

double RecognitionEngine::predictedClosingSeconds(double slowestRate) const {
    return closingPassCost_ * std::max(engineRealTimeFactor(), slowestRate) *
           static_cast<double>(state_.utterance.samples) / kSampleRate;
}

double RecognitionEngine::engineRealTimeFactor() const { return realTimeFactor_; }

double RecognitionEngine::predictedDecodeSeconds(std::size_t samples) const {
    return engineRealTimeFactor() * static_cast<double>(samples) / kSampleRate;
}

std::size_t RecognitionEngine::keptSamples() const {
    std::size_t samples = 0;
    for (const DecodedChunk& chunk : utteranceChunks_) samples += chunk.decoded;
    return samples;
}

double RecognitionEngine::predictedCatchUpSeconds() const {
    if (!listening_) return 0;
    return predictedDecodeSeconds(keptSamples());
}

void RecognitionEngine::abandonUtterance() {
    if (state_.utterance.open) decoder_->endUtterance();
    state_ = TaskState{};
    utteranceChunks_.clear();
    listening_ = false;
    listenedBefore_ = false;
    replayCut_ = false;
}

OpenUtterance RecognitionEngine::openUtterance() const {
    OpenUtterance open;
    open.inSpeech = decoder_->inSpeech();
    open.samples = state_.utterance.samples;
    open.speechSamples = state_.utterance.speechSamples;
    open.decodedBefore = decodedSamples_ - std::min(decodedSamples_, state_.utterance.samples);
    open.wordsBefore = wordsHeard_;
    open.restarted = restarted_;
    return open;
}

bool RecognitionEngine::restartIfWanted(const EngineSession& session) {
    OpenUtterance open = openUtterance();
    open.predictedSeconds = predictedDecodeSeconds(keptSamples());
    if (!restartWanted(open, options_.secondPass)) return true;
    // The lock only once everything else says yes: once per run at most.
    {
        MutexLock lock(mutex_);
        open.finishing = session.audioEnded;
    }
    if (!restartWanted(open, options_.secondPass)) return true;
    // Not bounded: the restart decodes again audio the live pass had
    // decoded already, whose words a cut would lose, and it was predicted
    // to fit before the audio ended.
    return restartUtterance(true, nullptr);
}

bool RecognitionEngine::restartUtterance(bool settled, const EngineSession* finishing) {
    const bool listened = listening_;
    listening_ = false;
    // A decoder that does not restart goes on as it is, its chunks kept.
    if (!decoder_->restartUtterance()) return !listened;
    const auto start = RunLoop::Clock::now();
    // Begun again early (a host that stopped being ahead, or more listened
    // to than may be decoded at once), it keeps its chunks: a restart at 3 s
    // of speech, or its second pass, still gives its final the mean of more
    // of it.
    restarted_ = settled;
    // The same chunks as the first time, so that the frames each brings are
    // placed where it lies in the stream.
    placement_.reset();
    std::size_t replayed = 0;
    for (const DecodedChunk& chunk : utteranceChunks_) {
        if (finishing != nullptr) {
            // The speed measured before may be far from this decoding's on a
            // machine that has slowed down since: the slower of the two.
            const double rate = rateOf(secondsSince(start), replayed);
            MutexLock lock(mutex_);
            if (outOfTimeLocked(*finishing, chunk.count, catchUpBudget_, rate)) {
                replayCut_ = true;
                break;
            }
        }
        if (!decoder_->process(chunk.buffer->int16ChannelData() + chunk.start, chunk.count)) return false;
        placement_.searched(decoder_->frames(), chunk.streamEnd);
        replaySamples_ += chunk.decoded;
        replayed += chunk.count;
    }
    replaySeconds_ += secondsSince(start);
    if (restarted_ || replayCut_) utteranceChunks_.clear();
    return true;
}

RecognitionEngine::ChunkOutcome RecognitionEngine::decodeChunk(const std::shared_ptr<const PcmBuffer>& buffer,
                                                               std::size_t start, std::size_t count,
                                                               std::uint64_t streamSample, bool reportPartials,
                                                               bool hostAhead, const EngineSession& session) {
    ChunkOutcome outcome;
    if (!state_.utterance.open) {
        if (!decoder_->startUtterance()) {
            outcome.failed = true;
            return outcome;
        }
        utteranceOpened(state_);
        placement_.reset();
        restarted_ = false;
        listening_ = false;
        listenedBefore_ = false;
        replayCut_ = false;
        utteranceChunks_.clear();
    }
    // Listened to, or decoded (after what was listened to before it).
    bool listen = false;
    if (hostAhead && decoder_->listens()) {
        OpenUtterance next = openUtterance();
        next.samples += count;
        next.listening = listening_;
        next.listenedBefore = listenedBefore_;
        next.predictedSeconds = predictedDecodeSeconds(keptSamples() + count);
        listen = listenWanted(next, true, options_.secondPass);
    }
    // Audio decoded again takes time that is not this chunk's decoding.
    const auto timedAgain = [&](const auto& again) {
        const auto againStart = RunLoop::Clock::now();
        const bool ok = again();
        outcome.againSeconds += secondsSince(againStart);
        return ok;
    };
    if (!listen && listening_ && !timedAgain([&] { return catchUp(false, session); })) {
        outcome.failed = true;
        return outcome;
    }
    // Out of time: this chunk goes undecoded with what the cut left.
    if (replayCut_) {
        outcome.finalNow = true;
        return outcome;
    }
    const std::size_t droppedBefore = decoder_->droppedSamples();
    const std::int16_t* samples = buffer->int16ChannelData() + start;
    if (!(listen ? decoder_->listen(samples, count) : decoder_->process(samples, count))) {
        outcome.failed = true;
        return outcome;
    }
    listening_ = listening_ || listen;
    listenedBefore_ = listenedBefore_ || listen;
    outcome.listened = listen;
    // Listened audio has no frames searched yet: the restart places them.
    if (!listen) placement_.searched(decoder_->frames(), streamSample + count);
    // Audio the decoder left out is not part of its utterance: it neither
    // lengthens the closing pass nor counts toward the utterance's limit.
    outcome.decoded = count - (decoder_->droppedSamples() - droppedBefore);
    decodedSamples_ += outcome.decoded;
    // No partials from what was only listened to: there is no text yet.
    const ChunkAction action = afterChunk(
        state_, ChunkHeard{outcome.decoded, decoder_->inSpeech(), reportPartials && !listening_}, options_.policy);
    // Kept only while a restart may still come: before any words and while
    // the mean is young, that is, for a run's first seconds. Always while
    // listening: the restart must decode it.
    if (listening_ ||
        (action != ChunkAction::CloseUtterance && restartPossible(openUtterance(), options_.secondPass))) {
        utteranceChunks_.push_back(DecodedChunk{buffer, start, count, streamSample + count, outcome.decoded});
    } else {
        utteranceChunks_.clear();
    }
    if (action != ChunkAction::CloseUtterance && !timedAgain([&] { return restartIfWanted(session); })) {
        outcome.failed = true;
        return outcome;
    }
    switch (action) {
    case ChunkAction::Continue: break;
    case ChunkAction::ReadPartial: outcome.partial = partialText(state_, heardSoFar()); break;
    case ChunkAction::CloseUtterance: {
        Transcript heard;
        const Closing closing = closeUtterance(heard, session);
        outcome.againSeconds += closingSeconds_;
        if (closing == Closing::Failed) {
            outcome.failed = true;
            return outcome;
        }
        // Left open: its best path goes out as the final at once.
        if (closing == Closing::OutOfTime) {
            outcome.finalNow = true;
            return outcome;
        }
        utteranceClosed(state_, heard);
        break;
    }
    }
    return outcome;
}

void RecognitionEngine::failLocked(const std::shared_ptr<EngineSession>& session) {
    // Words of utterances that ended before the failure still reach the
    // host: a result and an error may come in one invocation, the result's
    // event first.
    std::optional<RecognitionResult> words;
    if (!state_.task.closed.empty()) words = finalResult(takeFinal(state_));
    postLocked(session, std::move(words), decodeFailure());
    // Lines the caller appends before it sees the error go to the next task.
    finishLocked(session, !session->audioEnded);
    mutex_.Unlock();
    abandonUtterance();
    mutex_.Lock();
}

void RecognitionEngine::deliverFinalLocked(const std::shared_ptr<EngineSession>& session, FinalAction action,
                                           bool outOfTime) {
    if (action == FinalAction::FinalClosingUtterance && state_.utterance.open) {
        // A finishing task skips the closing pass when it would not fit in
        // what is left of the budget, or when the budget already ran out
        // (the machine is slower than measured): the best path decoded so far
        // goes out at once, and the utterance ends after it.
        // What was only listened to is decoded first, either way.
        const bool thorough =
            !session->audioEnded ||
            (!outOfTime && secondsSince(session->audioEndedAt) + predictedCatchUpSeconds() + predictedClosingSeconds() <
                               options_.finishingBudgetSeconds);
        if (!thorough) {
            giveBestPathLocked(session);
            return;
        }
        mutex_.Unlock();
        Transcript heard;
        const Closing closing = closeUtterance(heard, *session);
        if (closing == Closing::Closed) utteranceClosed(state_, heard);
        mutex_.Lock();
        // Nobody can have been waiting for a cancelled task's words.
        if (session->cancelled) return;
        if (closing == Closing::Failed) {
            failLocked(session);
            return;
        }
        if (closing == Closing::OutOfTime) {
            giveBestPathLocked(session);
            return;
        }
    }
    postFinalLocked(session);
    finishLocked(session, !session->audioEnded);
}

void RecognitionEngine::giveBestPathLocked(const std::shared_ptr<EngineSession>& session) {
    mutex_.Unlock();
    // What was only listened to is decoded even now, as far as the time
    // goes: its words would be lost otherwise.
    const bool caughtUp = catchUp(true, *session);
    const Transcript heard = heardSoFar();
    mutex_.Lock();
    if (!caughtUp && !session->cancelled) {
        failLocked(session);
        return;
    }
    // Cancelled while the lock was let go: nobody waits for its words.
    if (session->cancelled) return;
    state_.task.closed = joinTranscripts(state_.task.closed, heard);
    postFinalLocked(session);
    finishLocked(session, false);
    mutex_.Unlock();
    abandonUtterance();
    mutex_.Lock();
}

void RecognitionEngine::postFinalLocked(const std::shared_ptr<EngineSession>& session) {
    // Only the finishing limit gives an ended task's final with audio left
    // undecoded, queued or cut from a catch-up: that audio is dropped, and
    // the host is told so in the same invocation, after the words. An ended
    // task whose audio was all decoded, or one whose audio goes on into the
    // next task, has no error.
    std::optional<RecognitionError> error;
    if (session->audioEnded && (!session->audio.empty() || replayCut_)) error = decodeFailure();
    replayCut_ = false;
    postLocked(session, finalResult(takeFinal(state_)), std::move(error));
}

void RecognitionEngine::run() {
    // Without the lock: callers start sessions, append and cancel meanwhile.
    const auto loadStart = RunLoop::Clock::now();
    decoder_ = loader_ ? loader_() : nullptr;
    const double loadSeconds = secondsSince(loadStart);
    loader_ = nullptr;
    MutexLock lock(mutex_);
    loadFailed_ = decoder_ == nullptr;
    if (options_.realTimeFactorPerLoadSecond > 0) {
        // A twentieth of real time at least: no machine decodes faster.
        realTimeFactor_ = std::min(std::max(loadSeconds * options_.realTimeFactorPerLoadSecond, 0.05),
                                   options_.initialRealTimeFactor);
    }
    while (true) {
        while (!stopping_ && !hasWorkLocked()) work_.Wait(mutex_);
        if (stopping_) return;
        const std::shared_ptr<EngineSession> session = sessions_.front();

        if (session->cancelled) {
            sessions_.pop_front();
            dropAudioLocked(*session);
            finalDue_ = false;
            lock.Unlock();
            abandonUtterance();
            lock.Lock();
            continue;
        }

        if (loadFailed_) {
            static const RecognitionError loadFailure{protocol::kModelLoadFailure};
            postLocked(session, std::nullopt, loadFailure);
            finishLocked(session, false);
            continue;
        }

        const bool outOfTime = outOfTimeLocked(*session, options_.chunkSamples, finishingBudget_);
        if (session->audio.empty() || outOfTime) {
            // The task's audio has ended and all of it is decoded, or the
            // time for it is up: what was decoded is the final.
            deliverFinalLocked(session, atCatchUp(state_, CaughtUp{false, true}, options_.policy), outOfTime);
            continue;
        }

        QueuedLine& queued = session->audio.front();
        const std::shared_ptr<const PcmBuffer> buffer = queued.buffer;
        const std::size_t start = queued.offset;
        const std::size_t count = std::min(options_.chunkSamples, buffer->frameLength() - start);
        const std::uint64_t line = queued.line;
        const std::uint64_t streamSample = queued.streamStart + start;
        const bool hostAhead = queued.early && !session->audioEnded;
        queued.offset += count;
        const bool lineDone = queued.offset >= buffer->frameLength();
        if (lineDone) session->audio.pop_front();
        queued_ -= count;
        space_.NotifyAll();
        const bool reportPartials = session->reportPartials;

        lock.Unlock();
        const auto decodeStart = RunLoop::Clock::now();
        ChunkOutcome outcome = decodeChunk(buffer, start, count, streamSample, reportPartials, hostAhead, *session);
        const double decodeSeconds = secondsSince(decodeStart) - outcome.againSeconds;
        lock.Lock();

        // Only decoded audio measures the decoder's speed: a chunk it left out
        // took no time, and counting it would let the host run far ahead.
        if (outcome.decoded > 0 && !outcome.listened) {
            realTimeFactor_ = blend(realTimeFactor_, rateOf(decodeSeconds, outcome.decoded));
        }
        // A restart's decoding measures the speed too: after a fast host's
        // first sentence, the first of its speech that was decoded at all.
        if (replaySamples_ >= options_.chunkSamples) {
            realTimeFactor_ = blend(realTimeFactor_, rateOf(replaySeconds_, replaySamples_));
        }
        replaySeconds_ = 0;
        replaySamples_ = 0;
        // Cancelled while the chunk was decoded without the lock: the top of
        // the loop takes the task out.
        if (session->cancelled) continue;
        if (outcome.failed) {
            failLocked(session);
            continue;
        }
        if (outcome.finalNow) {
            // The time for the final is up: it goes out now, with what was
            // decoded.
            deliverFinalLocked(session, atCatchUp(state_, CaughtUp{false, true}, options_.policy), true);
            continue;
        }
        if (!outcome.partial.empty()) {
            postLocked(session, RecognitionResult{false, outcome.partial.text, std::move(outcome.partial.words)},
                       std::nullopt);
        }
        finalDue_ = finalDue(state_, options_.policy);
        if (lineDone && session->audio.empty() && !session->audioEnded) {
            const bool callerWaiting = held_.session == session.get() && held_.line == line;
            const FinalAction action = atCatchUp(state_, CaughtUp{callerWaiting, false}, options_.policy);
            if (action != FinalAction::None) deliverFinalLocked(session, action, false);
        }
        if (lineDone) session->linesDecided = std::max(session->linesDecided, line);
        space_.NotifyAll();
    }
}

} // namespace olvek::pocketsphinx
