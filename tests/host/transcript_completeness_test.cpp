// Telling a run whose transcript lost words from the helper's events and
// their times, as a table: each row a run as the host saw it.
#include <gtest/gtest.h>

#include "host/transcript_completeness.h"

namespace olvek::host {
namespace {

using Clock = TranscriptCompleteness::Clock;
using std::chrono::milliseconds;

// "__END__" stands for the host sending it; any other step is the event of
// that type, read at `atMs` after the start. The reader waits again at once
// after each event unless `readerFreeAtMs` says when (an output that
// blocked it).
struct Step {
    const char* what;
    int atMs;
    int readerFreeAtMs = -1;
};

struct Case {
    const char* name;
    std::vector<Step> run;
    bool lastFinalMissing;
    std::size_t errors;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CompletenessTable : public ::testing::TestWithParam<Case> {};

TEST_P(CompletenessTable, TellsWhetherTheLastWordsReachedTheTranscript) {
    const Case& c = GetParam();
    TranscriptCompleteness check;
    const Clock::time_point start = Clock::now();
    check.onReaderWaiting(start);
    for (const Step& step : c.run) {
        const Clock::time_point at = start + milliseconds(step.atMs);
        const std::string what = step.what;
        if (what == protocol::kEndOfAudio) {
            check.onEndSent(at);
            continue;
        }
        nlohmann::json event{{protocol::kType, what}};
        if (what == protocol::kError) event[protocol::kMessage] = "broke";
        check.onEvent(HelperEvent::parse(event.dump()), at);
        check.onReaderWaiting(step.readerFreeAtMs < 0 ? at : start + milliseconds(step.readerFreeAtMs));
    }
    EXPECT_EQ(check.lastFinalMissing(), c.lastFinalMissing);
    EXPECT_EQ(check.errors().size(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CompletenessTable,
    ::testing::Values(
        Case{"FinalAfterTheEnd", {{"partial", 0}, {"__END__", 100}, {"final", 400}, {"stopped", 410}}, false, 0},
        // A final at a pause, and nothing after it: the helper has no task
        // when "__END__" comes and stops at once.
        Case{"NoTaskLeftAtTheEnd", {{"partial", 0}, {"final", 50}, {"__END__", 100}, {"stopped", 120}}, false, 0},
        Case{"ALateFinalAfterTheEnd", {{"__END__", 100}, {"final", 2900}, {"stopped", 2910}}, false, 0},
        Case{"APartialNoFinalFollowed", {{"partial", 0}, {"__END__", 100}, {"stopped", 3150}}, true, 0},
        Case{"APartialNoFinalFollowedEvenIfStoppedCameSoon",
             {{"partial", 0}, {"__END__", 100}, {"stopped", 150}},
             true,
             0},
        // Audio only listened to has no partials: the wait is the only sign.
        Case{"NothingAfterTheEndButALateStopped", {{"final", 0}, {"__END__", 100}, {"stopped", 3150}}, true, 0},
        Case{"NothingAfterTheEndAndAStoppedJustShortOfTheSign", {{"__END__", 100}, {"stopped", 100 + 2499}}, false, 0},
        // A fast host's earlier sentence ends after "__END__"; the last one
        // then never does.
        Case{"AnEarlierFinalAfterTheEndThenALateStopped",
             {{"__END__", 100}, {"final", 300}, {"stopped", 3400}},
             true,
             0},
        // The reader sat in an output that blocked (a paused terminal):
        // "stopped" waited for the reader, not the reader for the helper.
        Case{"ABlockedReaderIsNotAWaitingHelper", {{"final", 0, 3000}, {"__END__", 100}, {"stopped", 3010}}, false, 0},
        Case{"AnErrorEndsItsTask", {{"partial", 0}, {"error", 50}, {"__END__", 100}, {"stopped", 120}}, false, 1},
        Case{"AnErrorAfterTheEndIsTheTasksEnd",
             {{"partial", 0}, {"__END__", 100}, {"error", 2900}, {"stopped", 2910}},
             false,
             1},
        Case{"ErrorsAreCounted",
             {{"error", 0}, {"partial", 10}, {"error", 20}, {"__END__", 100}, {"final", 200}, {"stopped", 210}},
             false,
             2},
        // A helper that ended without "stopped" is told by its exit.
        Case{"NoStopped", {{"partial", 0}, {"final", 10}, {"__END__", 100}}, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace olvek::host
