/*
 * Takes the helper through fixed stages: launch options and connection, a recognizer for the
 * mapped locale, then authorization, with each failure ending the process with its own status.
 * Decoded socket lines then feed the pipeline until the end-of-audio line or the end of the input.
 * Finishing, the stopped event and closing the streams follow.
 */
#include "main_driver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "hostlink/audio_line.h"
#include "hostlink/event_messages.h"
#include "hostlink/line_transport.h"
#include "hostlink/protocol.h"
#include "lifecycle/launch_options.h"

namespace olvek {

std::string lang;
std::string localeId;
std::shared_ptr<Semaphore> sem;
std::atomic<bool> authOk{false};
std::shared_ptr<ContinuousSpeechRecognizer> pipeline;

namespace {

// std::_Exit skips atexit handlers, static destructors and the stdio flush, so buffered standard
// output is flushed first.
[[noreturn]] void exitNow(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

} // namespace

int runHelper(SpeechPlatform& platform) {
    socketInputStream.reset();
    socketOutputStream.reset();

    lang = selectLanguage();
    auto options = checkLaunchOptions();
    if (!options) {
        // Whoever started the helper wrongly may have closed its end of the
        // output already; the status must still say why, not SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        emit(errorEvent(protocol::kLaunchArgumentsMessage));
        exitNow(protocol::kExitLaunchFailed);
    }
    // A failed connection ends the process without an error event.
    if (!connectSocket(options->port, options->token)) exitNow(protocol::kExitLaunchFailed);
    localeId = mapLocale(lang);

    auto recognizer = platform.makeRecognizer(localeId);
    if (!recognizer) {
        emit(errorEvent(protocol::kRecognizerUnavailablePrefix + localeId));
        exitNow(protocol::kExitNoRecognizer);
    }

    sem = std::make_shared<Semaphore>(/*count=*/0); // nothing to take until the answer comes
    authOk = false;
    // The callback keeps its own copy of the semaphore pointer, so an answer that arrives after a
    // timed-out wait still signals a live object.
    platform.requestAuthorization([signal = sem](AuthorizationStatus status) {
        authOk = status == AuthorizationStatus::Authorized;
        signal->signal();
    });
    // The wait's result is not examined: a timeout leaves authOk false, which takes the
    // not-authorized exit.
    sem->wait(deadlineAfter(kAuthorizationWaitSeconds));
    if (!authOk) {
        emit(errorEvent(protocol::kNotAuthorizedMessage));
        exitNow(protocol::kExitNotAuthorized);
    }

    pipeline = ContinuousSpeechRecognizer::create(std::move(recognizer), localeId, RunLoop::main(), timingsRequested());
    emit(readyEvent(localeId));
    format = createAudioFormat();

    while (auto line = readSocketLine()) {
        if (*line == protocol::kEndOfAudio) break;
        auto buffer = decodeAudioLine(*line);
        if (!buffer) continue;
        pipeline->append(std::move(buffer));
        // Posted callbacks run only inside a turn of the main loop, so each appended buffer is
        // followed by one.
        RunLoop::main().runFor(kAppendTurnSeconds);
    }

    pipeline->finish(kFinishTimeoutSeconds);
    emit(stoppedEvent());
    if (socketInputStream) socketInputStream->close();
    if (socketOutputStream) socketOutputStream->close();
    return protocol::kExitCompleted;
}

} // namespace olvek
