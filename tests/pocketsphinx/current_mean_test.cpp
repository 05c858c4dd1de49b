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

struct Decoding {
    std::size_t currentMeanSamples = DecoderOptions{}.currentMeanSamples;
    // The utterance begun again once this much has been given in speech,
    // and its audio given again; 0: never.
    std::size_t restartAfterSamples = 0;
    // Until the restart, the audio is listened to instead of decoded, as for
    // a host ahead of the decoder.
    bool listen = false;
};

// Word errors over every clip of `clips` in `folder`, each through a newly
// loaded decoder in 100 ms pieces, as the engine feeds it.
std::optional<std::size_t> errorsOver(const fs::path& folder, const std::string& clips, const Decoding& decoding,
                                      std::size_t& referenceWords) {
    auto files = locateModel(testing::kStockModelRoot, "en-US");
    if (!files) return std::nullopt;
    DecoderOptions options;
    options.currentMeanSamples = decoding.currentMeanSamples;
    std::size_t errors = 0;
    referenceWords = 0;
    for (const auto& [clip, reference] : testing::transcripts(folder / clips)) {
        SCOPED_TRACE(clip);
        auto samples = testing::readWav(folder / (clip + ".wav"));
        auto decoder = loadSphinxDecoder(*files, options);
        if (!samples || !decoder) return std::nullopt;
        EXPECT_TRUE(decoder->startUtterance());
        std::size_t inSpeech = 0;
        bool restarted = false;
        for (std::size_t at = 0; at < samples->size(); at += 1600) {
            const std::size_t count = std::min<std::size_t>(1600, samples->size() - at);
            const bool listening = decoding.listen && !restarted;
            EXPECT_TRUE(listening ? decoder->listen(samples->data() + at, count)
                                  : decoder->process(samples->data() + at, count));
            if (decoder->inSpeech()) inSpeech += count;
            if (decoding.restartAfterSamples == 0 || restarted || inSpeech < decoding.restartAfterSamples) continue;
            restarted = true;
            EXPECT_TRUE(decoder->restartUtterance());
            for (std::size_t again = 0; again <= at; again += 1600) {
                EXPECT_TRUE(decoder->process(samples->data() + again, std::min<std::size_t>(1600, at + count - again)));
            }
        }
        EXPECT_EQ(restarted, decoding.restartAfterSamples > 0 && inSpeech >= decoding.restartAfterSamples);
        if (decoding.listen && !restarted) {
            // Listened to whole: decoded at its end, as the engine does.
            EXPECT_TRUE(decoder->restartUtterance());
            for (std::size_t again = 0; again < samples->size(); again += 1600) {
                EXPECT_TRUE(
                    decoder->process(samples->data() + again, std::min<std::size_t>(1600, samples->size() - again)));
            }
        }
        EXPECT_TRUE(decoder->endUtterance());
        const std::string heard = decoder->hypothesis();
        std::cout << clip << " (mean kept current over " << decoding.currentMeanSamples << " samples, restarted "
                  << restarted << ", listened " << decoding.listen << "): " << heard << "\n";
        const auto expected = testing::wordsOf(reference);
        errors += testing::wordErrors(expected, testing::wordsOf(heard));
        referenceWords += expected.size();
    }
    return errors;
}

std::optional<std::size_t> cardErrors(std::size_t currentMeanSamples, std::size_t& referenceWords) {
    return errorsOver(kCards, "cards.transcription", Decoding{currentMeanSamples, 0}, referenceWords);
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

// The LibriVox clips are long first utterances: decoded again from their
// start once 3 s of speech have taught the mean, they lose fewer words than
// decoded live to their end.
TEST(CurrentMean, AFirstUtteranceBegunAgainAfterItsFirstSecondsLosesFewerWords) {
    std::size_t words = 0;
    const auto live = errorsOver(testing::kLibrivox, "transcription", Decoding{}, words);
    ASSERT_TRUE(live) << "the stock model or the LibriVox recordings are missing";
    const auto restarted =
        errorsOver(testing::kLibrivox, "transcription", Decoding{.restartAfterSamples = 48000}, words);
    ASSERT_TRUE(restarted);
    ASSERT_EQ(words, 71u) << "the LibriVox recordings changed";
    std::cout << "word errors of " << words << ": live " << *live << ", begun again " << *restarted << "\n";
    EXPECT_LT(*restarted, *live);
}

// Listened to until the restart instead of decoded, as a host ahead of the
// decoder has it, the same clips teach the mean as much: decoded once at the
// restart, or at their end when shorter, they lose fewer words than decoded
// live (on this machine: LibriVox 22 of 71 against 26, within two words of
// the restart's 20 either way; cards 1 of 21 against 4). The listening front
// end tells speech from quiet as the decoder does, or the restart would come
// elsewhere.
TEST(CurrentMean, AFirstUtteranceListenedToUntilItsRestartLosesFewerWordsThanDecodedLive) {
    std::size_t words = 0;
    const auto live = errorsOver(testing::kLibrivox, "transcription", Decoding{}, words);
    ASSERT_TRUE(live) << "the stock model or the LibriVox recordings are missing";
    const auto listened =
        errorsOver(testing::kLibrivox, "transcription", Decoding{.restartAfterSamples = 48000, .listen = true}, words);
    ASSERT_TRUE(listened);
    std::size_t cardWords = 0;
    const auto cardsLive = errorsOver(kCards, "cards.transcription", Decoding{}, cardWords);
    const auto cardsListened =
        errorsOver(kCards, "cards.transcription", Decoding{.restartAfterSamples = 48000, .listen = true}, cardWords);
    ASSERT_TRUE(cardsLive && cardsListened);
    std::cout << "word errors of " << words << ": live " << *live << ", listened to first " << *listened << "; cards ("
              << cardWords << " words): live " << *cardsLive << ", listened to whole " << *cardsListened << "\n";
    EXPECT_LT(*listened, *live);
    EXPECT_LT(*cardsListened, *cardsLive);
}

} // namespace
} // namespace olvek::pocketsphinx
