// The words of the protocol between the helper and its host, spelled once.
// The helper, olvek-transcribe, the tests and the fuzzers take them from
// here. The exceptions are text that is itself the wire: protocol_test.cpp,
// which pins each constant to its spelling, tests that check or feed exact
// lines (event catalogues, the launch line, the formatters' input) or try
// near-miss spellings, and the stand-in helpers' hand-written event lines.
//
// Launch: the host starts the helper as
//   helper LANGUAGE --olvek-socket-port PORT --olvek-socket-token TOKEN
// (the options in any order, each followed by its value; no "name=value"
// form; `kTimingsFlag` anywhere but in an option's value). The helper
// connects to 127.0.0.1:PORT and sends "hello" with TOKEN.
//
// Host to helper: lines of base64 audio (16 kHz mono 16-bit little-endian
// PCM), then `kEndOfAudio`.
//
// Helper to host: one compact JSON object per line, "type" first, every value
// text:
//   {"type":"hello","token":T}
//   {"type":"ready","locale":L}
//   {"type":"partial"|"final","text":X,"language":L}
//        with the timings flag, non-empty ones also "start", "end" and, on a
//        final, "words": [{"word","start","end","confidence"}, ...]
//   {"type":"error","message":M}
//   {"type":"stopped"}
// then the helper exits with one of the statuses below.
#pragma once

namespace olvek::protocol {

// Launch options.
inline constexpr const char* kPortOption = "--olvek-socket-port";
inline constexpr const char* kTokenOption = "--olvek-socket-token";
// Asks for word times in transcript events. Without it the events are
// exactly the plain ones above.
inline constexpr const char* kTimingsFlag = "--olvek-timings";

// The host's last line: no more audio comes.
inline constexpr const char* kEndOfAudio = "__END__";

// Event types: the value of `kType`.
inline constexpr const char* kHello = "hello";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kPartial = "partial";
inline constexpr const char* kFinal = "final";
inline constexpr const char* kError = "error";
inline constexpr const char* kStopped = "stopped";

// Event keys.
inline constexpr const char* kType = "type";
inline constexpr const char* kToken = "token";
inline constexpr const char* kLocale = "locale";
inline constexpr const char* kText = "text";
inline constexpr const char* kLanguage = "language";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kStart = "start";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kWords = "words";
// Keys of each entry of `kWords`, beside `kStart` and `kEnd`.
inline constexpr const char* kWord = "word";
inline constexpr const char* kConfidence = "confidence";

// Fixed messages of "error" events.
inline constexpr const char* kLaunchArgumentsMessage = "Olvek Speech helper requires socket launch arguments";
// Followed by the locale identifier.
inline constexpr const char* kRecognizerUnavailablePrefix = "SFSpeechRecognizer unavailable for locale ";
inline constexpr const char* kNotAuthorizedMessage = "macOS Speech Recognition permission is not authorized";
inline constexpr const char* kModelLoadFailure = "Speech recognition model failed to load";
inline constexpr const char* kDecodeFailure = "Speech recognition failed to decode the audio";

// After "__END__" the helper waits this many seconds for its last final,
// then gives up on it and sends "stopped" all the same.
inline constexpr double kFinishTimeoutSeconds = 3;

// The helper's exit statuses.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitNoRecognizer = 2;
inline constexpr int kExitNotAuthorized = 3;
// Launch arguments missing or invalid, or no connection could be set up.
inline constexpr int kExitLaunchFailed = 4;

} // namespace olvek::protocol
