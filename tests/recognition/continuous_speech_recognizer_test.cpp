/*
 * Drives a ContinuousSpeechRecognizer against a scripted speech platform on a RunLoop, reading its
 * events back from an in-memory output stream and the platform's calls from a log of entries such
 * as "append 1 20" (task number, frames). A table crosses five recognizer states with five
 * triggers and pins, for each pair, the events sent, the platform calls the trigger and a probe
 * append make, and how long finish took. The other tests pin the JSON of transcript events, what
 * finish does in each situation, callbacks from replaced, finished or released instances, and that
 * handlers run only inside run-loop turns.
 */
#include "recognition/continuous_speech_recognizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "host/helper_event.h"
#include "hostlink/audio_line.h"
#include "hostlink/line_transport.h"
#include "hostlink/protocol.h"
#include "support/memory_streams.h"
#include "support/scripted_speech_platform.h"

namespace olvek {
namespace {

using testing::MemoryOutputStream;
using testing::ScriptedSpeechPlatform;
using Log = std::vector<std::string>;

// Finish timeout in seconds; a wait counts as short below 0.66 × 0.3 ≈ 0.2 s and as full at 0.3 s
// or more.
constexpr double kTimeout = 0.3;

class RecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Events are written to the process-wide socketOutputStream, so pointing it at `output`
        // captures them; TearDown resets it and the format so neither outlives the test.
        output = std::make_shared<MemoryOutputStream>();
        socketOutputStream = output;
        format = createAudioFormat();
        recognizer = ContinuousSpeechRecognizer::create(platform.makeRecognizer("en-US"), "en-US", loop);
        // Cleared after creation so the log holds only the calls the test itself causes.
        platform.log.clear();
    }
    void TearDown() override {
        socketOutputStream.reset();
        format.reset();
    }

    static std::shared_ptr<const PcmBuffer> buffer(std::uint32_t frames) {
        // Sets the frame length to the capacity; that length is the number the platform log shows,
        // e.g. buffer(20) appears as "append 1 20".
        auto b = PcmBuffer::create(format, frames);
        b->setFrameLength(frames);
        return b;
    }

    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& line : output->lines()) types.push_back(host::HelperEvent::parse(line).type());
        return types;
    }
    // Whole events, for the tests that pin what goes on the wire.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        for (const auto& line : output->lines()) out.push_back(host::HelperEvent::parse(line).json());
        return out;
    }

    // Runs `finish` and answers how long it took, in seconds.
    double timedFinish(double timeout) {
        auto start = RunLoop::Clock::now();
        recognizer->finish(timeout);
        return std::chrono::duration<double>(RunLoop::Clock::now() - start).count();
    }

    // Runs the loop for 10 ms so posted handlers run; the recognizer's handlers run only inside
    // such turns.
    void turn() { loop.runFor(0.01); }

    RunLoop loop;
    ScriptedSpeechPlatform platform{loop};
    std::shared_ptr<MemoryOutputStream> output;
    std::shared_ptr<ContinuousSpeechRecognizer> recognizer;
};

// Where the recognizer stands before the trigger, set up in the test body: Running after one
// 10-frame append, Ended once task 1 has also given a final, Draining while a finish is waiting,
// Finished after finish(0).
enum class State { Idle, Running, Ended, Draining, Finished };
enum class Trigger { Append, Partial, Final, Error, Finish };
enum class Wait { None, Short, Full }; // how long a finish in the case took

struct TransitionCase {
    State from;
    Trigger trigger;
    std::vector<std::string> events; // what the trigger sends
    Log log;                         // platform calls from the trigger and a probe append of 30 frames
    Wait wait;
};

// The name arrays follow the enum declarations' order, so a new state or trigger must go into both
// at the same place.
std::string nameOf(const TransitionCase& c) {
    static const char* states[] = {"Idle", "Running", "Ended", "Draining", "Finished"};
    static const char* triggers[] = {"Append", "Partial", "Final", "Error", "Finish"};
    return std::string(states[static_cast<int>(c.from)]) + "_" + triggers[static_cast<int>(c.trigger)];
}

