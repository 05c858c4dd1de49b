// Decodes files the way the helper's engine does, straight on PocketSphinx,
// to compare how the cepstral mean is handled in a run's first utterances:
// a fresh decoder per file, 100 ms blocks, digital silence before speech left
// out, an utterance closed at each pause; optionally the mean brought up to
// date after every block, and a second pass over an utterance that ended.
//
// usage: olvek_mean_passes MANIFEST [current-mean] [second-pass]
//                          [second-pass-before=S] [seed-mean=S]
//                          [restart-after=S] [-- DECODER ARGS...]
//   MANIFEST: one "ID<TAB>WAV" line per file (16 kHz mono 16-bit WAV).
//   current-mean        the mean brought up to date for the first 8 s.
//   second-pass         decode an utterance with words again once it ends,
//                       while the decoder had heard less than S seconds before
//                       it (second-pass-before=S, 8 by default; 0.1 takes only
//                       the first utterance).
//   seed-mean=S         before decoding, set the mean to that of the file's
//                       first S seconds (after leading digital silence): what
//                       a decoder that could look ahead would do.
//   restart-after=S     begin the first utterance again once S seconds of it
//                       are decoded in speech, give its audio again, and go
//                       on live;
//                       it then has no second pass.
// Prints "ID<TAB>TEXT" per file; the decoding CPU seconds on standard error.
// bench/pocketsphinx/mean_passes.py builds the manifest and scores it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include "recognition/pocketsphinx/digital_silence.h"
#include "recognition/pocketsphinx/front_end.h"

