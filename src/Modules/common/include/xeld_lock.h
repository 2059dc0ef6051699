// Mutex wrapper and its scoped guard, shared by the library, the daemon and the modules.
// LockMutex is not recursive: a thread that holds it must not take it again.
#pragma once

#ifdef __cplusplus
#include <pthread.h>

class LockMutex {
public:
    LockMutex() { pthread_mutex_init(&mutex_, nullptr); }
    // A mutex that spins a little before it sleeps: for very short sections that many threads take
    // in turn, where a waiter would otherwise sleep and wake for every handover.
    struct Adaptive {};
    explicit LockMutex(Adaptive) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    virtual ~LockMutex() { pthread_mutex_destroy(&mutex_); }
    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;

    void Lock() { pthread_mutex_lock(&mutex_); }
    void Unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t *Native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// Holds the lock for the life of a block; a NULL lock is allowed and does nothing.
class ScopeLock {
public:
    explicit ScopeLock(LockMutex *lock) : lock_(lock) {
        if (lock_) lock_->Lock();
    }
    ~ScopeLock() {
        if (lock_) lock_->Unlock();
    }
    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

private:
    LockMutex *lock_;
};
#endif
