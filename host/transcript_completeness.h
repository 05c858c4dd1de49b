// Whether a run's transcript holds everything the helper heard, from the
// events it sent after "ready". Pure bookkeeping over events and times; the
// caller feeds it from whichever thread reads the events, under its own lock.
//
// The helper ends a normal run with status 0 and "stopped" even where words
// went missing: a recognition error drops the audio of the task it ends, and
// when the last final does not come within the helper's time for it after
// "__END__", it gives up on the task and says nothing. Both are told here,
// so that the host does not report such a run as transcribed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/helper_event.h"

namespace olvek::host {

class TranscriptCompleteness {
public:
    using Clock = std::chrono::steady_clock;

    // Half a second short of the helper's wait for its last final: "stopped"
    // that comes this long after "__END__", and after the reader was ready
    // for it, with nothing in between, is the sign that the helper gave up.
    // A helper with no task left stops at once, and one whose final comes
    // sends "stopped" right after it.
    static constexpr std::chrono::duration<double> kGaveUpAfter{protocol::kFinishTimeoutSeconds - 0.5};

    // Each event after "ready", in arrival order, and when it was read.
    void onEvent(const HelperEvent& event, Clock::time_point at);
    // When the reader, done with the last event, waits for the next one:
    // time it spent passing an event on (to an output that blocks, say) is
    // not time the helper waited.
    void onReaderWaiting(Clock::time_point at);
    // When "__END__" was sent (before it was written).
    void onEndSent(Clock::time_point at);

    // Returns the messages of the "error" events, in order.
    const std::vector<std::string>& errors() const { return errors_; }
    // Returns whether the helper's last words never reached a final: a
    // partial no final followed, or a "stopped" that came only after the
    // helper had waited out its time for a final that never came.
    bool lastFinalMissing() const;

private:
    std::vector<std::string> errors_;
    bool partialPending_ = false;
    std::optional<Clock::time_point> endSent_;
    // Since when the reader waited for "stopped", and when it came.
    std::optional<Clock::time_point> readerWaiting_;
    std::optional<Clock::time_point> stoppedWaitedFrom_;
    std::optional<Clock::time_point> stopped_;
};

} // namespace olvek::host
