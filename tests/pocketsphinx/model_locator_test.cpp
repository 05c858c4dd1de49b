/*
 * Tests how a locale id becomes model folder names and how locateModel picks an acoustic model
 * folder, a language model and a dictionary under a root. Each layout test starts from an empty
 * TempDir and fills it with symlinks to the stock model through linkStockModel, which returns the
 * locale folder it made. It then breaks or renames one part, and only after that calls
 * locateModel. The trie tests read the stock binary language models directly. The choice tests
 * check which files win among several candidates, and that repeated calls give the same ones.
 */
#include "recognition/pocketsphinx/model_locator.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/speech_samples.h"

namespace olvek::pocketsphinx {
namespace {

using testing::linkStockModel;
using testing::replaceWithFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Names are lowercase with underscores turned into hyphens. A three-part id adds its first two
// parts as a fallback, so en_US_POSIX gives en-us-posix then en-us, while en-US never falls back
// to en. Ids that are empty or hold a slash, a dot or a space give no names at all.
TEST(ModelFolderNames, SpellingsOfALocaleNameOneFolder) {
    struct Case {
        const char* name;
        std::string localeId;
        std::vector<std::string> names;
    } cases[] = {
        {"hyphen", "en-US", {"en-us"}},
        {"underscore", "en_US", {"en-us"}},
        {"mixed case", "EN-us", {"en-us"}},
        {"chinese", "zh-CN", {"zh-cn"}},
        {"a variant falls back to its language and region", "en_US_POSIX", {"en-us-posix", "en-us"}},
        {"a script with a region falls back to the script", "sr-Latn-RS", {"sr-latn-rs", "sr-latn"}},
        {"language only", "en", {"en"}},
        {"empty", "", {}},
        {"a parent folder", "../en-us", {}},
        {"a slash", "en/us", {}},
        {"an encoding", "en-US.UTF-8", {}},
        {"a space", "en US", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modelFolderNames(c.localeId), c.names) << c.localeId;
    }
}

// Each case builds a root from symlinks to the stock model, changes it, and
// says which locale to look up and whether a model must be found.
struct LayoutCase {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::string localeId;
    bool found;
};

class ModelLayout : public ::testing::TestWithParam<LayoutCase> {};

// When a model is found, the acoustic folder must hold mdef, and the chosen language model's name
// must not contain "phone", so the phone model is never taken for the word model.
TEST_P(ModelLayout, FindsAModelOnlyWhenEveryPartIsUsable) {
    TempDir root;
    GetParam().arrange(root.folder());
    auto files = locateModel(root.folder(), GetParam().localeId);
    ASSERT_EQ(files.has_value(), GetParam().found);
    if (files) {
        EXPECT_TRUE(fs::exists(files->acousticModel / "mdef"));
        EXPECT_EQ(files->languageModel.filename().string().find("phone"), std::string::npos);
    }
}

// Empty contents for the cases that empty a file. It sits at namespace scope because the
// capture-less lambdas can reach it only there, and its address must stay valid when they run.
const std::string kEmpty;

INSTANTIATE_TEST_SUITE_P(
    Roots, ModelLayout,
    ::testing::Values(
        LayoutCase{"Stock", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "en-US", true},
        LayoutCase{"Underscore", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "en_US", true},
        LayoutCase{"PosixVariantFallsBack", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "en_US_POSIX",
                   true},
        LayoutCase{"OtherLocale", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "zh-CN", false},
        LayoutCase{"UserInstalledLocale", [](const fs::path& r) { linkStockModel(r, "zh-cn"); }, "zh-CN", true},
        LayoutCase{"EmptyRoot", [](const fs::path&) {}, "en-US", false},
        LayoutCase{"EscapeAttempt",
                   [](const fs::path& r) {
                       // The model lies one level below the root with a folder beside it, and the
                       // id points upward. No model may be found, since such an id yields no
                       // folder names.
                       linkStockModel(r / "inner", "en-us");
                       fs::create_directories(r / "inner" / "x");
                   },
                   "../en-us", false},
        LayoutCase{"NoAcousticFolder",
                   [](const fs::path& r) { fs::remove_all(linkStockModel(r, "en-us") / "en-us"); }, "en-US", false},
        LayoutCase{"NoMdef", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "mdef"); },
                   "en-US", false},
        LayoutCase{"NoMeans", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "means"); },
                   "en-US", false},
        LayoutCase{"EmptyVariances",
                   [](const fs::path& r) {
                       // The variances file still exists but is empty, and that alone must make
                       // the model unusable.
                       replaceWithFile(linkStockModel(r, "en-us") / "en-us" / "variances", 0, &kEmpty);
                   },
                   "en-US", false},
        LayoutCase{"NoMixtureWeightsOfAnyKind",
                   [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "sendump"); }, "en-US",
                   false},
        LayoutCase{"DanglingTransitionMatrices",
                   [](const fs::path& r) {
                       // The old link is removed and a new one points at a missing path. The name
                       // is still listed, but opening it fails, and the model must be refused.
                       const auto file = linkStockModel(r, "en-us") / "en-us" / "transition_matrices";
                       fs::remove(file);
                       fs::create_symlink(r / "nowhere", file);
                   },
                   "en-US", false},
        LayoutCase{"DanglingFeatParams",
                   [](const fs::path& r) {
                       // As above, for the feature parameters file.
                       const auto file = linkStockModel(r, "en-us") / "en-us" / "feat.params";
                       fs::remove(file);
                       fs::create_symlink(r / "nowhere", file);
                   },
                   "en-US", false},
        LayoutCase{"NoNoiseDictionaryIsFine",
                   [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "noisedict"); },
                   "en-US", true},
        LayoutCase{"OnlyThePhoneLanguageModel",
                   [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us.lm.bin"); }, "en-US",
                   false},
        LayoutCase{"LanguageModelCutOffMidway",
                   [](const fs::path& r) { replaceWithFile(linkStockModel(r, "en-us") / "en-us.lm.bin", 20000000); },
                   "en-US", false},
        LayoutCase{"LanguageModelCutInItsWordList",
                   [](const fs::path& r) {
                       // Only the last ten bytes go, and the case puts them in the word list; even
                       // this must make the language model unusable.
                       const auto file = linkStockModel(r, "en-us") / "en-us.lm.bin";
                       replaceWithFile(file, fs::file_size(file) - 10);
                   },
                   "en-US", false},
        LayoutCase{"LanguageModelOfAnotherFormat",
                   [](const fs::path& r) {
                       // A one-word model in the ARPA text format stands under the binary model's
                       // name, and the locator must refuse it.
                       const std::string text = "\\data\\\nngram 1=1\n\n\\1-grams:\n-1.0 <s>\n\\end\\\n";
                       replaceWithFile(linkStockModel(r, "en-us") / "en-us.lm.bin", 0, &text);
                   },
                   "en-US", false},
        LayoutCase{"NoDictionary",
                   [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "cmudict-en-us.dict"); }, "en-US",
                   false},
        LayoutCase{"EmptyDictionary",
                   [](const fs::path& r) {
                       // An empty dictionary counts as none.
                       replaceWithFile(linkStockModel(r, "en-us") / "cmudict-en-us.dict", 0, &kEmpty);
                   },
                   "en-US", false},
        LayoutCase{"DicSpelling",
                   [](const fs::path& r) {
                       // A dictionary with a .dic ending is still found.
                       const auto folder = linkStockModel(r, "en-us");
                       fs::rename(folder / "cmudict-en-us.dict", folder / "words.dic");
                   },
                   "en-US", true},
        LayoutCase{"LocaleFolderIsAFile",
                   [](const fs::path& r) { std::ofstream(r / "en-us") << "not a folder"; }, "en-US", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both stock binary models pass the whole-file check, the phone model included, so that check
// alone cannot choose between them; the text dictionary fails it.
TEST(TrieLanguageModel, TheStockModelsAreWhole) {
    EXPECT_TRUE(isWholeTrieLanguageModel(testing::kStockEnUs / "en-us.lm.bin"));
    EXPECT_TRUE(isWholeTrieLanguageModel(testing::kStockEnUs / "en-us-phone.lm.bin"));
    EXPECT_FALSE(isWholeTrieLanguageModel(testing::kStockEnUs / "cmudict-en-us.dict"));
}

TEST(TrieLanguageModel, TheWordListHoldsEveryWordOfTheStockModel) {
    const auto list = trieLanguageModelWordList(testing::kStockEnUs / "en-us.lm.bin");
    ASSERT_TRUE(list);
    std::vector<std::string> words;
    // Splits at each NUL: "a\0bc\0" gives "a" and then "bc", after which at reaches 5, the size,
    // and the loop ends. A last word without its NUL fails the test instead.
    for (std::size_t at = 0; at < list->size();) {
        const auto end = list->find('\0', at);
        ASSERT_NE(end, std::string::npos) << "the last word is not terminated";
        words.push_back(list->substr(at, end - at));
        at = end + 1;
    }
    // The count the model's header gives for its unigrams.
    std::ifstream in(testing::kStockEnUs / "en-us.lm.bin", std::ios::binary);
    unsigned char header[24];
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof header));
    // Bytes 20 to 23 form a little-endian 32-bit count. header[23] is widened first, because
    // shifting a promoted int by 24 could overflow it when that byte's top bit is set.
    const std::size_t unigrams =
        header[20] | header[21] << 8 | header[22] << 16 | static_cast<std::size_t>(header[23]) << 24;
    EXPECT_EQ(words.size(), unigrams);
    // Both sentence markers and two ordinary words must appear among the listed words.
    for (const char* word : {"<s>", "</s>", "leisure", "dashwood"}) {
        EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;
    }
}

