/*
 * Checks decodeBase64 against strict standard Base64. Input length must be a multiple of four,
 * with = padding only at the end, and characters only from the standard alphabet of letters,
 * digits, + and /. Accepted texts must give their exact bytes and refused ones nothing. A round
 * trip through encodeBase64 then covers lengths 0 to 299.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace olvek {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

struct Accepted {
    const char* name;
    const char* text;
    std::vector<std::uint8_t> bytes;
};

class Base64Accepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(Base64Accepts, DecodesToTheBytes) {
    auto decoded = decodeBase64(GetParam().text);
    ASSERT_TRUE(decoded.has_value()) << GetParam().text;
    EXPECT_EQ(*decoded, GetParam().bytes);
}

// "AQID" shows that a full group of four needs no padding, and "+/+/" puts both symbol characters
// at each position of a group.
INSTANTIATE_TEST_SUITE_P(Cases, Base64Accepts,
                         ::testing::Values(Accepted{"empty", "", {}}, Accepted{"two_bytes", "AQI=", {0x01, 0x02}},
                                           Accepted{"all_bits_set", "//8=", {0xFF, 0xFF}},
                                           Accepted{"high_bit_of_the_second_byte", "AIA=", {0x00, 0x80}},
                                           Accepted{"three_bytes_unpadded", "AQID", {0x01, 0x02, 0x03}},
                                           Accepted{"one_byte", "AQ==", {0x01}},
                                           Accepted{"four_bytes", "AQIDBA==", {0x01, 0x02, 0x03, 0x04}},
                                           Accepted{"plus_and_slash", "+/+/", {0xFB, 0xFF, 0xBF}},
                                           Accepted{"text", "aGVsbG8gd29ybGQ=", bytesOf("hello world")}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    const char* text;
};

class Base64Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Base64Refuses, GivesNothing) { EXPECT_FALSE(decodeBase64(GetParam().text).has_value()) << GetParam().text; }

// Besides bad characters, whitespace and misplaced padding, the refused list covers non-canonical
// tails. The stray_bits_* texts have the right length and padding but set bits the last group
// cannot carry, so each byte string has only one accepted spelling.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Refuses,
    ::testing::Values(Refused{"two_bytes_unpadded", "AQI"}, Refused{"one_byte_unpadded", "AQ"},
                      Refused{"one_character", "A"}, Refused{"one_byte_half_padded", "AQ="},
                      Refused{"trailing_space", "AQI= "}, Refused{"leading_space", " AQI="},
                      Refused{"space_inside", "AQ I="}, Refused{"tab_inside", "AQ\tI"},
                      Refused{"trailing_newline", "AQI=\n"}, Refused{"url_safe_alphabet", "AQ-_"},
                      Refused{"padding_in_the_middle", "AQ==AQ=="}, Refused{"three_pads", "A==="},
                      Refused{"only_padding", "===="}, Refused{"leading_pad", "=AQI"},
                      Refused{"data_after_a_pad", "AQ=I"}, Refused{"stray_bits_after_one_byte", "AR=="},
                      Refused{"stray_bits_after_two_bytes", "AQJ="}, Refused{"end_marker", "__END__"},
                      Refused{"trailing_carriage_return", "AQI=\r"}, Refused{"not_ascii", "AQ\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes are appended after each check, so length 0 is the empty input. 37 is odd, so length * 37 +
// 11 taken modulo 256 hits every byte value across any 256 consecutive lengths, starting 11, 48,
// 85. With 300 lengths, every value appears.
TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    std::vector<std::uint8_t> bytes;
    for (int length = 0; length < 300; ++length) {
        SCOPED_TRACE(length);
        auto text = encodeBase64(bytes.data(), bytes.size());
        EXPECT_EQ(text.size() % 4, 0u);
        auto decoded = decodeBase64(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
}

} // namespace
} // namespace olvek
