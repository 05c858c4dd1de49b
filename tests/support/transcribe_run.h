// Running olvek-transcribe as a process in tests, and the files it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/helper_event.h"
#include "hostlink/protocol.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

namespace olvek::testing {

struct TranscribeRun {
    bool exited = false; // false: killed (by the hang guard or a signal)
    int code = -1;
    std::string out;
    std::string err;
    // Standard output split into lines.
    std::vector<std::string> lines() const;
};

struct TranscribeCall {
    std::vector<std::string> arguments;   // after the program name
    std::vector<std::string> environment; // added to this process's own; replaces same names
    std::optional<std::string> stdinFile; // standard input (default: /dev/null)
    std::string program = OLVEK_TRANSCRIBE_PATH;
};

// Runs it to the end; killed after a generous hang guard.
TranscribeRun runTranscribe(const TranscribeCall& call);
inline TranscribeRun runTranscribe(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    return runTranscribe(TranscribeCall{std::move(arguments), std::move(environment), std::nullopt});
}

// Every event olvek-transcribe wrote with --json, a line each (a line that is
// not JSON gives an event of no type).
inline std::vector<host::HelperEvent> eventsOf(const std::string& out) { return host::parseHelperEvents(out); }

} // namespace olvek::testing
