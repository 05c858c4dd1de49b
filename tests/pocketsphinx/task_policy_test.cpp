// The task policy's decisions, one table per decision.
#include "recognition/pocketsphinx/task_policy.h"

#include <gtest/gtest.h>

#include <sstream>

namespace olvek::pocketsphinx {
namespace {

// Samples in one chunk; every state, option and expectation below is a multiple of it, so the
// tables read in chunks.
constexpr std::size_t kChunk = 1600;

// A partial falls due after 2 chunks (3200 samples) counted since the last one, and an utterance
// is bounded at 10 chunks (16000 samples); the chunk and catch-up tables sit on either side of
// these two numbers.
TaskPolicyOptions options() {
    TaskPolicyOptions o;
    o.partialIntervalSamples = 2 * kChunk;
    o.maxUtteranceSamples = 10 * kChunk;
    return o;
}

// `text` as the decoder would give it, each word placed `start` seconds on
// from the one before.
Transcript said(const std::string& text, double start = 0) {
    Transcript heard{text, {}};
    std::istringstream words(text);
    // Each token is timed at `start`, then `start` + 1 and so on, with 0.5 and 1 in the last two
    // fields; said("one two", 10) times the words at 10 and 11, and empty text gives no words.
    for (std::string word; words >> word; start += 1) heard.words.push_back({word, start, 0.5, 1});
    return heard;
}

std::string spelled(const Transcript& heard) {
    std::string text;
    for (const auto& word : heard.words) text = joinText(text, word.substring);
    return text;
}

// States named after where a task stands.
TaskState quietUtterance(std::string closedText = {}) {
    TaskState s;
    s.utterance.open = true;
    s.task.closed = said(closedText);
    return s;
}

TaskState speaking(std::size_t speechSamples, std::string closedText = {}) {
    TaskState s = quietUtterance(std::move(closedText));
    s.utterance.heardSpeech = true;
    s.utterance.speechSamples = speechSamples;
    s.utterance.samples = speechSamples;
    return s;
}

// One chunk's input and outcome: the action afterChunk returns and two fields of state after it,
// while the sample counters and closed words are checked the same way for every row.
struct ChunkCase {
    const char* name;
    TaskState before;
    ChunkHeard heard;
    ChunkAction action;
    bool heardSpeechAfter;
    std::size_t samplesSincePartialAfter;
};

TEST(TaskPolicy, AfterEachChunk) {
    // One chunk is already counted since the last partial, so one more chunk of speech reaches the
    // 2-chunk interval: 1600 + 1600 = 3200.
    TaskState halfwayToPartial = speaking(kChunk);
    halfwayToPartial.task.samplesSincePartial = kChunk;
    // ChunkHeard holds the chunk's samples, whether it is speech and whether partials are asked
    // for. samplesSincePartial grows only with speech chunks while partials are asked for, and
    // drops to 0 when one is read. A pause closes the utterance only after speech in it, and
    // speech past the 10-chunk bound still continues, since the bound is acted on at catch-up.
    const ChunkCase cases[] = {
        {"silence before any speech", quietUtterance(), {kChunk, false, true}, ChunkAction::Continue, false, 0},
        {"speech begins", quietUtterance(), {kChunk, true, true}, ChunkAction::Continue, true, kChunk},
        {"speech reaches the partial interval",
         halfwayToPartial,
         {kChunk, true, true},
         ChunkAction::ReadPartial,
         true,
         0},
        {"speech when no partials are asked for",
         halfwayToPartial,
         {kChunk, true, false},
         ChunkAction::Continue,
         true,
         kChunk},
        {"a pause after speech", speaking(3 * kChunk), {kChunk, false, true}, ChunkAction::CloseUtterance, true, 0},
        {"a pause after a closed utterance's words",
         quietUtterance("one"),
         {kChunk, false, true},
         ChunkAction::Continue,
         false,
         0},
        {"speech past the utterance bound is not cut mid-line",
         speaking(20 * kChunk),
         {kChunk, true, false},
         ChunkAction::Continue,
         true,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskState state = c.before;
        EXPECT_EQ(afterChunk(state, c.heard, options()), c.action);
        EXPECT_EQ(state.utterance.heardSpeech, c.heardSpeechAfter);
        EXPECT_EQ(state.task.samplesSincePartial, c.samplesSincePartialAfter);
        // Both counters grow by the chunk's samples whatever the action, but speechSamples only
        // for chunks heard as speech.
        EXPECT_EQ(state.utterance.samples, c.before.utterance.samples + c.heard.samples);
        EXPECT_EQ(state.utterance.speechSamples,
                  c.before.utterance.speechSamples + (c.heard.inSpeech ? c.heard.samples : 0));
        EXPECT_EQ(state.task.closed.text, c.before.task.closed.text) << "a chunk never changes the task's words";
    }
}

// What partialText sends for an open utterance, given the closed words, the partial last sent and
// the decoder's hypothesis; an empty `sent` means nothing is sent.
struct PartialCase {
    const char* name;
    std::string closedText;
    std::string lastPartial;
    std::string hypothesis;
    std::string sent;
};

TEST(TaskPolicy, PartialText) {
    // The partial is the closed words joined to the hypothesis, e.g. "one two" + "three" = "one
    // two three"; it comes back empty when it matches lastPartial, including when only closed
    // words remain.
    const PartialCase cases[] = {
        {"the first words", "", "", "one", "one"},
        {"after a closed utterance", "one two", "one two", "three", "one two three"},
        {"unchanged text is not sent again", "", "one", "one", ""},
        {"nothing heard yet", "", "", "", ""},
        {"closed words alone, already sent", "one", "one", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskState state = speaking(kChunk, c.closedText);
        state.task.lastPartial = c.lastPartial;
        const Transcript sent = partialText(state, said(c.hypothesis, 10));
        EXPECT_EQ(sent.text, c.sent);
        EXPECT_EQ(spelled(sent), c.sent) << "the partial's words spell its text";
        // lastPartial moves to the text sent and stays put when nothing is sent, so an unchanged
        // hypothesis is not sent twice.
        EXPECT_EQ(state.task.lastPartial, c.sent.empty() ? c.lastPartial : c.sent);
    }
}

TEST(TaskPolicy, ClosedUtterancesJoinTheTasksWords) {
    TaskState state = speaking(3 * kChunk);
    // Closing adds the utterance's words to the task and clears its open and speech flags; an
    // utterance with no words adds nothing, so the cough below leaves no trace in the text.
    utteranceClosed(state, said("one two"));
    EXPECT_FALSE(state.utterance.open);
    EXPECT_FALSE(state.utterance.heardSpeech);
    utteranceOpened(state);
    utteranceClosed(state, said("")); // a cough: no words
    utteranceOpened(state);
    utteranceClosed(state, said("three", 5));
    EXPECT_EQ(state.task.closed.text, "one two three");

    utteranceOpened(state);
    EXPECT_TRUE(state.utterance.open);
    // takeFinal hands over every closed word and resets the task's closed words and lastPartial,
    // but leaves the utterance as it was.
    const Transcript final = takeFinal(state);
    EXPECT_EQ(final.text, "one two three");
    ASSERT_EQ(final.words.size(), 3u);
    EXPECT_EQ(final.words[1].timestamp, 1);
    EXPECT_EQ(final.words[2].timestamp, 5) << "each utterance's words keep their own times";
    EXPECT_EQ(state.task.closed.text, "");
    EXPECT_TRUE(state.task.closed.words.empty());
    EXPECT_EQ(state.task.lastPartial, "");
    EXPECT_TRUE(state.utterance.open) << "the quiet utterance runs on into the next task";
}

struct CatchUpCase {
    const char* name;
    TaskState state;
    CaughtUp where;
    bool due;
    FinalAction action;
};

TEST(TaskPolicy, FinalsAtCatchUp) {
    const CaughtUp waiting{true, false};
    const CaughtUp notWaiting{false, false};
    const CaughtUp ended{false, true};
    // A final is due after a pause following closed words, or once speech reaches the 10-chunk
    // bound (9 chunks is under it), and is given only while the caller waits. At end of audio each
    // row gets a final closing the utterance, due or not.
    const CatchUpCase cases[] = {
        {"nothing heard", quietUtterance(), waiting, false, FinalAction::None},
        {"a pause after words, caller waiting", quietUtterance("one"), waiting, true,
         FinalAction::FinalKeepingUtterance},
        {"a pause after words, caller gone on", quietUtterance("one"), notWaiting, true, FinalAction::None},
        {"speech began again after the pause", speaking(kChunk, "one"), waiting, false, FinalAction::None},
        {"speech still going, under the bound", speaking(9 * kChunk), waiting, false, FinalAction::None},
        {"speech reached the bound, caller waiting", speaking(10 * kChunk), waiting, true,
         FinalAction::FinalClosingUtterance},
        {"speech reached the bound, caller gone on", speaking(10 * kChunk), notWaiting, true, FinalAction::None},
        {"end of audio, nothing heard", quietUtterance(), ended, false, FinalAction::FinalClosingUtterance},
        {"end of audio mid-speech", speaking(kChunk, "one"), ended, false, FinalAction::FinalClosingUtterance},
        {"end of audio after a pause", quietUtterance("one"), ended, true, FinalAction::FinalClosingUtterance},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(finalDue(c.state, options()), c.due);
        EXPECT_EQ(atCatchUp(c.state, c.where, options()), c.action);
    }
}

// Texts and words are joined; the word count is 0 whenever either side has text without words, as
// `unplaced` does.
struct JoinCase {
    const char* name;
    Transcript first;
    Transcript second;
    std::string text;
    std::size_t words;
};

TEST(TaskPolicy, JoinTranscripts) {
    const Transcript unplaced{"two", {}};
    const JoinCase cases[] = {
        {"both placed", said("one"), said("two three"), "one two three", 3},
        {"the first empty", said(""), said("two"), "two", 1},
        {"the second empty", said("one"), said(""), "one", 1},
        {"the first without words", unplaced, said("three"), "two three", 0},
        {"the second without words", said("one"), unplaced, "one two", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript joined = joinTranscripts(c.first, c.second);
        EXPECT_EQ(joined.text, c.text);
        EXPECT_EQ(joined.words.size(), c.words);
        if (c.words > 0) {
            EXPECT_EQ(spelled(joined), c.text);
        }
    }
}

TEST(TaskPolicy, JoinText) {
    EXPECT_EQ(joinText("", ""), "");
    EXPECT_EQ(joinText("one", ""), "one");
    EXPECT_EQ(joinText("", "two"), "two");
    EXPECT_EQ(joinText("one", "two"), "one two");
}

} // namespace
} // namespace olvek::pocketsphinx
