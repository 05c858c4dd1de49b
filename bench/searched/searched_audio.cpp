// Counts the audio PocketSphinx searches, for the full-speed benchmark
// (bench/sections/fullspeed.py). Loaded with LD_PRELOAD into the helper or
// into pocketsphinx_continuous, it stands in front of the library's
// ps_process_raw, ps_start_utt and ps_end_utt, passes every call on, and
// counts the samples handed to the search and the utterances ended.
//
// Why: wall time on a shared two-core machine varies by a third from run to
// run, so it cannot tell whether the helper decoded anything twice. The
// searched audio over the file's length can: a single pass over the file
// searches each sample once.
//
// After each ended utterance the totals so far are written, replacing what
// was there, to the file named by OLVEK_SEARCHED_AUDIO (nothing when it is
// unset): the helper ends without running exit handlers, and its last
// utterance ends before it does. One line:
//   {"searched_samples": N, "utterances": M}
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
struct ps_decoder_s;
}

namespace {

std::atomic<std::uint64_t> searchedSamples{0};
std::atomic<std::uint64_t> utterancesEnded{0};

// The library's own function that `name` stands in front of.
template <typename Function>
Function next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "searched_audio: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

void writeTotals() {
    const char* path = std::getenv("OLVEK_SEARCHED_AUDIO");
    if (path == nullptr) return;
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "{\"searched_samples\": %llu, \"utterances\": %llu}\n",
                 static_cast<unsigned long long>(searchedSamples.load()),
                 static_cast<unsigned long long>(utterancesEnded.load()));
    std::fclose(out);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int ps_process_raw(ps_decoder_s* decoder, const std::int16_t* data,
                                                          std::size_t samples, int noSearch, int fullUtterance) {
    using Function = int (*)(ps_decoder_s*, const std::int16_t*, std::size_t, int, int);
    static const auto real = next<Function>("ps_process_raw");
    if (noSearch == 0) searchedSamples += samples;
    return real(decoder, data, samples, noSearch, fullUtterance);
}

__attribute__((visibility("default"))) int ps_end_utt(ps_decoder_s* decoder) {
    using Function = int (*)(ps_decoder_s*);
    static const auto real = next<Function>("ps_end_utt");
    const int result = real(decoder);
    ++utterancesEnded;
    writeTotals();
    return result;
}

} // extern "C"
