// Loads the stock English model once, as the helper's engine thread does, and
// exits: the load alone, for wall-clock timing and for profiling under
// `valgrind --tool=callgrind` (instruction counts do not depend on the
// machine's load).
//
//   olvek_model_load [--whole-dictionary] [--free] [--decode FILE]
//
// --whole-dictionary loads every dictionary entry (no trim); --free also
// frees the decoder, to count what the helper skips at exit. --decode then
// decodes FILE (any sound file olvek-transcribe reads) in 100 ms blocks as
// one utterance, as the engine decodes, and prints one line: the load's wall
// seconds, the decoding's wall seconds per second of audio, and their ratio,
// which is what the engine's first guess at its decoding speed assumes
// (`EngineOptions::realTimeFactorPerLoadSecond`). Exit status 0 when the
// model loaded (and the file decoded).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/audio_source.h"
#include "recognition/pocketsphinx/model_locator.h"
#include "recognition/pocketsphinx/pocketsphinx_platform.h"
#include "recognition/pocketsphinx/sphinx_decoder.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    using namespace olvek::pocketsphinx;
    DecoderOptions options;
    bool freeIt = false;
    std::string decodeFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--whole-dictionary") == 0) {
            options.trimDictionary = false;
        } else if (std::strcmp(argv[i], "--free") == 0) {
            freeIt = true;
        } else if (std::strcmp(argv[i], "--decode") == 0 && i + 1 < argc) {
            decodeFile = argv[++i];
        } else {
            return 2;
        }
    }
    std::vector<std::int16_t> audio;
    if (!decodeFile.empty()) {
        // Read before the clock starts: only the load and the decoding count.
        auto opened = olvek::host::openAudioFile(decodeFile);
        if (!opened.source) {
            std::fprintf(stderr, "%s\n", opened.error.c_str());
            return 1;
        }
        std::int16_t block[4096];
        while (const std::size_t got = opened.source->read(block, std::size(block))) {
            audio.insert(audio.end(), block, block + got);
        }
        if (audio.empty()) return 1;
    }
    const auto loadStart = std::chrono::steady_clock::now();
    auto files = locateModel(defaultModelRoot(), "en-US");
    if (!files) return 1;
    auto decoder = loadSphinxDecoder(*files, options);
    if (!decoder) return 1;
    const double loadSeconds = secondsSince(loadStart);
    if (!audio.empty()) {
        constexpr std::size_t kBlock = 1600;
        const auto decodeStart = std::chrono::steady_clock::now();
        if (!decoder->startUtterance()) return 1;
        for (std::size_t at = 0; at < audio.size(); at += kBlock) {
            if (!decoder->process(audio.data() + at, std::min(kBlock, audio.size() - at))) return 1;
        }
        if (!decoder->endUtterance()) return 1;
        const double realTimeFactor = secondsSince(decodeStart) / (static_cast<double>(audio.size()) / 16000);
        std::printf("load %.3f s, decoding %.3f s per s of audio, ratio %.2f\n", loadSeconds, realTimeFactor,
                    realTimeFactor / loadSeconds);
    }
    if (!freeIt) (void)decoder.release(); // as the helper leaves it to the process end
    return 0;
}
