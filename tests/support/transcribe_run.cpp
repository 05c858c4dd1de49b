/*
 * Runs olvek-transcribe as a child process and keeps its exit status and both output streams;
 * standard output can also be split into lines.
 */
#include "support/transcribe_run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "host/child_process.h"
#include "support/process_environment.h"

namespace olvek::testing {

std::vector<std::string> TranscribeRun::lines() const {
    std::vector<std::string> out;
    std::stringstream stream(this->out);
    std::string line;
    while (std::getline(stream, line)) out.push_back(line);
    return out;
}

TranscribeRun runTranscribe(const TranscribeCall& call) {
    std::vector<std::string> argv{call.program};
    argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    host::SpawnOptions options;
    options.environment = environmentWith(call.environment);
    // Without a file, standard input is /dev/null, so a run that reads it sees end of input at
    // once instead of waiting.
    options.inputFile = call.stdinFile.value_or("/dev/null");
    auto child = host::ChildProcess::spawn(argv, options);
    if (!child) throw std::runtime_error("cannot start " + call.program);
    TranscribeRun run;
    auto status = child->wait(std::chrono::seconds(120)); // hang guard only
    // After 120 s the child is killed, and the run reports the status the kill returns.
    if (!status) status = child->kill();
    run.exited = status->exited;
    run.code = status->code;
    run.out = child->standardOutput();
    run.err = child->standardError();
    return run;
}

} // namespace olvek::testing
