// The environment a test gives a child process: this process's own, with
// some variables left out and others added.
#pragma once

#include <string>
#include <vector>

extern char** environ;

namespace olvek::testing {

// This process's environment without the variables `extra` sets (with two of
// a name the child would see the first) and without those whose "NAME=VALUE"
// begins with one of `dropPrefixes` ("PULSE_": every PulseAudio variable),
// then `extra`, in order.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                                const std::vector<std::string>& dropPrefixes = {}) {
    auto left = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const auto& given : extra) {
            if (given.rfind(name, 0) == 0) return true;
        }
        for (const auto& prefix : dropPrefixes) {
            if (entry.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        if (!left(*entry)) out.emplace_back(*entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

} // namespace olvek::testing
