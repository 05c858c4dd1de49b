#include "sphinx_decoder.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/genrand.h>

#include "recognition/pocketsphinx/dictionary_trim.h"
#include "recognition/pocketsphinx/front_end.h"

namespace olvek::pocketsphinx {
namespace {

// Where a fatal library error on this thread jumps to while a model loads.
// Loading runs only C code of the library between the setjmp and the jump,
// so no C++ destructor is skipped; the half-built decoder is leaked, once,
// on the way to the helper's own refusal.
thread_local std::jmp_buf* fatalJump = nullptr;

extern "C" void onSphinxMessage(void*, err_lvl_t level, const char*, ...) {
    if (level == ERR_FATAL && fatalJump != nullptr) std::longjmp(*fatalJump, 1);
}

// Loads, and anything else that sets the library's process-wide state (its
// dither generator's seed among others), run one at a time.
std::mutex& libraryStateLock() {
    static std::mutex lock;
    return lock;
}

// "read(2)" is the second pronunciation of "read": the text shows the word.
std::string baseWord(const char* word) {
    std::string text(word);
    const auto open = text.rfind('(');
    if (open != std::string::npos && open > 0 && text.back() == ')') text.erase(open);
    return text;
}

// Kept free of C++ objects: the jump lands here.
ps_decoder_t* initGuarded(cmd_ln_t* config) {
    std::jmp_buf landing;
    if (setjmp(landing) != 0) {
        fatalJump = nullptr;
        return nullptr;
    }
    fatalJump = &landing;
    ps_decoder_t* decoder = ps_init(config);
    fatalJump = nullptr;
    return decoder;
}

class SphinxDecoder final : public UtteranceDecoder {
public:
    SphinxDecoder(ps_decoder_t* decoder, cmd_ln_t* config, std::size_t currentMeanSamples)
        : decoder_(decoder), config_(config), currentMeanSamples_(currentMeanSamples) {}
    ~SphinxDecoder() override {
        // Its result is of no use here: the decoder goes away either way, and
        // the search must be closed before it does.
        if (open_) ps_end_utt(decoder_);
        stopListening();
        ps_free(decoder_);
        cmd_ln_free_r(config_);
    }
    SphinxDecoder(const SphinxDecoder&) = delete;
    SphinxDecoder& operator=(const SphinxDecoder&) = delete;

    bool startUtterance() override {
        stopListening();
        if (ps_start_utt(decoder_) < 0) return false;
        open_ = true;
        broken_ = false;
        kept_.clear();
        keptWhole_ = true;
        utteranceSamples_ = 0;
        return true;
    }

    bool restartUtterance() override {
        if (!open_) return false;
        stopListening();
        // The first decoding's result is not wanted.
        const bool ended = ps_end_utt(decoder_) >= 0;
        open_ = ended && ps_start_utt(decoder_) >= 0;
        broken_ = !open_;
        // The dither starts over from the seed, so that the audio given
        // again is decoded alike whatever came before it: decoded live,
        // listened to, or digital silence that was never passed on.
        const int32 seed = cmd_ln_int32_r(config_, "-seed");
        if (seed >= 0) {
            std::lock_guard<std::mutex> oneAtATime(libraryStateLock());
            genrand_seed(static_cast<unsigned long>(seed));
        }
        // The audio given again is counted off as it comes; until it has all
        // come, the mean neither moves nor counts it a second time.
        if (cmn_t* mean = ps_get_feat(decoder_)->cmn_struct) saved_ = SavedMean(*mean);
        replaySamples_ = utteranceSamples_;
        utteranceSamples_ = 0;
        kept_.clear();
        keptWhole_ = true;
        return true;
    }

    bool process(const std::int16_t* samples, std::size_t count) override {
        if (broken_ || ears_ != nullptr) return false;
        utteranceSamples_ += count;
        keep(samples, count);
        // Searched as it comes (no_search FALSE), in pieces of an utterance
        // that goes on (full_utt FALSE).
        if (ps_process_raw(decoder_, samples, count, /*no_search=*/FALSE, /*full_utt=*/FALSE) < 0) return false;
        // The mean over every frame so far (the library skips silent ones),
        // for the next block: the rest of the utterance is normalised by what
        // its own start taught, not by the model's guess alone.
        // A model without mean normalisation has no mean to update.
        cmn_t* mean = ps_get_feat(decoder_)->cmn_struct;
        if (replaySamples_ > 0) {
            replaySamples_ -= std::min(replaySamples_, count);
            if (replaySamples_ == 0 && mean != nullptr) saved_.restore(*mean);
            return true;
        }
        if (mean != nullptr && liveSamples_ < currentMeanSamples_) cmn_live_update(mean);
        liveSamples_ += count;
        return true;
    }

