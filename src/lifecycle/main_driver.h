// The helper's whole life on the main thread: launch and connection, the
// start-up of recognition, the audio loop and the shut-down.
//
// It exits with one of the statuses in hostlink/protocol.h (kExitCompleted
// after a normal run). The early exits end the process at once, finishing
// nothing and closing nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hostlink/protocol.h"
#include "platform/semaphore.h"
#include "recognition/continuous_speech_recognizer.h"
#include "recognition/speech_platform.h"

namespace olvek {

extern std::string lang;
extern std::string localeId;
extern std::shared_ptr<Semaphore> sem;
extern std::atomic<bool> authOk;
extern std::shared_ptr<ContinuousSpeechRecognizer> pipeline;

// Seconds the start-up waits for the authorization callback.
inline constexpr double kAuthorizationWaitSeconds = 15;
// Run-loop turn after each appended buffer, and the finishing limit.
inline constexpr double kAppendTurnSeconds = 0.005;
inline constexpr double kFinishTimeoutSeconds = protocol::kFinishTimeoutSeconds;

// Runs the helper with the process arguments already set
// (`setProcessArguments`). Returns 0 after a normal run; the early exits do
// not return.
int runHelper(SpeechPlatform& platform);

} // namespace olvek
