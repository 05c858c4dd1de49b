/*
 * Checks how one base64 text line of audio becomes a PCM buffer. SetUp creates the shared `format`
 * (16 kHz, mono, 16-bit, non-interleaved) and TearDown releases it, so every test starts with a
 * fresh one. Each decoded buffer points at that same format object. The tests also check that
 * samples are read little-endian, that an odd trailing byte is dropped and not carried into the
 * next line, that malformed lines give no buffer, and that a buffer factory returning null makes
 * decodeAudioLine skip the line.
 */
#include "hostlink/audio_line.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

namespace olvek {
namespace {

class AudioLine : public ::testing::Test {
protected:
    void SetUp() override { format = createAudioFormat(); }
    // The format is released after every test, so a test that clears it early
    // (WithoutAFormatNoLineConverts) cannot affect the tests that follow.
    void TearDown() override { format.reset(); }

    // Turns raw bytes into base64 text, the form one audio line takes when it is decoded.
    static std::string lineOf(std::vector<std::uint8_t> bytes) { return encodeBase64(bytes.data(), bytes.size()); }
};

TEST_F(AudioLine, TheFormat) {
    ASSERT_TRUE(format);
    EXPECT_EQ(format->commonFormat, CommonFormat::Int16);
    EXPECT_EQ(format->sampleRate, 16000.0);
    EXPECT_EQ(format->channelCount, 1u);
    EXPECT_FALSE(format->interleaved);
    // Two bytes per frame is one 16-bit sample on one channel.
    EXPECT_EQ(format->bytesPerFrame(), 2u);
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int16_t> samples;
};

class DecodeAudio : public AudioLine, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeAudio, SamplesAreLittleEndianAndAnOddByteIsDropped) {
    auto buffer = decodeAudioLine(lineOf(GetParam().bytes));
    ASSERT_TRUE(buffer);
    // The buffer refers to the shared format object itself, so the pointers must be equal.
    EXPECT_EQ(&buffer->format(), format.get());
    // Capacity equal to length means the buffer is sized to exactly the whole samples in the line.
    EXPECT_EQ(buffer->frameCapacity(), GetParam().samples.size());
    EXPECT_EQ(buffer->frameLength(), GetParam().samples.size());
    std::vector<std::int16_t> samples(buffer->int16ChannelData(), buffer->int16ChannelData() + buffer->frameLength());
    EXPECT_EQ(samples, GetParam().samples);
}

// Worked values: {0x01, 0x02} read little-endian is 0x0201 = 2*256 + 1 = 513; {0x00, 0x80} is
// 0x8000, which as a signed 16-bit value is -32768. Three bytes give floor(3/2) = 1 frame, so the
// last byte is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeAudio,
                         ::testing::Values(DecodeCase{"one_frame", {0x01, 0x02}, {513}},
                                           DecodeCase{"minus_one", {0xFF, 0xFF}, {-1}},
                                           DecodeCase{"most_negative", {0x00, 0x80}, {-32768}},
                                           DecodeCase{"most_positive", {0xFF, 0x7F}, {32767}},
                                           DecodeCase{"odd_byte_dropped", {0x01, 0x02, 0x03}, {513}},
                                           DecodeCase{"two_frames", {0x01, 0x02, 0x03, 0x04}, {513, 1027}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioLine, LinesThatGiveNoBuffer) {
    // Rejected lines: empty text; one byte, which is not a whole sample; "AQI" without its
    // padding; whitespace before, inside or after the text; variants of the end-of-audio word; and
    // '-' and '_', which the expected result shows are not accepted.
    for (const std::string& line : {std::string(""), lineOf({0x01}), std::string("AQI"), std::string("AQI= "),
                                    std::string(" AQI="), std::string("AQ\tI="), std::string("__END__ "),
                                    std::string("__end__"), std::string("xx__END__"), std::string("AQ-_")}) {
        EXPECT_FALSE(decodeAudioLine(line)) << '"' << line << '"';
    }
}

TEST_F(AudioLine, TheOddByteDoesNotReachTheNextLine) {
    auto first = decodeAudioLine(lineOf({0x01, 0x02, 0x03}));
    auto second = decodeAudioLine(lineOf({0x04, 0x05}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->frameLength(), 1u);
    // 0x0504 comes from bytes 0x04, 0x05 alone. If the earlier line's leftover 0x03 had been kept,
    // the first sample would instead be 0x0403 followed by a stray byte.
    EXPECT_EQ(second->int16ChannelData()[0], 0x0504);
}

// A buffer factory with the signature decodeAudioLine takes as its second argument. It returns
// null for every request.
std::shared_ptr<PcmBuffer> refuseBuffer(std::shared_ptr<const PcmFormat>, std::uint32_t) { return nullptr; }

TEST_F(AudioLine, ARefusedBufferSkipsTheLine) { EXPECT_FALSE(decodeAudioLine(lineOf({0x01, 0x02}), &refuseBuffer)); }

TEST_F(AudioLine, WithoutAFormatNoLineConverts) {
    format.reset();
    EXPECT_FALSE(decodeAudioLine(lineOf({0x01, 0x02})));
}

} // namespace
} // namespace olvek
