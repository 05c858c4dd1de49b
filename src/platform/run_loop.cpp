#include "run_loop.h"

namespace olvek {

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    constexpr double kCentury = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) seconds = 0;
    if (seconds > kCentury) seconds = kCentury;
    auto now = std::chrono::steady_clock::now();
    return now +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

RunLoop& RunLoop::main() {
    // Never destroyed: engine threads may outlive static destruction's start.
    static RunLoop* loop = new RunLoop;
    return *loop;
}

void RunLoop::post(std::function<void()> callback) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(callback));
    }
    wake_.NotifyOne();
}

void RunLoop::runUntil(Clock::time_point deadline) {
    MutexLock lock(mutex_);
    // What is already queued runs in this turn even when the thread comes
    // here late, so a short turn never skips work that was ready. A callback
    // runs without the lock (it may post); the queue is looked at afresh
    // after it, as other threads may have posted meanwhile.
    for (std::size_t ready = queue_.size(); ready > 0 && !queue_.empty(); --ready) {
        auto callback = std::move(queue_.front());
        queue_.pop_front();
        lock.Unlock();
        callback();
        lock.Lock();
    }
    while (Clock::now() < deadline) {
        if (queue_.empty()) {
            // Woken by a post, by the deadline or spuriously: the loop looks
            // at the clock and the queue again.
            wake_.WaitUntil(mutex_, deadline);
            continue;
        }
        auto callback = std::move(queue_.front());
        queue_.pop_front();
        lock.Unlock();
        callback();
        lock.Lock();
    }
}

void RunLoop::runFor(double seconds) { runUntil(deadlineAfter(seconds)); }

} // namespace olvek
