#pragma once
// The gate of one capture file: any number of reads may run together, while a buffer write to disk
// or a piece change runs alone. Reads wait while the gate is busy; the busy side waits until the
// running reads have left.
#include <condition_variable>
#include <mutex>

namespace valkyn {

class SplitLock {
public:
    SplitLock() = default;
    SplitLock(const SplitLock&) = delete;
    SplitLock& operator=(const SplitLock&) = delete;

    // Exclusive side: waits until no read runs and the gate is not busy, then marks it busy.
    void lock();
    void unlock();
    // Shared side: waits while the gate is busy, then counts one more running read.
    void enterRead();
    void leaveRead();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reads_ = 0;     // guarded by mutex_
    bool busy_ = false; // guarded by mutex_
};

// Holds the gate exclusively for a scope.
class SplitLockExclusive {
public:
    explicit SplitLockExclusive(SplitLock& gate) : gate_(gate) { gate_.lock(); }
    ~SplitLockExclusive() { gate_.unlock(); }
    SplitLockExclusive(const SplitLockExclusive&) = delete;
    SplitLockExclusive& operator=(const SplitLockExclusive&) = delete;

private:
    SplitLock& gate_;
};

// Holds the gate as a reader for a scope; left exactly once on every way out.
class SplitLockReader {
public:
    explicit SplitLockReader(SplitLock& gate) : gate_(gate) { gate_.enterRead(); }
    ~SplitLockReader() { gate_.leaveRead(); }
    SplitLockReader(const SplitLockReader&) = delete;
    SplitLockReader& operator=(const SplitLockReader&) = delete;

private:
    SplitLock& gate_;
};

} // namespace valkyn