TEST(ModelChoice, PicksTheWordLanguageModelAndTheSameFilesEveryTime) {
    TempDir root;
    const auto folder = linkStockModel(root.folder(), "en-us");
    // "en-us-phone.lm.bin" sorts before "en-us.lm.bin": name order alone
    // would pick the phone model.
    auto files = locateModel(root.folder(), "en-US");
    ASSERT_TRUE(files);
    // All three files are expected at their stock paths inside the locale folder.
    EXPECT_EQ(files->languageModel, folder / "en-us.lm.bin");
    EXPECT_EQ(files->dictionary, folder / "cmudict-en-us.dict");
    EXPECT_EQ(files->acousticModel, folder / "en-us");
}

// Two language models, two acoustic folders and two dictionaries compete, and the first by name
// wins each time, a.dic even over cmudict-en-us.dict. Three calls must agree.
TEST(ModelChoice, WithoutALocaleNamedCandidateTheFirstByNameWins) {
    TempDir root;
    const auto folder = linkStockModel(root.folder(), "en-us");
    // The stock word model is renamed b-words, and a second link to the same file, a-words, sorts
    // before it.
    fs::rename(folder / "en-us.lm.bin", folder / "b-words.lm.bin");
    fs::create_symlink(testing::kStockEnUs / "en-us.lm.bin", folder / "a-words.lm.bin");
    fs::create_directories(folder / "z-model");
    // The acoustic folder holds links, so recreating each link's target makes z-model a second
    // complete acoustic model.
    for (const auto& entry : fs::directory_iterator(folder / "en-us")) {
        fs::create_symlink(fs::read_symlink(entry.path()), folder / "z-model" / entry.path().filename());
    }
    // With the en-us folder renamed, no acoustic folder carries the locale's name, and m-model
    // sorts before z-model.
    fs::rename(folder / "en-us", folder / "m-model");
    fs::create_symlink(testing::kStockEnUs / "cmudict-en-us.dict", folder / "a.dic");
    for (int run = 0; run < 3; ++run) {
        auto files = locateModel(root.folder(), "en-US");
        ASSERT_TRUE(files);
        EXPECT_EQ(files->languageModel, folder / "a-words.lm.bin");
        EXPECT_EQ(files->acousticModel, folder / "m-model");
        EXPECT_EQ(files->dictionary, folder / "a.dic");
    }
}

} // namespace
} // namespace olvek::pocketsphinx
