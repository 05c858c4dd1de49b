// Languages as people type them, and what olvek-transcribe says about the
// models installed under a root built from the stock one.
#include <gtest/gtest.h>

#include "host/language_models.h"
#include "support/speech_samples.h"

namespace olvek::host {
namespace {

namespace fs = std::filesystem;
using testing::linkStockModel;
using testing::replaceWithFile;
using testing::TempDir;

// Every name is resolved against de_AT as the current locale, which is why the auto row comes back
// with de_AT as its locale id.
TEST(HelperLanguage, NamesAsPeopleTypeThem) {
    struct Row {
        const char* name;
        const char* typed;
        std::string argument, localeId;
        // Set only for languages that reach the helper through auto: the locale id with ".UTF-8"
        // appended, so fr-fr gives fr_FR and fr_FR.UTF-8, while en, zh and auto leave it empty.
        std::optional<std::string> lcAll;
    };
    const std::optional<std::string> none;
    const Row rows[] = {
        {"language only", "en", "en", "en-US", none},
        {"with a region", "en-US", "en", "en-US", none},
        {"with an underscore", "en_US", "en", "en-US", none},
        {"region in lower case", "en-us", "en", "en-US", none},
        {"mixed case", "EN_us", "en", "en-US", none},
        {"with an encoding", "en_US.UTF-8", "en", "en-US", none},
        {"auto", "auto", "auto", "de_AT", none}, // the current locale, as the helper will see it too
        {"chinese", "zh", "zh", "zh-CN", none},
        {"chinese with a region", "zh_CN", "zh", "zh-CN", none},
        // Others reach the helper through "auto" and the locale it reads.
        {"another language", "fr", "auto", "fr", "fr.UTF-8"},
        {"another language with a region", "fr-fr", "auto", "fr_FR", "fr_FR.UTF-8"},
        {"with a modifier", "de_DE@euro", "auto", "de_DE", "de_DE.UTF-8"},
        {"english of another region", "en-GB", "auto", "en_GB", "en_GB.UTF-8"},
        {"a script and a region", "sr-Latn-RS", "auto", "sr_LATN_RS", "sr_LATN_RS.UTF-8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto language = helperLanguageFor(row.typed, "de_AT");
        ASSERT_TRUE(language) << row.typed;
        EXPECT_EQ(language->argument, row.argument) << row.typed;
        EXPECT_EQ(language->localeId, row.localeId) << row.typed;
        EXPECT_EQ(language->localeEnvironment, row.lcAll) << row.typed;
    }
    // Each of these yields no language at all: empty, a space, path characters, doubled or leading
    // hyphens, a trailing slash, and bytes outside plain ASCII.
    for (const char* notALanguage : {"", "en us", "../en", "en--us", "-en", "fr/", "\xc3\xa9n"}) {
        EXPECT_FALSE(helperLanguageFor(notALanguage, "de_AT")) << notALanguage;
    }
}

// fr-fr loses its dictionary, EN-GB is an empty folder whose upper-case name is never looked up,
// and README is a file, so only de and en-us are whole; en-us is reported as en-US, and a root
// that does not exist gives an empty list rather than an error.
TEST(InstalledLanguages, OnlyFoldersWithAWholeModel) {
    TempDir root;
    linkStockModel(root.folder(), "en-us");
    linkStockModel(root.folder(), "fr-fr");
    fs::remove(root.folder() / "fr-fr" / "cmudict-en-us.dict");
    linkStockModel(root.folder(), "de");
    fs::create_directories(root.folder() / "EN-GB"); // not a name the locator looks up
    std::ofstream(root.folder() / "README") << "not a folder\n";
    EXPECT_EQ(installedLanguages(root.folder()), (std::vector<std::string>{"de", "en-US"}));
    EXPECT_EQ(installedLanguages(root.folder() / "absent"), std::vector<std::string>{});
}

// What a person reads when a model cannot be used: the folder looked for, or
// the very file that is wrong.
TEST(ModelProblem, NamesTheFolderOrTheFile) {
    // Zero bytes of content for replaceWithFile, captured by reference in the lambdas that empty a
    // file.
    const std::string kEmpty;
    struct Row {
        const char* name;
        std::function<void(const fs::path& root)> arrange;
        std::string localeId;
        std::string problem; // relative to the root; empty: usable
    };
    // The rows show how a locale id is turned into a folder: lower case with "_" as "-", so fr_FR
    // is looked for as fr-fr, and en_US_POSIX tries en-us-posix first and then en-us.
    const Row rows[] = {
        {"stock", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "en-US", ""},
        {"no folder", [](const fs::path& r) { linkStockModel(r, "en-us"); }, "fr_FR", "no model folder ROOT/fr-fr"},
        {"no folder, with a fallback", [](const fs::path&) {}, "en_US_POSIX",
         "no model folder ROOT/en-us-posix or ROOT/en-us"},
        {"missing mdef", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "mdef"); }, "en-US",
         "no acoustic model in ROOT/en-us (a folder holding mdef)"},
        {"missing means", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "means"); },
         "en-US", "ROOT/en-us/en-us/means is missing"},
        {"empty variances",
         [&kEmpty](const fs::path& r) {
             // linkStockModel returns the model folder ROOT/en-us, so the acoustic files lie one
             // level deeper, in its own en-us subfolder.
             replaceWithFile(linkStockModel(r, "en-us") / "en-us" / "variances", 0, &kEmpty);
         },
         "en-US", "ROOT/en-us/en-us/variances is empty"},
        {"no mixture weights", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us" / "sendump"); },
         "en-US", "ROOT/en-us/en-us/sendump is missing (and so is mixture_weights, which could stand in for it)"},
        {"language model cut short",
         [](const fs::path& r) {
             const auto file = linkStockModel(r, "en-us") / "en-us.lm.bin";
             // Ten bytes short, the file is there and not empty, yet the trie cannot be read
             // whole.
             replaceWithFile(file, fs::file_size(file) - 10);
         },
         "en-US", "ROOT/en-us/en-us.lm.bin is cut short or is not a binary trie language model"},
        {"only the phone model", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "en-us.lm.bin"); },
         "en-US", "no word language model (*.lm.bin) in ROOT/en-us"},
        {"empty dictionary",
         [&kEmpty](const fs::path& r) {
             replaceWithFile(linkStockModel(r, "en-us") / "cmudict-en-us.dict", 0, &kEmpty);
         },
         "en-US", "ROOT/en-us/cmudict-en-us.dict is empty"},
        {"no dictionary", [](const fs::path& r) { fs::remove(linkStockModel(r, "en-us") / "cmudict-en-us.dict"); },
         "en-US", "no pronunciation dictionary (*.dict or *.dic) in ROOT/en-us"},
    };
    for (const Row& row : rows) {
        // A fresh root for every row, so files arranged by one row never reach the next.
        TempDir root;
        row.arrange(root.folder());
        std::string expected = row.problem;
        // The search starts again from the beginning after each replacement, until no ROOT is
        // left, so a message naming two folders gets both replaced.
        for (auto at = expected.find("ROOT"); at != std::string::npos; at = expected.find("ROOT")) {
            expected.replace(at, 4, root.folder().string());
        }
        // An empty string means the model is usable, as the stock row expects.
        EXPECT_EQ(modelProblem(root.folder(), row.localeId), expected) << row.name;
    }
}

} // namespace
} // namespace olvek::host
