/*
 * Drops the digitally silent samples at the start of each block before the wrapped decoder sees
 * them, but only while that decoder hears no speech, and records every drop. `gate` keeps the
 * running counts `passed_` and `dropped_` and the list `drops_`, which `startUtterance` and a
 * successful `restartUtterance` clear. `givenSample` later searches that list to map decoded
 * positions back to the caller's stream. All other calls go straight to the wrapped decoder.
 */
#include "digital_silence.h"

#include <algorithm>

namespace olvek::pocketsphinx {

std::size_t digitalSilencePrefix(const std::int16_t* samples, std::size_t count) {
    // Counts samples until the first one outside -2..2: {0, 1, -2, 5, 0} gives 3.
    std::size_t n = 0;
    while (n < count && samples[n] >= -kDigitalSilenceLevel && samples[n] <= kDigitalSilenceLevel) ++n;
    return n;
}

DigitalSilenceGate::DigitalSilenceGate(std::unique_ptr<UtteranceDecoder> inner) : inner_(std::move(inner)) {}

void DigitalSilenceGate::forgetDrops() {
    passed_ = 0;
    dropped_ = 0;
    drops_.clear();
}

bool DigitalSilenceGate::startUtterance() {
    forgetDrops();
    return inner_->startUtterance();
}

bool DigitalSilenceGate::restartUtterance() {
    // A failed restart leaves the old utterance going, so its drops stay.
    if (!inner_->restartUtterance()) return false;
    forgetDrops();
    return true;
}

std::size_t DigitalSilenceGate::gate(const std::int16_t* samples, std::size_t count) {
    const std::size_t drop = inner_->inSpeech() ? 0 : digitalSilencePrefix(samples, count);
    if (drop > 0) {
        dropped_ += drop;
        // Drops at one position (no audio passed on between) merge.
        if (!drops_.empty() && drops_.back().first == passed_) {
            // Blocks A (300 samples, first 100 silent), B (50 silent) and C (80 silent) record
            // (0,100), then (200,150), then merge to (200,230).
            drops_.back().second = dropped_;
        } else {
            drops_.emplace_back(passed_, dropped_);
        }
    }
    passed_ += count - drop;
    return drop;
}

bool DigitalSilenceGate::process(const std::int16_t* samples, std::size_t count) {
    const std::size_t drop = gate(samples, count);
    // A block that is dropped whole has nothing to decode and counts as success.
    return drop == count || inner_->process(samples + drop, count - drop);
}

bool DigitalSilenceGate::listen(const std::int16_t* samples, std::size_t count) {
    const std::size_t drop = gate(samples, count);
    return drop == count || inner_->listen(samples + drop, count - drop);
}

bool DigitalSilenceGate::inSpeech() const { return inner_->inSpeech(); }

std::string DigitalSilenceGate::hypothesis() { return inner_->hypothesis(); }

bool DigitalSilenceGate::endUtterance() { return inner_->endUtterance(); }

bool DigitalSilenceGate::decodeAgain() { return inner_->decodeAgain(); }

std::size_t DigitalSilenceGate::givenSample(std::size_t decoded) const {
    // The last drop at or before `decoded`: a word that begins where audio
    // was dropped began after the dropped audio.
    const auto after = std::upper_bound(drops_.begin(), drops_.end(), decoded,
                                        [](std::size_t at, const auto& drop) { return at < drop.first; });
    // `upper_bound` finds the first drop past `decoded`; with drops (0,100) and (200,230), 250
    // maps to 480 and 150 maps to 250.
    return decoded + (after == drops_.begin() ? 0 : std::prev(after)->second);
}

} // namespace olvek::pocketsphinx
