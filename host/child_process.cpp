/*
 * Starts a program with posix_spawn, optionally sending its standard output and standard error
 * into close-on-exec pipes, and then tracks the child until it is reaped. The parent closes the
 * pipes' write ends right after the spawn. `wait` polls `waitpid` without blocking and, between
 * polls, `drain` moves whatever a pipe has ready into `stdout_` and `stderr_`. Once the child is
 * reaped, `drain` keeps running until both pipes report end of file, so the collected output is
 * complete. `kill` signals and reaps in the same way, and `status_` caches the result for later
 * calls. A move leaves the source with pid -1 and closed descriptors, so its destructor leaves the
 * child alone.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's environment whenever no replacement environment is given.
extern char** environ;

namespace olvek::host {
namespace {

// Builds the null-terminated pointer array that posix_spawn takes for argv and envp. The strings
// are taken by non-const reference because posix_spawn needs mutable char pointers, and they must
// stay alive and unresized until the spawn has run.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// A normal exit gives its exit code, and a death by signal gives the signal number. Anything else
// decodes as {false, 0}. For example, exit(3) gives {true, 3} and SIGKILL gives {false, 9}.
ExitStatus decode(int raw) {
    if (WIFEXITED(raw)) return {true, WEXITSTATUS(raw)};
    return {false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

} // namespace

// `inputFile` and `ownProcessGroup` keep their defaults here: the child shares this process's
// standard input and process group.
std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments,
                                                const std::optional<std::vector<std::string>>& environment,
                                                bool captureOutput) {
    SpawnOptions options;
    options.environment = environment;
    options.output = captureOutput ? ChildOutput::Capture : ChildOutput::Inherit;
    return spawn(arguments, options);
}

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments,
                                                const SpawnOptions& options) {
    // Checked up front so that a missing or non-executable program yields nothing here. `access`
    // judges by the real user and group ids.
    if (arguments.empty() || ::access(arguments[0].c_str(), X_OK) != 0) return std::nullopt;
    const bool capture = options.output == ChildOutput::Capture;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Closes every end that was opened and skips the -1 entries, so it also works when only the
    // first pipe2 succeeded.
    auto closePipes = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    // O_CLOEXEC keeps these ends out of any program this process starts. In this child, dup2 gives
    // standard output and standard error copies without the flag, so only those two survive the
    // exec.
    if (capture && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        closePipes();
        return std::nullopt;
    }
    // The calls that prepare the spawn fail only for lack of memory, but a
    // child started without one of them would read or write where it must
    // not (the host's own output, say), so any failure fails the spawn.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        closePipes();
        return std::nullopt;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        closePipes();
        return std::nullopt;
    }
    bool prepared = true;
    // Folds each setup result into `prepared`. Later setup calls still run after a failure, but
    // posix_spawn is then skipped and ENOMEM stands in as the result.
    auto check = [&prepared](int result) { prepared = prepared && result == 0; };
    if (options.inputFile) {
        check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.inputFile->c_str(), O_RDONLY,
                                               /*mode=*/0));
    }
    switch (options.output) {
    case ChildOutput::Capture:
        check(posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO));
        check(posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO));
        break;
    case ChildOutput::Inherit: break;
    case ChildOutput::ParentStandardError:
        // Standard output becomes a copy of this process's standard error. The child's standard
        // error is inherited unchanged, so both streams end up there.
        check(posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO));
        break;
    case ChildOutput::Discard:
        // File actions run in the order they were added, so the following dup2 copies the
        // descriptor that already points at /dev/null.
        check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, /*mode=*/0));
        check(posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO));
        break;
    }
    // The child starts with no signal blocked, whatever the caller has
    // blocked around the spawn.
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&attributes, &none));
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0: a new group whose id is the child's own pid.
        check(posix_spawnattr_setpgroup(&attributes, /*pgroup=*/0));
    }
    // Set once, after every flag is known, so that SETPGROUP is included when it was requested.
    check(posix_spawnattr_setflags(&attributes, flags));
    // A copy, because `pointers` needs mutable strings while `arguments` is const.
    auto args = arguments;
    auto argv = pointers(args);
    std::vector<std::string> env;
    if (options.environment) env = *options.environment;
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = prepared ? ::posix_spawn(&pid, arguments[0].c_str(), &actions, &attributes, argv.data(),
                                            options.environment ? envp.data() : environ)
                            : ENOMEM;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends whatever `rc` is. Otherwise the read ends would never reach
    // end of file, and `wait` and `kill` would drain forever.
    if (capture) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
    }
    // On failure no ChildProcess owns the read ends, so they are closed here.
    if (rc != 0) {
        if (capture) {
            ::close(outPipe[0]);
            ::close(errPipe[0]);
        }
        return std::nullopt;
    }
    // Without capture both read ends are still -1, so `drain` only sleeps.
    return ChildProcess(pid, outPipe[0], errPipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), outFd_(other.outFd_), errFd_(other.errFd_), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), status_(other.status_) {
    other.pid_ = -1;
    other.outFd_ = other.errFd_ = -1;
}

// Releasing first kills and reaps any child this object still holds before it takes over the
// other's child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    release();
    pid_ = other.pid_;
    outFd_ = other.outFd_;
    errFd_ = other.errFd_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    other.pid_ = -1;
    other.outFd_ = other.errFd_ = -1;
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// A child that is not yet reaped is killed with the default signal, and this blocks until the
// child is reaped. The pipe read ends are closed afterwards.
void ChildProcess::release() {
    if (pid_ > 0 && !status_) kill();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
}

// Makes one poll over both pipes; poll ignores entries whose descriptor is -1. It then reads up to
// 4096 bytes from each ready pipe.
void ChildProcess::drain(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        // Nothing left to read: a poll of no descriptors is a plain sleep.
        if (timeoutMs > 0) ::poll(/*fds=*/nullptr, /*nfds=*/0, timeoutMs);
        return;
    }
    // On a timeout or a poll error it returns without reading anything.
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP is accepted so that a pipe whose writer has gone is read once more, returns 0,
        // and gets closed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // A reference, so that closing the pipe also marks the member -1. That is what ends the
        // drain loops in `wait` and `kill`.
        int& fd = i == 0 ? outFd_ : errFd_;
        if (n > 0) {
            (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
}

// A cached status is returned as is. Otherwise each pass does a non-blocking waitpid, and the 5 ms
// drain doubles as the sleep between checks.
std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            while (outFd_ >= 0 || errFd_ >= 0) drain(1000);
            status_ = decode(raw);
            return status_;
        }
        // Checked after waitpid, so even a zero timeout reaps a child that has already exited.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        drain(5);
    }
}

ExitStatus ChildProcess::kill(int signal) {
    if (status_) return *status_;
    // Not reaped yet, so the pid is still this child's: the signal can
    // neither fail nor reach another process.
    ::kill(pid_, signal);
    int raw = 0;
    // The blocking waitpid is retried whenever a signal handler interrupts it.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    while (outFd_ >= 0 || errFd_ >= 0) drain(1000);
    status_ = decode(raw);
    return *status_;
}

} // namespace olvek::host
