/*
 * Writes and reads the files tests feed olvek-transcribe: WAV and FLAC through libsndfile, raw PCM
 * by hand. One reader accepts only 16 kHz mono 16-bit WAV; the other takes any file libsndfile
 * opens and returns its samples interleaved.
 */
#include "support/sound_files.h"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include <sndfile.h>

namespace olvek::testing {

void writeSoundFile(const std::string& path, const std::vector<std::int16_t>& samples, int rate, int channels,
                    int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // The 16-bit subtype is ORed onto the caller's major type, so a caller gives only
    // SF_FORMAT_WAV or SF_FORMAT_FLAC.
    info.format = format | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    // libsndfile counts frames, not samples: 3200 interleaved samples in 2 channels are 1600
    // frames.
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
    sf_close(file);
}

void writeRawPcm(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (std::int16_t s : samples) {
        // Casting to unsigned first keeps the shift from bringing in sign bits; -2 (0xFFFE) is
        // written as FE then FF, low byte first.
        auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    writeFile(path, bytes);
}

std::optional<std::vector<std::int16_t>> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    std::optional<std::vector<std::int16_t>> samples;
    if (info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) && info.samplerate == 16000 && info.channels == 1) {
        samples.emplace(static_cast<std::size_t>(info.frames));
        // A short read drops the whole result, so the caller gets nothing rather than part of a
        // clip.
        if (sf_readf_short(file, samples->data(), info.frames) != info.frames) samples.reset();
    }
    sf_close(file);
    return samples;
}

std::vector<std::int16_t> readSamples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
    std::ofstream(path, std::ios::binary) << content;
    if (executable) ::chmod(path.c_str(), 0755);
}

} // namespace olvek::testing
