// The one place the tests spell the wire words out: everything else takes them
// from hostlink/protocol.h, so a changed constant must fail here, where the
// row says which word moved.
#include "hostlink/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace olvek {
namespace {

// One row: the name shown in a failure, the constant from the protocol header, and its expected
// spelling.
struct Word {
    const char* name;
    const char* constant;
    const char* onTheWire;
};

// Covers the launch options, the end-of-audio word, the event types, the JSON keys and the fixed
// messages the two sides share.
constexpr Word kWords[] = {
    {"kPortOption", protocol::kPortOption, "--olvek-socket-port"},
    {"kTokenOption", protocol::kTokenOption, "--olvek-socket-token"},
    {"kTimingsFlag", protocol::kTimingsFlag, "--olvek-timings"},
    {"kEndOfAudio", protocol::kEndOfAudio, "__END__"},
    {"kHello", protocol::kHello, "hello"},
    {"kReady", protocol::kReady, "ready"},
    {"kPartial", protocol::kPartial, "partial"},
    {"kFinal", protocol::kFinal, "final"},
    {"kError", protocol::kError, "error"},
    {"kStopped", protocol::kStopped, "stopped"},
    {"kType", protocol::kType, "type"},
    {"kToken", protocol::kToken, "token"},
    {"kLocale", protocol::kLocale, "locale"},
    {"kText", protocol::kText, "text"},
    {"kLanguage", protocol::kLanguage, "language"},
    {"kMessage", protocol::kMessage, "message"},
    {"kStart", protocol::kStart, "start"},
    {"kEnd", protocol::kEnd, "end"},
    {"kWords", protocol::kWords, "words"},
    {"kWord", protocol::kWord, "word"},
    {"kConfidence", protocol::kConfidence, "confidence"},
    {"kLaunchArgumentsMessage", protocol::kLaunchArgumentsMessage,
     "Olvek Speech helper requires socket launch arguments"},
    {"kRecognizerUnavailablePrefix", protocol::kRecognizerUnavailablePrefix,
     "SFSpeechRecognizer unavailable for locale "},
    {"kNotAuthorizedMessage", protocol::kNotAuthorizedMessage, "macOS Speech Recognition permission is not authorized"},
    {"kModelLoadFailure", protocol::kModelLoadFailure, "Speech recognition model failed to load"},
    {"kDecodeFailure", protocol::kDecodeFailure, "Speech recognition failed to decode the audio"},
};

TEST(ProtocolWords, EachConstantIsSpelledAsOnTheWire) {
    for (const Word& word : kWords) {
        SCOPED_TRACE(word.name);
        // The constant is wrapped in std::string so the texts are compared by content; comparing
        // the two const char* values directly would only compare pointers.
        EXPECT_EQ(std::string(word.constant), word.onTheWire);
    }
}

// One exit status: its name for the trace, the header constant and the number it must have.
struct Status {
    const char* name;
    int constant;
    int number;
};

// Completed is 0, and each failure has its own non-zero status, so callers can tell the failures
// apart.
constexpr Status kStatuses[] = {
    {"kExitCompleted", protocol::kExitCompleted, 0},
    {"kExitNoRecognizer", protocol::kExitNoRecognizer, 2},
    {"kExitNotAuthorized", protocol::kExitNotAuthorized, 3},
    {"kExitLaunchFailed", protocol::kExitLaunchFailed, 4},
};

TEST(ProtocolWords, EachExitStatusHasItsNumber) {
    for (const Status& status : kStatuses) {
        SCOPED_TRACE(status.name);
        EXPECT_EQ(status.constant, status.number);
    }
}

} // namespace
} // namespace olvek