    bool listens() const override { return true; }

    bool listen(const std::int16_t* samples, std::size_t count) override {
        if (broken_ || !open_) return false;
        cmn_t* mean = ps_get_feat(decoder_)->cmn_struct;
        if (ears_ == nullptr) {
            // A front end of its own, made as the decoder's own is: the same
            // features, the same voice-activity detection.
            {
                std::lock_guard<std::mutex> oneAtATime(libraryStateLock());
                ears_ = fe_init_auto_r(config_);
            }
            if (ears_ == nullptr) return false;
            fe_start_utt(ears_);
            // What the utterance decoded before, for its voice activity
            // only: the mean has counted it already.
            if (!kept_.empty() && !hear(kept_.data(), kept_.size(), nullptr)) return false;
        }
        utteranceSamples_ += count;
        keep(samples, count);
        if (!hear(samples, count, mean)) return false;
        if (mean != nullptr && liveSamples_ < currentMeanSamples_) cmn_live_update(mean);
        liveSamples_ += count;
        return true;
    }

    std::size_t frames() const override {
        const int searched = ps_get_n_frames(decoder_);
        return searched > 0 ? static_cast<std::size_t>(searched) : 0;
    }

    bool decodeAgain() override {
        if (open_ || !keptWhole_ || kept_.empty()) return false;
        if (ps_start_utt(decoder_) < 0) return false;
        // The whole utterance at once: its features are computed together,
        // with the cepstral mean the first pass left behind.
        const bool decoded =
            ps_process_raw(decoder_, kept_.data(), kept_.size(), /*no_search=*/FALSE, /*full_utt=*/TRUE) >= 0;
        const bool ended = ps_end_utt(decoder_) >= 0;
        return decoded && ended;
    }

    bool inSpeech() const override {
        if (ears_ != nullptr) return fe_get_vad_state(ears_) != 0;
        return ps_get_in_speech(decoder_) != 0;
    }

    std::string hypothesis() override {
        // The path score (second argument) is not wanted.
        const char* text = ps_get_hyp(decoder_, nullptr);
        return text ? std::string(text) : std::string();
    }

    std::vector<DecodedWord> words() override {
        const char* text = ps_get_hyp(decoder_, nullptr);
        if (text == nullptr || *text == '\0') return {};
        // The segmentation holds the hypothesis's words among fillers
        // (silences, breaths, noises), whose names the model's noise
        // dictionary chooses: match the hypothesis's words in order instead
        // of guessing which names are fillers.
        std::istringstream expected(text);
        std::vector<DecodedWord> words;
        std::string next;
        if (!(expected >> next)) return {};
        logmath_t* logmath = ps_get_logmath(decoder_);
        // Segment frames come with an offset the library keeps for the
        // stream, which it resets when speech resumes after frames its
        // voice-activity detection left out, while the search's own count of
        // the utterance's frames runs on. The first segment starts at the
        // search's frame 0, so it gives the offset away: frames counted as the
        // search counts them are what `frames()` reports.
        int origin = -1;
        // Runs the iterator to its end, which frees it: an early break would
        // need ps_seg_free.
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            if (origin < 0) origin = first;
            if (next.empty() || baseWord(ps_seg_word(seg)) != next) continue;
            DecodedWord word;
            word.text = next;
            word.firstFrame = first - origin;
            word.lastFrame = last - origin;
            // The posterior; zero (probability 1) where the decoder computed
            // none, as for every partial hypothesis.
            // Its acoustic and language scores and back-off are not used.
            int32 ascr = 0, lscr = 0, lback = 0;
            word.confidence = std::clamp(logmath_exp(logmath, ps_seg_prob(seg, &ascr, &lscr, &lback)), 0.0, 1.0);
            words.push_back(std::move(word));
            if (!(expected >> next)) next.clear();
        }
        // A segmentation that does not hold every word cannot place them.
        if (!next.empty()) return {};
        return words;
    }

    bool endUtterance() override {
        open_ = false;
        stopListening();
        // An utterance ended before all its audio came again keeps the mean
        // it had.
        if (replaySamples_ > 0) {
            replaySamples_ = 0;
            if (cmn_t* mean = ps_get_feat(decoder_)->cmn_struct) saved_.restore(*mean);
        }
        return ps_end_utt(decoder_) >= 0;
    }

private:
    // The live mean and what it was computed from.
    struct SavedMean {
        SavedMean() = default;
        explicit SavedMean(const cmn_t& mean)
            : current(mean.cmn_mean, mean.cmn_mean + mean.veclen), sum(mean.sum, mean.sum + mean.veclen),
              frames(mean.nframe) {}
        void restore(cmn_t& mean) const {
            if (current.size() != static_cast<std::size_t>(mean.veclen)) return;
            std::copy(current.begin(), current.end(), mean.cmn_mean);
            std::copy(sum.begin(), sum.end(), mean.sum);
            mean.nframe = frames;
        }
        std::vector<mfcc_t> current;
        std::vector<mfcc_t> sum;
        int32 frames = 0;
    };