// A probe append once task 1 has ended: task 1 is cancelled, and a second request and task start
// with the 30 frames.
const Log kRestartAtProbe = {"cancel 1", "request 2", "task 2", "append 2 30"};
// Finish ends task 1's audio and then cancels it; after that the probe append makes no call, since
// the recognizer has finished.
const Log kFinishFirstTask = {"endAudio 1", "cancel 1"};

// A Partial leaves task 1 running, while a Final or Error ends it and the probe restarts. In
// Draining only a Final or Error cuts the wait short; an Append or Partial leaves finish to time
// out. Once Finished, nothing reaches the platform and finish does not wait.
const std::vector<TransitionCase> kTransitions = {
    {State::Idle, Trigger::Append, {}, {"request 1", "task 1", "append 1 20", "append 1 30"}, Wait::None},
    {State::Idle, Trigger::Finish, {}, {}, Wait::Short},
    {State::Running, Trigger::Append, {}, {"append 1 20", "append 1 30"}, Wait::None},
    {State::Running, Trigger::Partial, {protocol::kPartial}, {"append 1 30"}, Wait::None},
    {State::Running, Trigger::Final, {protocol::kFinal}, kRestartAtProbe, Wait::None},
    {State::Running, Trigger::Error, {protocol::kError}, kRestartAtProbe, Wait::None},
    {State::Running, Trigger::Finish, {}, kFinishFirstTask, Wait::Full},
    {State::Ended, Trigger::Append, {}, {"cancel 1", "request 2", "task 2", "append 2 20", "append 2 30"}, Wait::None},
    {State::Ended, Trigger::Partial, {protocol::kPartial}, kRestartAtProbe, Wait::None},
    {State::Ended, Trigger::Final, {protocol::kFinal}, kRestartAtProbe, Wait::None},
    {State::Ended, Trigger::Error, {protocol::kError}, kRestartAtProbe, Wait::None},
    {State::Ended, Trigger::Finish, {}, kFinishFirstTask, Wait::Short},
    {State::Draining, Trigger::Append, {}, kFinishFirstTask, Wait::Full},
    {State::Draining, Trigger::Partial, {protocol::kPartial}, kFinishFirstTask, Wait::Full},
    {State::Draining, Trigger::Final, {protocol::kFinal}, kFinishFirstTask, Wait::Short},
    {State::Draining, Trigger::Error, {protocol::kError}, kFinishFirstTask, Wait::Short},
    {State::Finished, Trigger::Append, {}, {}, Wait::None},
    {State::Finished, Trigger::Partial, {protocol::kPartial}, {}, Wait::None},
    {State::Finished, Trigger::Final, {protocol::kFinal}, {}, Wait::None},
    {State::Finished, Trigger::Error, {protocol::kError}, {}, Wait::None},
    {State::Finished, Trigger::Finish, {}, {}, Wait::Short},
};

class Transitions : public RecognizerTest, public ::testing::WithParamInterface<TransitionCase> {
protected:
    // What the trigger does, on the main thread.
    void act(Trigger trigger) {
        // Task 1 stands for the running task; Finish does nothing here because the test body calls
        // finish itself.
        switch (trigger) {
        case Trigger::Append: recognizer->append(buffer(20)); break;
        case Trigger::Partial: platform.task(1).deliverPartial("p"); break;
        case Trigger::Final: platform.task(1).deliverFinal("f"); break;
        case Trigger::Error: platform.task(1).deliverError("e"); break;
        case Trigger::Finish: break;
        }
    }
};

