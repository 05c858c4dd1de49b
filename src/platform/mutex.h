// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (see thread_annotations.h): libstdc++'s
// std::mutex carries no annotations, so members guarded by one could not be
// checked. They add nothing at run time over std::mutex and
// std::condition_variable, which they wrap.
//
//   mutable Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bumpLocked() REQUIRES(mutex_) { ++count_; }
//   void bump() { MutexLock lock(mutex_); bumpLocked(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace olvek {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until no other thread holds the mutex, then holds it. Not
    // recursive: a thread that holds it already deadlocks.
    void Lock() ACQUIRE() { mutex_.lock(); }
    // Called with the mutex held, by the thread that holds it; lets go of it.
    void Unlock() RELEASE() { mutex_.unlock(); }
    // Tells the analysis that the calling thread holds the mutex, where it
    // cannot see that for itself. Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. `Unlock` lets go of it for
// a while (to call out, or to do slow work) and `Lock` takes it again; the
// destructor lets go only when it is held.
class SCOPED_CAPABILITY MutexLock {
public:
    // Blocks until `mutex` is free, then holds it.
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Called while this lock holds the mutex; lets go of it.
    void Unlock() RELEASE() {
        held_ = false;
        mutex_.Unlock();
    }
    // Called after `Unlock`; blocks until the mutex is free and holds it again.
    void Lock() ACQUIRE() {
        mutex_.Lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waiting for a condition on state guarded by a Mutex. Every wait may also
// return without a notification (a spurious wakeup) and after another thread
// changed the state, so callers test their condition again in a loop:
//
//   while (!ready_) changed_.Wait(mutex_);
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Called with `mutex` held. Lets go of it and blocks until notified (or
    // woken spuriously), then blocks until it holds `mutex` again.
    void Wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }

    // As `Wait`, but also returns once `deadline` has passed. Answers false
    // when it returned because of the deadline.
    template <class Clock, class Duration>
    bool WaitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool notified = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }

    // Wakes one waiting thread, or all; with or without the mutex held.
    void NotifyOne() { changed_.notify_one(); }
    void NotifyAll() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};

} // namespace olvek
