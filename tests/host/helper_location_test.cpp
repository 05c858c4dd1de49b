/*
 * Checks the two steps of finding the helper: helperCandidates turns the program's folder and an
 * install folder (relative or absolute) into an ordered list of paths to try, and firstExecutable
 * picks the first of them that can be run. The second test builds real files in a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/helper_location.h"
#include "support/transcribe_run.h"

namespace olvek::host {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(HelperLocation, InstalledFolderFirstThenBesideTheProgram) {
    struct Row {
        const char* name;
        std::string programDir, relative;
        std::vector<std::string> expected;
    };
    // The install folder is joined to the program's folder as written, with no ".." collapsed; "."
    // and "" both leave only the path beside the program, listed once.
    const Row rows[] = {
        {"installed layout",
         "/usr/bin",
         "../libexec/olvek-speech-helper",
         {"/usr/bin/../libexec/olvek-speech-helper/h", "/usr/bin/h"}},
        {"absolute install folder", "/opt/x/bin", "/usr/libexec/olvek", {"/usr/libexec/olvek/h", "/opt/x/bin/h"}},
        {"helper installed beside", "/usr/bin", ".", {"/usr/bin/h"}},
        {"no install folder", "/usr/bin", "", {"/usr/bin/h"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(helperCandidates(row.programDir, row.relative, "h"), row.expected);
    }
}

TEST(HelperLocation, FirstExecutableSkipsWhatCannotRun) {
    TempDir dir;
    namespace fs = std::filesystem;
    writeFile(dir.file("plain"), "#!/bin/sh\n", false);
    writeFile(dir.file("runs"), "#!/bin/sh\n", true);
    fs::create_directory(dir.file("folder"));
    const std::string absent = dir.file("absent"), plain = dir.file("plain"), runs = dir.file("runs"),
                      folder = dir.file("folder");

    // Not executable even for root: access(X_OK) wants an execute bit.
    EXPECT_EQ(firstExecutable({absent, plain, folder, runs}), runs);
    // Order decides: runs is found before absent is ever looked at.
    EXPECT_EQ(firstExecutable({runs, absent}), runs) << "the first that runs wins";
    EXPECT_EQ(firstExecutable({absent, plain, folder}), "");
}

} // namespace
} // namespace olvek::host