TEST_P(Transitions, EventsPlatformCallsAndWait) {
    const auto& c = GetParam();
    if (c.from != State::Idle) recognizer->append(buffer(10));
    if (c.from == State::Ended) {
        platform.task(1).deliverFinal("done");
        turn();
    }
    // finish(0) ends task 1's audio and cancels it at once, leaving the recognizer Finished.
    if (c.from == State::Finished) recognizer->finish(0);
    // Setup calls and events are cleared so the row's log and events cover only the trigger and
    // the probe.
    platform.log.clear();
    output->written.clear();

    double took = 0;
    // Draining exists only inside finish, so the trigger is posted before finish starts turning
    // the loop.
    if (c.from == State::Draining) {
        // Runs inside the first slice of the wait.
        loop.post([&] { act(c.trigger); });
        took = timedFinish(kTimeout);
    } else if (c.trigger == Trigger::Finish) {
        took = timedFinish(kTimeout);
    } else {
        act(c.trigger);
        turn();
    }
    EXPECT_EQ(eventTypes(), c.events);
    // The 30-frame probe shows whether a task still takes audio or a new one starts, which the
    // events alone cannot tell.
    recognizer->append(buffer(30));
    turn();
    EXPECT_EQ(platform.log, c.log);
    if (c.wait == Wait::Short) {
        EXPECT_LT(took, kTimeout * 0.66);
    } else if (c.wait == Wait::Full) {
        EXPECT_GE(took, kTimeout);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Transitions, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return nameOf(info.param); });

// Task 1 ends with an error, so the second append makes a second request; both must ask for
// partials and allow network recognition.
TEST_F(RecognizerTest, EveryRequestReportsPartialsAndMayUseTheNetwork) {
    recognizer->append(buffer(1));
    platform.task(1).deliverError("e");
    turn();
    recognizer->append(buffer(1));
    ASSERT_EQ(platform.requests.size(), 2u);
    for (const auto& request : platform.requests) {
        EXPECT_TRUE(request->shouldReportPartialResults);
        EXPECT_FALSE(request->requiresOnDeviceRecognition);
    }
}

TEST_F(RecognizerTest, TimesOnlyWhenAskedForAndOnlyWherePlaced) {
    // Given as start, duration and confidence: hello spans 1.0 to 1.5 and world 1.5 to 1.75.
    const std::vector<TranscriptionSegment> placed{{"hello", 1.0, 0.5, 0.9}, {"world", 1.5, 0.25, 0.8}};
    struct Case {
        const char* name;
        bool includeTimings;
        RecognitionResult result;
        nlohmann::json expected;
    };
    // With timings asked for and words placed, the event gains start (first word's start, 1.000)
    // and end (last word's start plus duration, 1.5 + 0.25 = 1.750), and a final also gains each
    // word's times and confidence, all as strings with three decimals. Without words nothing is
    // added.
    const Case cases[] = {
        {"not asked for",
         false,
         {true, "hello world", placed},
         {{"type", "final"}, {"text", "hello world"}, {"language", "en-US"}}},
        {"a placed partial",
         true,
         {false, "hello world", placed},
         {{"type", "partial"}, {"text", "hello world"}, {"language", "en-US"}, {"start", "1.000"}, {"end", "1.750"}}},
        {"a placed final",
         true,
         {true, "hello world", placed},
         {{"type", "final"},
          {"text", "hello world"},
          {"language", "en-US"},
          {"start", "1.000"},
          {"end", "1.750"},
          {"words",
           {{{"word", "hello"}, {"start", "1.000"}, {"end", "1.500"}, {"confidence", "0.900"}},
            {{"word", "world"}, {"start", "1.500"}, {"end", "1.750"}, {"confidence", "0.800"}}}}}},
        {"words the platform did not place",
         true,
         {true, "hello world", {}},
         {{"type", "final"}, {"text", "hello world"}, {"language", "en-US"}}},
        {"an empty final", true, {true, "", {}}, {{"type", "final"}, {"text", ""}, {"language", "en-US"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSpeechPlatform own(loop);
        auto timed = ContinuousSpeechRecognizer::create(own.makeRecognizer("en-US"), "en-US", loop, c.includeTimings);
        output->written.clear();
        timed->append(buffer(1));
        own.task(1).deliver(c.result);
        turn();
        EXPECT_EQ(events(), std::vector<nlohmann::json>{c.expected});
    }
}

TEST_F(RecognizerTest, TranscriptEventsCarryTheTextAndTheLocale) {
    recognizer->append(buffer(1));
    platform.task(1).deliverPartial("hello");
    platform.task(1).deliverFinal("hello world");
    turn();
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"type", "partial"}, {"text", "hello"}, {"language", "en-US"}},
                            {{"type", "final"}, {"text", "hello world"}, {"language", "en-US"}},
                        }));
}

