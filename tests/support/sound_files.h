// Sound files for tests: written in any format libsndfile knows, read back
// as samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olvek::testing {

// Writes interleaved 16-bit `samples` as a sound file (WAV or FLAC by
// `format`, libsndfile's SF_FORMAT_* major type with PCM_16).
void writeSoundFile(const std::string& path, const std::vector<std::int16_t>& samples, int rate, int channels,
                    int format);
// Writes the samples as raw little-endian 16-bit PCM.
void writeRawPcm(const std::string& path, const std::vector<std::int16_t>& samples);
// Reads a sound file's samples, interleaved; throws when it cannot be read.
std::vector<std::int16_t> readSamples(const std::string& path);
// The samples of a 16 kHz mono 16-bit PCM WAV file; nothing for anything else.
std::optional<std::vector<std::int16_t>> readWav(const std::string& path);
// Writes a file (for helper scripts: made executable when `executable`).
void writeFile(const std::string& path, const std::string& content, bool executable = false);

} // namespace olvek::testing
