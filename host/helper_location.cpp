/*
 * Finds a helper program. `helperCandidates` lists the install folder, taken as is when absolute
 * or else under the program's folder, ahead of the program's own folder. `firstExecutable` returns
 * the first candidate that is a regular executable file, or empty text. `ownExecutableDir` finds
 * the program's folder through /proc/self/exe.
 */
#include "helper_location.h"

#include <sys/stat.h>
#include <unistd.h>

namespace olvek::host {

std::vector<std::string> helperCandidates(const std::string& programDir, const std::string& installedRelative,
                                          const std::string& helperName) {
    std::vector<std::string> out;
    // An absolute folder (a layout configured with absolute directories)
    // does not depend on where the program is.
    if (!installedRelative.empty() && installedRelative != ".") {
        // For example, "/opt/app/bin" with "../libexec" gives "/opt/app/bin/../libexec/" plus the
        // helper's name.
        const std::string dir = installedRelative[0] == '/' ? installedRelative : programDir + "/" + installedRelative;
        out.push_back(dir + "/" + helperName);
    }
    out.push_back(programDir + "/" + helperName);
    return out;
}

std::string firstExecutable(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        struct stat status {};
        // S_ISREG rules out directories, which the X_OK test alone would pass.
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::string ownExecutableDir() {
    std::string path(4096, '\0');
    // readlink writes no terminator and silently truncates a longer path. A failure falls back to
    // ".".
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    path.resize(static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program at the root, such as "/tool", gives "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace olvek::host
