/*
 * Implements FakeHost: a loopback listener made at construction accepts the helper's connection,
 * then a reader thread appends each received line with its arrival time to a mutex-guarded list
 * and wakes waiters through a condition variable. Calls go in order: start spawns the helper,
 * acceptHelper connects and starts the reader, then sends and waits follow. waitExit reaps the
 * child and lets the reader catch up. Free functions build base64 audio lines and join final
 * texts.
 */
#include "support/fake_host.h"

#include <algorithm>
#include <sys/socket.h>

#include "hostlink/audio_line.h"
#include "support/process_environment.h"
#include "support/scripted_speech_platform.h"

namespace olvek::testing {

FakeHost::FakeHost() : listener_(host::LoopbackListener::listen()) {}

// The child is killed and the socket shut both ways so that readLine returns nothing and the
// reader thread ends; without this the join could block.
FakeHost::~FakeHost() {
    if (child_) child_->kill();
    if (connection_) ::shutdown(connection_->fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
}

std::vector<std::string> FakeHost::launchArguments(const std::string& language, const std::string& token) const {
    std::vector<std::string> arguments;
    if (!language.empty()) arguments.push_back(language);
    // Example: language "en" on port 5000 gives {"en", port option, "5000", token option,
    // "tok-123"}; an empty language adds no entry.
    arguments.insert(arguments.end(), {protocol::kPortOption, std::to_string(port()), protocol::kTokenOption, token});
    return arguments;
}

bool FakeHost::start(const std::string& helper, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    startedAt_ = Clock::now();
    // Cleared before spawning, so a failed spawn leaves child_ empty and start returns false even
    // on a second call.
    child_.reset();
    if (auto child = host::ChildProcess::spawn(argv, environmentWith(environment))) child_.emplace(std::move(*child));
    return child_.has_value();
}

bool FakeHost::acceptHelper(std::chrono::milliseconds timeout) {
    connection_ = listener_->accept(Clock::now() + timeout);
    if (!connection_) return false;
    // The thread captures this, which is why the destructor joins it before the members go away.
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

void FakeHost::readLoop() {
    // The loop ends when readLine gives nothing, which happens when the peer closes or the socket
    // is shut down.
    while (auto line = connection_->readLine()) {
        MutexLock lock(mutex_);
        lines_.push_back({*line, Clock::now()});
        changed_.NotifyAll();
    }
    MutexLock lock(mutex_);
    ended_ = true;
    changed_.NotifyAll();
}

void FakeHost::halfClose() {
    if (connection_) connection_->shutdownWrite();
}

void FakeHost::closeConnection() {
    if (connection_) ::shutdown(connection_->fd(), SHUT_RDWR);
}

std::optional<ReceivedLine> FakeHost::waitForType(const std::string& type, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(mutex_);
    std::optional<ReceivedLine> found;
    // Looked for again after every wake: lines arrive while this waits.
    const auto foundOrEnded = [&]() REQUIRES(mutex_) {
        for (const auto& line : lines_) {
            // Each check scans from the first line, so this returns the earliest match ever
            // received, including lines that arrived before the call.
            if (type.empty() || line.type() == type) {
                found = line;
                return true;
            }
        }
        // A closed connection ends the wait, and found stays empty if nothing matched.
        return ended_;
    };
    while (!foundOrEnded()) {
        // One more check on timeout catches a line that arrived right at the deadline.
        if (!changed_.WaitUntil(mutex_, deadline)) {
            foundOrEnded();
            break;
        }
    }
    return found;
}

bool FakeHost::waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!ended_) {
        if (!changed_.WaitUntil(mutex_, deadline)) return ended_;
    }
    return true;
}

std::vector<ReceivedLine> FakeHost::lines() const {
    MutexLock lock(mutex_);
    return lines_;
}

std::vector<std::string> FakeHost::types() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.type());
    return out;
}

std::optional<host::ExitStatus> FakeHost::waitExit(std::chrono::milliseconds timeout) {
    if (!child_) return std::nullopt;
    auto status = child_->wait(timeout);
    // A child that is still running at the timeout is killed, and nothing is returned.
    if (!status) child_->kill();
    // After an exit, this waits up to 5 s for the reader to record the end, so lines() then holds
    // everything the helper sent.
    if (status && connection_) waitForEnd(5s);
    return status;
}

std::string FakeHost::standardOutput() const { return child_ ? child_->standardOutput() : ""; }
std::string FakeHost::standardError() const { return child_ ? child_->standardError() : ""; }

std::string audioLine(const std::vector<std::int16_t>& samples) {
    return encodeAudioLine(samples.data(), samples.size());
}

std::string commandLine(const std::string& command) { return audioLine(scriptSamples(command)); }

std::vector<std::string> audioLines(const std::vector<std::int16_t>& samples, std::size_t frames) {
    std::vector<std::string> lines;
    // Example: 3500 samples in frames of 1600 give lines of 1600, 1600 and 300 samples.
    for (std::size_t at = 0; at < samples.size(); at += frames) {
        auto end = std::min(samples.size(), at + frames);
        lines.push_back(audioLine(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                            samples.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    return lines;
}

std::string joinedFinals(const FakeHost& host) {
    std::string out;
    for (const auto& line : host.lines()) {
        const auto event = line.event();
        if (event.is(protocol::kFinal)) {
            std::string text = event.text(protocol::kText);
            if (text.empty()) continue;
            if (!out.empty()) out += " ";
            out += text;
        }
    }
    return out;
}

} // namespace olvek::testing
