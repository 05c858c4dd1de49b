#include "transcript_completeness.h"

namespace olvek::host {

void TranscriptCompleteness::onEvent(const HelperEvent& event, Clock::time_point at) {
    if (event.is(protocol::kPartial)) {
        partialPending_ = true;
    } else if (event.is(protocol::kFinal) || event.is(protocol::kError)) {
        // An error ends its task as a final does: its words are told apart
        // by the error itself.
        partialPending_ = false;
        if (endSent_) endedSinceEnd_ = true;
        if (event.is(protocol::kError)) errors_.push_back(event.text(protocol::kMessage));
    } else if (event.is(protocol::kStopped) && !stopped_) {
        stopped_ = at;
    }
}

void TranscriptCompleteness::onEndSent(Clock::time_point at) {
    if (!endSent_) endSent_ = at;
}

bool TranscriptCompleteness::lastFinalMissing() const {
    if (partialPending_) return true;
    // Without a task at "__END__" the helper stops at once; with one, a
    // final or an error comes first unless it gave up waiting for it.
    return endSent_ && stopped_ && !endedSinceEnd_ && *stopped_ - *endSent_ >= kGaveUpAfter;
}

} // namespace olvek::host
