/*
 * Feeds samples to a sphinxbase front end in batches of at most 64 frames written into `scratch`,
 * hands each batch to `take`, and stops once a call neither takes samples nor gives frames.
 */
#include "front_end.h"

#include <array>

namespace olvek::pocketsphinx {

bool runFrontEnd(fe_t* fe, const std::int16_t* samples, std::size_t count, std::vector<mfcc_t>& scratch,
                 const std::function<void(mfcc_t** frames, int32 count)>& take) {
    const auto width = static_cast<std::size_t>(fe_get_output_size(fe));
    constexpr std::size_t kRows = 64;
    scratch.resize(width * kRows);
    std::array<mfcc_t*, kRows> rows{};
    for (std::size_t i = 0; i < kRows; ++i) rows[i] = scratch.data() + i * width;
    const int16* at = samples;
    std::size_t left = count;
    while (true) {
        auto got = static_cast<int32>(kRows);
        const std::size_t before = left;
        // The call advances `at`, lowers `left` and sets `got`; it can give frames without taking
        // samples, hence the loop.
        if (fe_process_frames(fe, &at, &left, rows.data(), &got, nullptr) < 0) return false;
        if (got > 0) take(rows.data(), got);
        // Done once the samples are taken and no frame was left waiting.
        if (got == 0 && left == before) return true;
    }
}

} // namespace olvek::pocketsphinx
