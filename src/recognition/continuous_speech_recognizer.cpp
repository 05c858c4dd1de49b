/*
 * Turns an unbounded stream of audio buffers into a chain of platform recognition tasks and
 * forwards each of their results and errors to the host as events. `append` starts a task lazily
 * whenever none is live, and feeds buffers to the current request. Each task's handler carries the
 * generation that `startLocked` gave it, so `handleResult` marks the run terminal only for the
 * task that is still current; a late final from a replaced task leaves the current one running.
 * `finish` sets `closed`, ends the audio, then turns the run loop until the current task is
 * terminal or the deadline passes.
 */
#include "continuous_speech_recognizer.h"

#include "hostlink/event_messages.h"

namespace olvek {

namespace {

// The result's words as the event carries them; nothing when the platform
// did not place them.
std::optional<TranscriptTimes> timesOf(const RecognitionResult& result) {
    // With no text or no segments there are no words to place, and the caller then sends the event
    // without times; this also keeps `words` non-empty for `front()` and `back()` below.
    if (result.bestTranscription.empty() || result.segments.empty()) return std::nullopt;
    TranscriptTimes times;
    for (const TranscriptionSegment& segment : result.segments) {
        // Each word ends at its timestamp plus its duration: a timestamp of 1.2 s and a duration
        // of 0.3 s gives an end of 1.5 s.
        times.words.push_back(
            TimedWord{segment.substring, segment.timestamp, segment.timestamp + segment.duration, segment.confidence});
    }
    // The span runs from the first segment's start to the last segment's end, in the order the
    // platform listed them.
    times.start = times.words.front().start;
    times.end = times.words.back().end;
    return times;
}

} // namespace

std::shared_ptr<ContinuousSpeechRecognizer>
ContinuousSpeechRecognizer::create(std::shared_ptr<SpeechRecognizer> recognizer, std::string localeId, RunLoop& runLoop,
                                   bool includeTimings) {
    // The constructor is private and `make_shared` cannot reach it, hence the plain `new`; every
    // instance is owned by a `shared_ptr`, which `weak_from_this` in `startLocked` needs.
    return std::shared_ptr<ContinuousSpeechRecognizer>(
        new ContinuousSpeechRecognizer(std::move(recognizer), std::move(localeId), runLoop, includeTimings));
}

ContinuousSpeechRecognizer::ContinuousSpeechRecognizer(std::shared_ptr<SpeechRecognizer> recognizer,
                                                       std::string localeId, RunLoop& runLoop, bool includeTimings)
    : recognizer(std::move(recognizer)), localeId(std::move(localeId)), runLoop(runLoop),
      includeTimings(includeTimings) {}

void ContinuousSpeechRecognizer::startLocked() {
    // The old request gets no endAudio: its audio is abandoned with the task.
    if (task) task->cancel();
    auto newRequest = recognizer->makeRequest();
    newRequest->setShouldReportPartialResults(true);
    newRequest->setRequiresOnDeviceRecognition(false);
    // Each new task gets a fresh number, and handlers of older tasks compare theirs against it.
    generation += 1;
    const std::int64_t taskGeneration = generation;
    request = newRequest;
    // Until this task gives a final or an error, `append` feeds this request instead of starting
    // another.
    terminal = false;
    // A handler that runs after the recognizer is gone finds the weak pointer empty and does
    // nothing.
    std::weak_ptr<ContinuousSpeechRecognizer> weakSelf = weak_from_this();
    task = recognizer->recognitionTask(newRequest,
                                       [weakSelf, taskGeneration](const std::optional<RecognitionResult>& result,
                                                                  const std::optional<RecognitionError>& error) {
                                           handleResult(weakSelf, taskGeneration, result, error);
                                       });
}

void ContinuousSpeechRecognizer::start() {
    MutexLock guard(lock);
    startLocked();
}

void ContinuousSpeechRecognizer::append(std::shared_ptr<const PcmBuffer> buffer) {
    std::shared_ptr<RecognitionRequest> current;
    {
        MutexLock guard(lock);
        if (closed) return;
        // `terminal` starts out true and `request` empty, so the first buffer starts the first
        // task, and the first buffer after a final or an error starts the next.
        if (terminal || !request) startLocked();
        current = request;
    }
    // The request is fed after the lock is let go, so an append that blocks does not hold the lock
    // that result handlers take.
    current->appendAudioPCMBuffer(std::move(buffer));
}

void ContinuousSpeechRecognizer::handleResult(const std::weak_ptr<ContinuousSpeechRecognizer>& weakSelf,
                                              std::int64_t taskGeneration,
                                              const std::optional<RecognitionResult>& result,
                                              const std::optional<RecognitionError>& error) {
    std::shared_ptr<ContinuousSpeechRecognizer> self = weakSelf.lock();
    if (!self) return;
    auto markEndedIfCurrent = [&] {
        MutexLock guard(self->lock);
        // A final or an error from a task that has since been replaced leaves `terminal` alone.
        if (self->generation == taskGeneration) self->terminal = true;
    };
    if (result) {
        const std::optional<TranscriptTimes> times = self->includeTimings ? timesOf(*result) : std::nullopt;
        emit(times ? transcriptEvent(result->isFinal, result->bestTranscription, self->localeId, *times)
                   : transcriptEvent(result->isFinal, result->bestTranscription, self->localeId));
        // Partial results never end the task; only a final does.
        if (result->isFinal) markEndedIfCurrent();
    }
    // One invocation may carry both a result and an error: the transcript event goes out first,
    // then the error event.
    if (error) {
        emit(errorEvent(error->localizedDescription));
        markEndedIfCurrent();
    }
}

void ContinuousSpeechRecognizer::finish(double timeoutSeconds) {
    std::shared_ptr<RecognitionRequest> current;
    {
        MutexLock guard(lock);
        // Set first, so that buffers appended while this waits are dropped instead of starting a
        // new task.
        closed = true;
        current = request;
        // No task was ever started: nothing to drain.
        if (!current) terminal = true;
    }
    if (!current) return;
    current->endAudio();
    const auto deadline = deadlineAfter(timeoutSeconds);
    while (RunLoop::Clock::now() < deadline) {
        {
            MutexLock guard(lock);
            if (terminal) break;
        }
        // The run loop's turn delivers results, which take the lock: it is
        // let go meanwhile and `terminal` looked at again after.
        runLoop.runFor(0.05);
    }
    MutexLock guard(lock);
    if (task) task->cancel();
    task.reset();
    request.reset();
    // Cancelling even a terminal task is harmless here, and afterwards `append` returns at once
    // because `closed` is set.
    terminal = true;
}

} // namespace olvek
