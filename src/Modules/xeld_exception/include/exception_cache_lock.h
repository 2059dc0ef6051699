// Lock classes of the process exclusion module's in-flight sets: a mutex, a mutex with a condition
// variable, and a scope guard that logs a failed lock or unlock. Error results are 32-bit codes.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "xeld_lock.h"

enum : int32_t {
    EXCEPT_CACHE_LOCK_OK = 0,
    EXCEPT_CACHE_LOCK_FAILED = 3,
    EXCEPT_CACHE_UNLOCK_FAILED = 4,
    EXCEPT_CACHE_WAIT_INVALID = 5,  // Wait without a predicate or its data
};

class ExceptCacheLock {
public:
    virtual ~ExceptCacheLock() {}
    virtual int32_t GetLastErrorCode() const { return 0; }
    virtual int32_t Lock() = 0;
    virtual int32_t Unlock() = 0;
};

struct CondWaitCallbacks_t {
    bool (*predicate)(void *data);                          // wait while it holds
    void (*pre_wait)(void *data, pthread_mutex_t *mutex);  // before each wait, mutex held
    void (*post_wait)(void *data);                          // after each wait, mutex held
    void *predicate_data;
    void *pre_wait_data;
    void *post_wait_data;
};

class ExceptCacheCondVar {
public:
    virtual ~ExceptCacheCondVar() {}
    virtual int32_t Signal() = 0;
    virtual int32_t SignalAll() = 0;
    // Waits while the predicate holds; waited is set when it waited at least once.
    virtual int32_t Wait(bool &waited, CondWaitCallbacks_t &callbacks) = 0;
};

class ExceptCachePThreadLock : public ExceptCacheLock {
public:
    ExceptCachePThreadLock() {}
    ExceptCachePThreadLock(const ExceptCachePThreadLock &) = delete;
    ExceptCachePThreadLock &operator=(const ExceptCachePThreadLock &) = delete;

    // The error number of the last failed mutex call.
    int32_t GetLastErrorCode() const override { return last_error_.load(std::memory_order_relaxed); }
    int32_t Lock() override { return Check(pthread_mutex_lock(mutex_), EXCEPT_CACHE_LOCK_FAILED); }
    int32_t Unlock() override { return Check(pthread_mutex_unlock(mutex_), EXCEPT_CACHE_UNLOCK_FAILED); }

protected:
    int32_t Check(int rc, int32_t code) {
        if (rc == 0) return EXCEPT_CACHE_LOCK_OK;
        last_error_.store(rc, std::memory_order_relaxed);
        return code;
    }

    // Adaptive: every hold is a few instructions and many threads take it in turn, so a short
    // spin beats sleeping and waking at each handover.
    LockMutex adaptive_{LockMutex::Adaptive()};
    pthread_mutex_t *const mutex_ = adaptive_.Native();
    std::atomic<int32_t> last_error_{0};  // atomic: a failing call may not hold the mutex
};

class ExceptCachePThreadCondLock : public ExceptCacheCondVar, public ExceptCachePThreadLock {
public:
    ExceptCachePThreadCondLock() { pthread_cond_init(&cond_, nullptr); }
    ~ExceptCachePThreadCondLock() override { pthread_cond_destroy(&cond_); }

    int32_t Signal() override;  // ends and wakes every wait, as SignalAll
    int32_t SignalAll() override;
    int32_t Wait(bool &waited, CondWaitCallbacks_t &callbacks) override {
        return WaitThen(waited, callbacks, nullptr, nullptr);
    }
    // Wait, then run then(then_data) before the mutex is released: what is decided on the
    // predicate's last answer happens under the same hold. then may throw; the mutex is released.
    int32_t WaitThen(bool &waited, CondWaitCallbacks_t &callbacks, void (*then)(void *), void *then_data);

    // With the mutex held: ends the waits of every thread waiting now. True when one waits, and
    // the caller then wakes them all (WakeAll) after its unlock; with none waiting there is no call.
    bool EndWaitsLocked() {
        generation_++;
        return waiters_ != 0;
    }
    void WakeAll() { pthread_cond_broadcast(&cond_); }

private:
    // One wait, mutex held on entry and on return: sleeps until a new generation.
    void WaitForSignal();

    pthread_cond_t cond_;
    // Both under the mutex. A signal with nobody waiting costs no call; a waiter sleeps until the
    // generation moves on.
    int waiters_ = 0;
    uint32_t generation_ = 0;
};

// Holds an ExceptCacheLock for the life of a block.
class ExceptCacheScopeLock {
public:
    explicit ExceptCacheScopeLock(ExceptCacheLock &lock);
    ~ExceptCacheScopeLock();
    ExceptCacheScopeLock(const ExceptCacheScopeLock &) = delete;
    ExceptCacheScopeLock &operator=(const ExceptCacheScopeLock &) = delete;

private:
    ExceptCacheLock &lock_;
};
