// A fresh decoder's first utterance with the cepstral mean brought up to date
// as the audio comes, against one left at the model's guess until the
// utterance ends: the card-name recordings PocketSphinx ships, each the first
// (and only) utterance of a decoder of its own, as each helper run has.
#include <gtest/gtest.h>

#include "recognition/pocketsphinx/sphinx_decoder.h"
#include "support/speech_samples.h"
#include "support/temp_dir.h"

namespace olvek::pocketsphinx {
namespace {

namespace fs = std::filesystem;

const fs::path kCards = "/usr/share/pocketsphinx/test/data/cards";

// Word errors over every card clip, each through a newly loaded decoder in
// 100 ms pieces, as the engine feeds it.
std::optional<std::size_t> cardErrors(std::size_t currentMeanSamples, std::size_t& referenceWords) {
    auto files = locateModel(testing::kStockModelRoot, "en-US");
    if (!files) return std::nullopt;
    DecoderOptions options;
    options.currentMeanSamples = currentMeanSamples;
    std::size_t errors = 0;
    referenceWords = 0;
    for (const auto& [clip, reference] : testing::transcripts(kCards / "cards.transcription")) {
        SCOPED_TRACE(clip);
        auto samples = testing::readWav(kCards / (clip + ".wav"));
        auto decoder = loadSphinxDecoder(*files, options);
        if (!samples || !decoder) return std::nullopt;
        EXPECT_TRUE(decoder->startUtterance());
        for (std::size_t at = 0; at < samples->size(); at += 1600) {
            EXPECT_TRUE(decoder->process(samples->data() + at, std::min<std::size_t>(1600, samples->size() - at)));
        }
        EXPECT_TRUE(decoder->endUtterance());
        const std::string heard = decoder->hypothesis();
        std::cout << clip << " (mean kept current over " << currentMeanSamples << " samples): " << heard << "\n";
        const auto expected = testing::wordsOf(reference);
        errors += testing::wordErrors(expected, testing::wordsOf(heard));
        referenceWords += expected.size();
    }
    return errors;
}

TEST(CurrentMean, AFirstUtteranceLosesFewerWordsThanWithTheModelsGuessAlone) {
    std::size_t words = 0;
    const auto guessed = cardErrors(0, words);
    ASSERT_TRUE(guessed) << "the stock model or the card recordings are missing";
    const auto current = cardErrors(DecoderOptions{}.currentMeanSamples, words);
    ASSERT_TRUE(current);
    ASSERT_EQ(words, 21u) << "the card recordings changed";
    std::cout << "word errors of " << words << ": model's guess " << *guessed << ", kept current " << *current << "\n";
    EXPECT_LT(*current, *guessed);
}

} // namespace
} // namespace olvek::pocketsphinx
