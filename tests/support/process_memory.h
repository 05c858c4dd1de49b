// How much memory a child process has used, read from /proc (Linux).
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>

namespace olvek::testing {

// The process's peak resident set so far, in KiB (0 once it is gone).
inline long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace olvek::testing