// Task 1 ends by error and task 2 starts; task 1 then calls back late, once with a final and once
// with an error.
TEST_F(RecognizerTest, ALateFinalOrErrorOfAReplacedTaskSendsItsEventButLeavesTheCurrentTaskRunning) {
    for (bool asError : {false, true}) {
        SCOPED_TRACE(asError ? protocol::kError : protocol::kFinal);
        recognizer = ContinuousSpeechRecognizer::create(platform.makeRecognizer("en-US"), "en-US", loop);
        // Tasks and requests are cleared so this round's tasks are numbered from 1 again.
        platform.tasks.clear();
        platform.requests.clear();
        recognizer->append(buffer(1));
        platform.task(1).deliverError("first ends");
        turn();
        recognizer->append(buffer(2)); // task 2 starts
        output->written.clear();
        platform.log.clear();
        if (asError) {
            platform.task(1).deliverError("late");
        } else {
            platform.task(1).deliverFinal("late");
        }
        turn();
        EXPECT_EQ(eventTypes(), std::vector<std::string>{asError ? protocol::kError : protocol::kFinal});
        recognizer->append(buffer(3));
        EXPECT_EQ(platform.log, Log{"append 2 3"}) << "task 2 still takes audio";
        // And finish still waits for task 2 rather than ending at once.
        EXPECT_GE(timedFinish(kTimeout), kTimeout);
    }
}

TEST_F(RecognizerTest, AResultAndAnErrorInOneInvocationSendTheTranscriptFirst) {
    recognizer->append(buffer(1));
    platform.task(1).deliver(RecognitionResult{true, "last words", {}}, RecognitionError{"it broke"});
    turn();
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"type", "final"}, {"text", "last words"}, {"language", "en-US"}},
                            {{"type", "error"}, {"message", "it broke"}},
                        }));
}

TEST_F(RecognizerTest, APartialWithAnErrorEndsTheTask) {
    recognizer->append(buffer(1));
    platform.task(1).deliver(RecognitionResult{false, "so far", {}}, RecognitionError{"lost"});
    turn();
    EXPECT_EQ(eventTypes(), (std::vector<std::string>{protocol::kPartial, protocol::kError}));
    recognizer->append(buffer(2));
    EXPECT_EQ(platform.tasks.size(), 2u);
}

// Request 1 must hold exactly the 1- and 2-frame buffers and request 2 the 3- and 4-frame ones.
TEST_F(RecognizerTest, AudioOfAnEndedTaskIsNotCarriedOver) {
    recognizer->append(buffer(1));
    recognizer->append(buffer(2));
    platform.task(1).deliverFinal("one two");
    turn();
    recognizer->append(buffer(3));
    recognizer->append(buffer(4));
    ASSERT_EQ(platform.requests.size(), 2u);
    auto framesOf = [](const testing::ScriptedRequest& r) {
        std::vector<std::uint32_t> frames;
        for (const auto& b : r.buffers) frames.push_back(b->frameLength());
        return frames;
    };
    EXPECT_EQ(framesOf(*platform.requests[0]), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(framesOf(*platform.requests[1]), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(platform.requests[0]->endAudioCalls, 0) << "an ended request gets no end of audio on restart";
}

// The posted block stays unrun, which shows finish returned without turning the loop.
TEST_F(RecognizerTest, FinishWithNoTaskNeitherEndsAudioNorTurnsTheRunLoop) {
    bool ran = false;
    loop.post([&] { ran = true; });
    EXPECT_LT(timedFinish(kTimeout), kTimeout * 0.66);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(platform.log.empty());
}

// After a final, finish still ends the ended request's audio once, yet returns without waiting or
// turning the loop.
TEST_F(RecognizerTest, FinishInEndedDoesNotTurnTheRunLoop) {
    recognizer->append(buffer(1));
    platform.task(1).deliverFinal("x");
    turn();
    bool ran = false;
    loop.post([&] { ran = true; });
    recognizer->finish(kTimeout);
    EXPECT_FALSE(ran);
    EXPECT_EQ(platform.requests[0]->endAudioCalls, 1);
}

// The log ends with endAudio then cancel after the full timeout, and no event is written, not even
// an error.
TEST_F(RecognizerTest, FinishWithoutAFinalWaitsTheTimeoutAfterEndOfAudioThenCancelsSilently) {
    recognizer->append(buffer(1));
    double took = timedFinish(kTimeout);
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + 1.0) << "hang guard";
    EXPECT_EQ(platform.log, (Log{"request 1", "task 1", "append 1 1", "endAudio 1", "cancel 1"}));
    EXPECT_TRUE(output->lines().empty());
}

TEST_F(RecognizerTest, AFinalArrivingDuringTheWaitEndsItAtTheNextCheck) {
    recognizer->append(buffer(1));
    // Delivers the final from another thread 100 ms into a 2 s finish; finish must return between
    // 0.1 s and 1 s, so it notices the final during its wait rather than at the timeout.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform.task(1).deliverFinal("in time");
    });
    double took = timedFinish(2.0);
    late.join();
    EXPECT_GE(took, 0.1);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(eventTypes(), std::vector<std::string>{protocol::kFinal});
}

