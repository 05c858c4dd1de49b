/*
 * Converts between base64 text lines and 16-bit mono PCM buffers, each sample stored as two
 * little-endian bytes.
 */
#include "audio_line.h"

#include <cstring>
#include <limits>
#include <vector>

#include "platform/base64.h"

namespace olvek {

// The format decodeAudioLine hands to the buffer factory for each buffer it makes.
std::shared_ptr<const PcmFormat> format;

std::shared_ptr<const PcmFormat> createAudioFormat() {
    return PcmFormat::create(CommonFormat::Int16, /*sampleRate=*/16000.0, /*channelCount=*/1, /*interleaved=*/false);
}

std::shared_ptr<PcmBuffer> decodeAudioLine(std::string_view line, PcmBufferFactory makeBuffer) {
    auto bytes = decodeBase64(line);
    if (!bytes || bytes->size() < 2) return nullptr;
    // An odd trailing byte is dropped: 5 bytes give 2 frames. Bad base64, fewer than 2 bytes, or a
    // frame count too large for uint32 yields nullptr.
    std::size_t frames = bytes->size() / 2;
    if (frames > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    auto buffer = makeBuffer(format, static_cast<std::uint32_t>(frames));
    if (!buffer) return nullptr;
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    std::int16_t* samples = buffer->int16ChannelData();
    for (std::size_t i = 0; i < frames; ++i) {
        // Low byte first: bytes 0x34, 0x12 give sample 0x1234.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                               static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8);
    }
    return buffer;
}

std::string encodeAudioLine(const std::int16_t* samples, std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Through uint16 so the bytes are split on the bit pattern: -2 becomes 0xFFFE, sent as
        // 0xFE then 0xFF.
        auto u = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return encodeBase64(bytes.data(), bytes.size());
}

} // namespace olvek
