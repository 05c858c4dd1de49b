// Runs audio through a PocketSphinx front end of one's own, outside the
// decoder: for a cepstral mean learned from audio the decoder has not
// searched yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <sphinxbase/fe.h>

namespace olvek::pocketsphinx {

// Runs `count` samples through `fe`, whose utterance the caller has begun
// (fe_start_utt), and hands each block of frames it gives to `take`; frames
// the front end holds back for the samples to come are handed over when
// they come. `scratch` holds the frames while `take` runs, kept by the
// caller between calls. Returns false when the front end fails.
bool runFrontEnd(fe_t* fe, const std::int16_t* samples, std::size_t count, std::vector<mfcc_t>& scratch,
                 const std::function<void(mfcc_t** frames, int32 count)>& take);

} // namespace olvek::pocketsphinx
