// Latency against accuracy for the decoder's end-of-utterance passes.
//
// For each setting of the flat pass and the best-path pass, streams every
// librivox clip through the PocketSphinx platform in-process, 100 ms buffers
// paced as live audio (or as fast as possible with --fast), ends the audio
// right after the clip and measures the time from endAudio to the final
// result, and the word error rate of the joined finals.
//
// usage: pocketsphinx_decoder_tuning [--fast] [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recognition/pocketsphinx/pocketsphinx_platform.h"
#include "support/speech_samples.h"

using namespace olvek;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parses the flags: --fast drops the live pacing, and --rounds N repeats every clip N times under
// each setting; a trailing --rounds with no value after it is ignored.
int main(int argc, char** argv) {
    bool fast = false;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fast") == 0) fast = true;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    const auto references = testing::librivoxTranscripts();
    std::vector<std::vector<std::int16_t>> clips;
    // Clips are pushed in the order of the references, so clips[c] and references[c] stay paired
    // for the scoring further down.
    for (const auto& [id, text] : references) clips.push_back(*testing::readWav(testing::kLibrivox / (id + ".wav")));

    std::printf("%-8s %-8s %12s %12s %12s %8s\n", "flat", "bestpath", "mean_ms", "max_ms", "load_ms", "wer_%");
    // Four settings in all, one printed row each; every setting gets its own RunLoop, which all of
    // that setting's recognizers share.
    for (bool flat : {true, false}) {
        for (bool bestPath : {true, false}) {
            RunLoop loop;
            pocketsphinx::DecoderOptions options{flat, bestPath};
            double total = 0, worst = 0, loadMs = 0;
            std::size_t errors = 0, referenceWords = 0, measured = 0;
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t c = 0; c < clips.size(); ++c) {
                    // A fresh recognizer per clip, as each helper run has.
                    auto platform = pocketsphinx::makePocketSphinxPlatform(loop, testing::kStockModelRoot, options);
                    // Only makeRecognizer is timed as the load; creating the platform just above
                    // is left out.
                    const auto loadStart = Clock::now();
                    auto recognizer = platform->makeRecognizer("en-US");
                    loadMs += std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();
                    std::vector<std::string> finals;
                    bool ended = false;
                    Clock::time_point finalAt;
                    std::shared_ptr<RecognitionRequest> request;
                    std::shared_ptr<RecognitionTask> task;
                    // Cancels any earlier task and starts a new request and task; finals collects
                    // across tasks, so a clip that ends several utterances still scores as one
                    // joined text.
                    auto startTask = [&] {
                        if (task) task->cancel();
                        request = recognizer->makeRequest();
                        request->setShouldReportPartialResults(true);
                        task = recognizer->recognitionTask(request, [&](const auto& result, const auto&) {
                            if (result && result->isFinal) {
                                finals.push_back(result->bestTranscription);
                                ended = true;
                                finalAt = Clock::now();
                            }
                        });
                        // Marks the new task as not yet finished, so the check at the top of the
                        // feed loop only restarts after this task's own final.
                        ended = false;
                    };
                    startTask();
                    const auto& samples = clips[c];
                    const auto start = Clock::now();
                    std::size_t line = 0;
                    // Each step feeds 1600 samples, 100 ms at 16 kHz; a tail is shorter, e.g.
                    // 35,000 samples give 21 full buffers and one of 1,400.
                    for (std::size_t at = 0; at < samples.size(); at += 1600, ++line) {
                        if (ended) startTask();
                        request->appendAudioPCMBuffer(
                            testing::pcmBuffer(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at)));
                        // A 5 ms slice lets the recognizer handle the buffer even with --fast;
                        // when paced, buffer number line waits until (line + 1) × 100 ms after
                        // start, e.g. the third until 300 ms.
                        loop.runFor(0.005);
                        if (!fast) loop.runUntil(start + (line + 1) * 100ms);
                    }
                    // Taken before endAudio, so the latency also counts endAudio's own work.
                    const auto endAt = Clock::now();
                    request->endAudio();
                    while (!ended && Clock::now() - endAt < 30s) loop.runFor(0.005);
                    const double ms = std::chrono::duration<double, std::milli>(finalAt - endAt).count();
                    total += ms;
                    worst = std::max(worst, ms);
                    ++measured;
                    std::string joined;
                    // Joins the finals with single spaces, e.g. "the cat" and "sat" become "the
                    // cat sat".
                    for (const auto& f : finals) joined += (joined.empty() ? "" : " ") + f;
                    const auto expected = testing::wordsOf(references[c].second);
                    // Errors and reference words are summed over every clip and round, so the
                    // printed rate is total errors over total words, not a mean of per-clip rates.
                    errors += testing::wordErrors(expected, testing::wordsOf(joined));
                    referenceWords += expected.size();
                    // Stops the task before the recognizer and platform of this clip go out of
                    // scope.
                    task->cancel();
                }
            }
            // Columns: mean and worst end-to-final latency, mean recognizer load time, and word
            // error rate in percent.
            std::printf("%-8s %-8s %12.1f %12.1f %12.1f %8.2f\n", flat ? "yes" : "no", bestPath ? "yes" : "no",
                        total / static_cast<double>(measured), worst, loadMs / static_cast<double>(measured),
                        100.0 * static_cast<double>(errors) / static_cast<double>(referenceWords));
            // Each row shows as soon as its setting finishes, before the next, slower setting
            // runs.
            std::fflush(stdout);
        }
    }
    return 0;
}
