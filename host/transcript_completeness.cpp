#include "transcript_completeness.h"

#include <algorithm>

namespace olvek::host {

void TranscriptCompleteness::onEvent(const HelperEvent& event, Clock::time_point at) {
    if (event.is(protocol::kStopped)) {
        if (!stopped_) {
            stopped_ = at;
            stoppedWaitedFrom_ = readerWaiting_;
        }
        return;
    }
    // Any other event is the helper at work, not waiting.
    readerWaiting_.reset();
    if (event.is(protocol::kPartial)) {
        partialPending_ = true;
    } else if (event.is(protocol::kFinal) || event.is(protocol::kError)) {
        // An error ends its task as a final does: its words are told apart
        // by the error itself.
        partialPending_ = false;
        if (event.is(protocol::kError)) errors_.push_back(event.text(protocol::kMessage));
    }
}

void TranscriptCompleteness::onReaderWaiting(Clock::time_point at) { readerWaiting_ = at; }

void TranscriptCompleteness::onEndSent(Clock::time_point at) {
    if (!endSent_) endSent_ = at;
}

bool TranscriptCompleteness::lastFinalMissing() const {
    if (partialPending_) return true;
    if (!endSent_ || !stopped_ || !stoppedWaitedFrom_) return false;
    const Clock::time_point waitedFrom = std::max(*endSent_, *stoppedWaitedFrom_);
    return *stopped_ - waitedFrom >= kGaveUpAfter;
}

} // namespace olvek::host
