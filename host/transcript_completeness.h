// Whether a run's transcript holds everything the helper heard, from the
// events it sent after "ready". Pure bookkeeping over events and times; the
// caller feeds it from whichever thread reads the events, under its own lock.
//
// The helper ends a normal run with status 0 and "stopped" even where words
// went missing: a recognition error drops the audio of the task it ends, and
// when the last final does not come within the helper's 3 s after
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

    // The helper waits this long after "__END__" for its last final before
    // it gives up; "stopped" later than most of it, with no final or error
    // since "__END__", is the sign that it did.
    static constexpr std::chrono::milliseconds kGaveUpAfter{2500};

    // Each event after "ready", in arrival order, and when it came.
    void onEvent(const HelperEvent& event, Clock::time_point at);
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
    bool endedSinceEnd_ = false; // a final or an error came after "__END__"
    std::optional<Clock::time_point> stopped_;
};

} // namespace olvek::host