namespace {

struct Options {
    bool currentMean = false;
    bool secondPass = false;
    double secondPassBeforeSeconds = 8;
    // Seconds of audio (after leading digital silence) whose mean seeds the
    // decoder's before it decodes anything; 0 leaves the model's guess.
    double seedSeconds = 0;
    // Seconds into a run's first utterance at which it is decoded again from
    // its start, with the mean its audio taught so far, and then goes on
    // live (instead of a second pass at its end); 0: never.
    double restartSeconds = 0;
};

// Sets the decoder's live mean to the mean of `count` samples, as its own
// front end and mean would count them, without decoding them.
void seedMean(ps_decoder_t* decoder, const std::int16_t* samples, std::size_t count) {
    fe_t* fe = fe_init_auto_r(ps_get_config(decoder));
    if (fe == nullptr) return;
    const auto width = static_cast<std::size_t>(fe_get_output_size(fe));
    std::vector<mfcc_t> storage;
    std::vector<mfcc_t> scratch;
    fe_start_utt(fe);
    const bool heard = olvek::pocketsphinx::runFrontEnd(fe, samples, count, scratch, [&](mfcc_t** frames, int32 got) {
        for (int32 i = 0; i < got; ++i) storage.insert(storage.end(), frames[i], frames[i] + width);
    });
    fe_free(fe);
    // All the frames counted at once: the mean of all of them, not of the
    // last few seconds, as the decoder's running window would keep.
    std::vector<mfcc_t*> rows;
    for (std::size_t at = 0; at < storage.size(); at += width) rows.push_back(storage.data() + at);
    cmn_t* counted = cmn_init(static_cast<int32>(width));
    if (heard && !rows.empty()) cmn_live(counted, rows.data(), FALSE, static_cast<int32>(rows.size()));
    if (counted->nframe > 0) {
        cmn_live_update(counted);
        cmn_live_set(ps_get_feat(decoder)->cmn_struct, counted->cmn_mean);
    }
    cmn_free(counted);
}

// The WAV files bench/accuracy.py writes: a 44-byte header, then samples.
std::vector<std::int16_t> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return {};
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

std::string hypothesis(ps_decoder_t* decoder) {
    const char* text = ps_get_hyp(decoder, nullptr);
    return text ? text : "";
}

std::string decodeFile(ps_decoder_t* decoder, const std::vector<std::int16_t>& samples, const Options& options) {
    std::vector<std::string> texts;
    std::vector<std::int16_t> kept;
    std::size_t heardBefore = 0, decoded = 0, inSpeech = 0;
    bool speech = false;
    bool restarted = false;
    cmn_t* mean = ps_get_feat(decoder)->cmn_struct;
    if (options.seedSeconds > 0) {
        const std::size_t silent = olvek::pocketsphinx::digitalSilencePrefix(samples.data(), samples.size());
        const std::size_t count =
            std::min(samples.size() - silent, static_cast<std::size_t>(options.seedSeconds * 16000));
        seedMean(decoder, samples.data() + silent, count);
    }
    ps_start_utt(decoder);
    const auto close = [&] {
        ps_end_utt(decoder);
        std::string text = hypothesis(decoder);
        if (speech && options.secondPass && !restarted && !text.empty() && !kept.empty() &&
            static_cast<double>(heardBefore) < options.secondPassBeforeSeconds * 16000) {
            ps_start_utt(decoder);
            ps_process_raw(decoder, kept.data(), kept.size(), /*no_search=*/FALSE, /*full_utt=*/TRUE);
            ps_end_utt(decoder);
            text = hypothesis(decoder);
        }
        heardBefore += kept.size();
        kept.clear();
        if (!text.empty()) texts.push_back(text);
    };
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        const std::int16_t* block = samples.data() + at;
        if (!ps_get_in_speech(decoder)) {
            const std::size_t silent = olvek::pocketsphinx::digitalSilencePrefix(block, count);
            block += silent;
            count -= silent;
        }
        if (count > 0) {
            ps_process_raw(decoder, block, count, /*no_search=*/FALSE, /*full_utt=*/FALSE);
            kept.insert(kept.end(), block, block + count);
            if (options.currentMean && decoded < std::size_t{8} * 16000) cmn_live_update(mean);
            decoded += count;
        }
        if (ps_get_in_speech(decoder)) inSpeech += count;
        if (options.restartSeconds > 0 && !restarted && heardBefore == 0 && ps_get_in_speech(decoder) &&
            static_cast<double>(inSpeech) >= options.restartSeconds * 16000) {
            restarted = true;
            ps_end_utt(decoder);
            // The replay teaches the mean nothing it has not learned already.
            const std::vector<mfcc_t> sum(mean->sum, mean->sum + mean->veclen);
            const std::vector<mfcc_t> current(mean->cmn_mean, mean->cmn_mean + mean->veclen);
            const int32 frames = mean->nframe;
            ps_start_utt(decoder);
            for (std::size_t from = 0; from < kept.size(); from += 1600) {
                ps_process_raw(decoder, kept.data() + from, std::min<std::size_t>(1600, kept.size() - from),
                               /*no_search=*/FALSE, /*full_utt=*/FALSE);
            }
            std::copy(sum.begin(), sum.end(), mean->sum);
            std::copy(current.begin(), current.end(), mean->cmn_mean);
            mean->nframe = frames;
        }
        if (ps_get_in_speech(decoder)) {
            speech = true;
        } else if (speech) {
            close();
            speech = false;
            ps_start_utt(decoder);
        }
    }
    close();
    std::string joined;
    for (const auto& text : texts) joined += (joined.empty() ? "" : " ") + text;
    return joined;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: olvek_mean_passes MANIFEST [current-mean] [second-pass] "
                             "[second-pass-before=S] [seed-mean=S] [restart-after=S] [-- DECODER ARGS...]\n");
        return 2;
    }
    Options options;
    int arg = 2;
    for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
        const std::string word = argv[arg];
        if (word == "current-mean") {
            options.currentMean = true;
        } else if (word == "second-pass") {
            options.secondPass = true;
        } else if (word.rfind("restart-after=", 0) == 0) {
            options.restartSeconds = std::atof(word.c_str() + std::strlen("restart-after="));
        } else if (word.rfind("seed-mean=", 0) == 0) {
            options.seedSeconds = std::atof(word.c_str() + std::strlen("seed-mean="));
        } else if (word.rfind("second-pass-before=", 0) == 0) {
            options.secondPassBeforeSeconds = std::atof(word.c_str() + std::strlen("second-pass-before="));
        } else {
            std::fprintf(stderr, "olvek_mean_passes: unknown option %s\n", word.c_str());
            return 2;
        }
    }
    std::vector<const char*> args{"-hmm",      "/usr/share/pocketsphinx/model/en-us/en-us",
                                  "-lm",       "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin",
                                  "-dict",     "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict",
                                  "-mmap",     "no",
                                  "-dither",   "yes",
                                  "-seed",     "1",
                                  "-fwdflat",  "no",
                                  "-bestpath", "yes"};
    for (++arg; arg < argc; ++arg) args.push_back(argv[arg]);
    err_set_logfp(nullptr);
    std::ifstream manifest(argv[1]);
    std::clock_t cpu = 0;
    for (std::string line; std::getline(manifest, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // A decoder of its own per file, as each helper run has: the mean and
        // the noise estimate start afresh.
        cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int>(args.size()),
                                          const_cast<char**>(args.data()), /*strict=*/TRUE);
        ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
        if (decoder == nullptr) {
            std::fprintf(stderr, "olvek_mean_passes: the decoder did not load\n");
            return 1;
        }
        const auto samples = readWav(line.substr(tab + 1));
        const std::clock_t start = std::clock();
        const std::string text = decodeFile(decoder, samples, options);
        cpu += std::clock() - start;
        std::printf("%s\t%s\n", line.substr(0, tab).c_str(), text.c_str());
        std::fflush(stdout);
        ps_free(decoder);
        cmd_ln_free_r(config);
    }
    std::fprintf(stderr, "decoding CPU %.1f s\n", static_cast<double>(cpu) / CLOCKS_PER_SEC);
    return 0;
}