    // The utterance's audio is kept for a second pass, up to a bound: a
    // longer utterance is not decoded again.
    void keep(const std::int16_t* samples, std::size_t count) {
        if (keptWhole_ && kept_.size() + count <= kMaxKeptSamples) {
            kept_.insert(kept_.end(), samples, samples + count);
        } else {
            keptWhole_ = false;
        }
    }

    // Runs `count` samples through the listening front end; the frames it
    // gives count toward `mean` when there is one, as the decoder's own
    // would. False when the front end fails.
    bool hear(const std::int16_t* samples, std::size_t count, cmn_t* mean) {
        return runFrontEnd(ears_, samples, count, heard_, [mean](mfcc_t** frames, int32 got) {
            if (mean != nullptr) cmn_live(mean, frames, FALSE, got);
        });
    }

    void stopListening() {
        if (ears_ != nullptr) fe_free(ears_);
        ears_ = nullptr;
    }

    // 20 s: longer than the engine's cut of an utterance in speech.
    static constexpr std::size_t kMaxKeptSamples = std::size_t{20} * 16000;

    ps_decoder_t* const decoder_;
    cmd_ln_t* const config_;
    const std::size_t currentMeanSamples_;
    // Samples decoded live in the decoder's life (second passes not counted).
    std::size_t liveSamples_ = 0;
    bool open_ = false;
    // The utterance could not be begun again after a restart.
    bool broken_ = false;
    // Samples given to the open utterance, and of those given before a
    // restart, those still to come again.
    std::size_t utteranceSamples_ = 0;
    std::size_t replaySamples_ = 0;
    SavedMean saved_;
    // The front end that listens, while the utterance is listened to.
    fe_t* ears_ = nullptr;
    std::vector<mfcc_t> heard_;
    std::vector<std::int16_t> kept_;
    bool keptWhole_ = false;
};

} // namespace

void silenceSphinxLogging() {
    // Once per process: the library's logging settings are plain globals that
    // its other threads read. The callback sees every message (and catches
    // fatal ones while a model loads); the null stream stops the
    // configuration dumps that bypass it.
    static std::once_flag once;
    std::call_once(once, [] {
        err_set_callback(onSphinxMessage, nullptr);
        err_set_logfp(nullptr);
    });
}

std::unique_ptr<UtteranceDecoder> loadSphinxDecoder(const ModelFiles& files, const DecoderOptions& options) {
    silenceSphinxLogging();
    // Loads now run on engine threads, so two recognizers may load at once;
    // the library's load sets process-wide state (its dither generator's
    // seed among others) and was never meant to run twice at a time. The
    // only lock here: held for the load, never while decoding.
    std::lock_guard<std::mutex> oneAtATime(libraryStateLock());
    const std::string acousticModel = files.acousticModel.string();
    const std::string languageModel = files.languageModel.string();
    // Lives until the decoder has read it, inside ps_init.
    const std::unique_ptr<MemoryFile> trimmed = options.trimDictionary ? trimmedDictionary(files) : nullptr;
    const std::string dictionary = trimmed ? trimmed->path() : files.dictionary.string();
    // Strict (TRUE): an option the library does not know fails the load
    // instead of being ignored.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), /*strict=*/TRUE, //
                                   "-hmm", acousticModel.c_str(),       //
                                   "-lm", languageModel.c_str(),        //
                                   "-dict", dictionary.c_str(),         //
                                   // Read the model into memory now: a truncated file then
                                   // fails the load instead of faulting mid-decode.
                                   "-mmap", "no", //
                                   // All-zero audio upsets the voice-activity detector; a
                                   // fixed seed keeps runs reproducible.
                                   "-dither", "yes", "-seed", "1",               //
                                   "-fwdflat", options.flatPass ? "yes" : "no",  //
                                   "-bestpath", options.bestPath ? "yes" : "no", //
                                   static_cast<const char*>(nullptr));
    if (config == nullptr) return nullptr;
    ps_decoder_t* decoder = initGuarded(config);
    if (decoder == nullptr) {
        cmd_ln_free_r(config);
        return nullptr;
    }
    return std::make_unique<SphinxDecoder>(decoder, config, options.currentMeanSamples);
}

} // namespace olvek::pocketsphinx