TEST_F(RecognizerTest, ZeroOrNegativeTimeoutsCancelRightAfterEndOfAudio) {
    // A fresh recognizer per timeout on the same platform, so the expected numbers come from the
    // platform's running counts: 1 in the first round, 2 in the second.
    for (double timeout : {0.0, -1.0}) {
        SCOPED_TRACE(::testing::Message() << "timeout " << timeout);
        recognizer = ContinuousSpeechRecognizer::create(platform.makeRecognizer("en-US"), "en-US", loop);
        recognizer->append(buffer(1));
        platform.log.clear();
        bool ran = false;
        loop.post([&] { ran = true; });
        EXPECT_LT(timedFinish(timeout), kTimeout * 0.66);
        EXPECT_FALSE(ran) << timeout;
        EXPECT_EQ(platform.log, (Log{"endAudio " + std::to_string(platform.requests.size()),
                                     "cancel " + std::to_string(platform.tasks.size())}));
        // Runs the posted block before this round's `ran` goes out of scope.
        turn();
    }
}

// The late final and error from task 1 after finish still send events, but the append and second
// finish that follow make no platform calls.
TEST_F(RecognizerTest, ALateCallbackAfterFinishSendsItsEventAndChangesNothing) {
    recognizer->append(buffer(1));
    platform.task(1).deliverFinal("first");
    recognizer->finish(1.0);
    output->written.clear();
    platform.log.clear();
    platform.task(1).deliverFinal("late");
    platform.task(1).deliverError("later");
    turn();
    EXPECT_EQ(eventTypes(), (std::vector<std::string>{protocol::kFinal, protocol::kError}));
    recognizer->append(buffer(2));
    recognizer->finish(1.0);
    EXPECT_TRUE(platform.log.empty());
}

TEST_F(RecognizerTest, ACallbackAfterTheInstanceIsGoneSendsNothing) {
    recognizer->append(buffer(1));
    // Keeps task 1 after the recognizer is released so its callbacks can still be fired.
    auto task = platform.lastTask();
    recognizer.reset();
    task->deliverPartial("orphan");
    task->deliverFinal("orphan");
    task->deliverError("orphan");
    turn();
    EXPECT_TRUE(output->lines().empty());
    EXPECT_EQ(task->cancelCalls, 0) << "releasing the instance does not cancel its task";
}

TEST_F(RecognizerTest, StartBeginsATaskWithoutAudioEvenAfterFinish) {
    recognizer->start();
    EXPECT_EQ(platform.log, (Log{"request 1", "task 1"}));
    recognizer->finish(0);
    recognizer->start();
    EXPECT_EQ(platform.tasks.size(), 2u);
}

TEST_F(RecognizerTest, HandlersRunOnlyInsideRunLoopTurns) {
    recognizer->append(buffer(1));
    // The partial stays queued until the loop turns; appends alone do not deliver it.
    platform.task(1).deliverPartial("waiting");
    recognizer->append(buffer(2));
    EXPECT_TRUE(output->lines().empty());
    turn();
    EXPECT_EQ(eventTypes(), std::vector<std::string>{protocol::kPartial});
}

} // namespace
} // namespace olvek
