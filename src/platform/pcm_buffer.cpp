/*
 * Builds the format and buffers for one-channel 16-bit audio. PcmFormat::create refuses every
 * other shape, and PcmBuffer::create allocates the samples behind a shared format. A buffer's
 * length starts at zero and never passes its capacity.
 */
#include "pcm_buffer.h"

#include <new>

namespace olvek {

std::uint32_t PcmFormat::bytesPerFrame() const { return commonFormat == CommonFormat::Int16 ? 2 * channelCount : 0; }

std::shared_ptr<const PcmFormat> PcmFormat::create(CommonFormat commonFormat, double sampleRate,
                                                   std::uint32_t channelCount, bool interleaved) {
    // !(sampleRate > 0) refuses NaN as well as zero and negative rates; interleaved is not
    // checked.
    if (commonFormat != CommonFormat::Int16 || channelCount != 1 || !(sampleRate > 0)) return nullptr;
    return std::make_shared<const PcmFormat>(PcmFormat{commonFormat, sampleRate, channelCount, interleaved});
}

PcmBuffer::PcmBuffer(std::shared_ptr<const PcmFormat> format, std::uint32_t capacity,
                     std::unique_ptr<std::int16_t[]> samples)
    : format_(std::move(format)), capacity_(capacity), samples_(std::move(samples)) {}

std::shared_ptr<PcmBuffer> PcmBuffer::create(std::shared_ptr<const PcmFormat> format, std::uint32_t frameCapacity) {
    if (!format || frameCapacity == 0) return nullptr;
    // The nothrow form gives null on failure instead of throwing, and it leaves the samples unset.
    std::unique_ptr<std::int16_t[]> samples(new (std::nothrow) std::int16_t[frameCapacity]);
    if (!samples) return nullptr;
    return std::shared_ptr<PcmBuffer>(new PcmBuffer(std::move(format), frameCapacity, std::move(samples)));
}

// With a capacity of 160, asking for 200 gives a length of 160.
void PcmBuffer::setFrameLength(std::uint32_t length) { length_ = length < capacity_ ? length : capacity_; }

} // namespace olvek
