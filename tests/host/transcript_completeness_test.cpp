// Telling a run whose transcript lost words from the helper's events and
// their times, as a table: each row a run as the host saw it.
#include <gtest/gtest.h>

#include "host/transcript_completeness.h"

namespace olvek::host {
namespace {

using Clock = TranscriptCompleteness::Clock;
using std::chrono::milliseconds;

// "__END__" in a run stands for the host sending it; any other step is the
// event of that type. Each step comes at its own time after the start.
struct Step {
    const char* what;
    int atMs;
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
    for (const Step& step : c.run) {
        const Clock::time_point at = start + milliseconds(step.atMs);
        if (std::string(step.what) == protocol::kEndOfAudio) {
            check.onEndSent(at);
        } else {
            nlohmann::json event{{protocol::kType, step.what}};
            if (std::string(step.what) == protocol::kError) event[protocol::kMessage] = "broke";
            check.onEvent(HelperEvent::parse(event.dump()), at);
        }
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
        Case{"EmptyFinalAfterTheEnd", {{"__END__", 100}, {"final", 2900}, {"stopped", 2910}}, false, 0},
        Case{"APartialNoFinalFollowed", {{"partial", 0}, {"__END__", 100}, {"stopped", 3150}}, true, 0},
        Case{"APartialNoFinalFollowedEvenIfStoppedCameSoon",
             {{"partial", 0}, {"__END__", 100}, {"stopped", 150}},
             true,
             0},
        // Audio only listened to has no partials: the wait is the only sign.
        Case{"NothingAfterTheEndButALateStopped", {{"final", 0}, {"__END__", 100}, {"stopped", 3150}}, true, 0},
        Case{"NothingAfterTheEndAndAStoppedJustBeforeTheSign", {{"__END__", 100}, {"stopped", 100 + 2499}}, false, 0},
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
