// Recorded speech, word error rate and temporary model roots for the
// PocketSphinx tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pcm_buffer.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

namespace olvek::testing {

namespace fs = std::filesystem;

inline const fs::path kStockModelRoot = "/usr/share/pocketsphinx/model";
inline const fs::path kStockEnUs = kStockModelRoot / "en-us";
inline const fs::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

// The samples of LibriVox clip `id` (a file name without ".wav"); empty when
// it cannot be read.
inline std::vector<std::int16_t> librivoxSamples(const std::string& id) {
    auto samples = readWav(kLibrivox / (id + ".wav"));
    return samples ? *samples : std::vector<std::int16_t>{};
}

// Word-level edit distance.
inline std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[hypothesis.size()];
}

// The clips of a PocketSphinx transcription file ("<s> text </s> (id)" per
// line) and their reference texts, by file id, in file order.
inline std::vector<std::pair<std::string, std::string>> transcripts(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        out.emplace_back(line.substr(open + 1, close - open - 1), line.substr(0, open));
    }
    return out;
}

// The librivox clips and their reference texts.
inline std::vector<std::pair<std::string, std::string>> librivoxTranscripts() {
    return transcripts(kLibrivox / "transcription");
}

inline std::shared_ptr<const PcmBuffer> pcmBuffer(const std::int16_t* samples, std::size_t count) {
    static const auto format = PcmFormat::create(CommonFormat::Int16, 16000, 1, false);
    auto buffer = PcmBuffer::create(format, static_cast<std::uint32_t>(count));
    std::copy(samples, samples + count, buffer->int16ChannelData());
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    return buffer;
}

inline std::shared_ptr<const PcmBuffer> pcmBuffer(const std::vector<std::int16_t>& samples) {
    return pcmBuffer(samples.data(), samples.size());
}

// Builds a locale folder under a model root out of symlinks to the stock
// en-us files, which a case may then remove or replace.
inline fs::path linkStockModel(const fs::path& root, const std::string& folderName) {
    const fs::path folder = root / folderName;
    fs::create_directories(folder / "en-us");
    for (const auto& entry : fs::directory_iterator(kStockEnUs / "en-us")) {
        fs::create_symlink(entry.path(), folder / "en-us" / entry.path().filename());
    }
    for (const char* file : {"en-us.lm.bin", "en-us-phone.lm.bin", "cmudict-en-us.dict"}) {
        fs::create_symlink(kStockEnUs / file, folder / file);
    }
    return folder;
}

// Replaces `path` (a symlink) by a real file holding the first `bytes` of
// what it pointed to, or `text` when given.
inline void replaceWithFile(const fs::path& path, std::size_t bytes, const std::string* text = nullptr) {
    std::string content;
    if (text) {
        content = *text;
    } else {
        std::ifstream in(path, std::ios::binary);
        content.resize(bytes);
        in.read(content.data(), static_cast<std::streamsize>(bytes));
        content.resize(static_cast<std::size_t>(in.gcount()));
    }
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace olvek::testing
