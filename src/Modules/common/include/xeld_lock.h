// Mutex and reader-writer lock wrappers and their scoped guards, shared by the library, the daemon
// and the modules. None is recursive: a thread that holds one must not take it again.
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

// Many readers or one writer. A waiting writer goes before readers that come after it, so a
// steady stream of readers cannot keep a writer out.
class LockRW {
public:
    LockRW() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~LockRW() { pthread_rwlock_destroy(&lock_); }
    LockRW(const LockRW &) = delete;
    LockRW &operator=(const LockRW &) = delete;

    void ReadLock() { pthread_rwlock_rdlock(&lock_); }
    void WriteLock() { pthread_rwlock_wrlock(&lock_); }
    void Unlock() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// Holds a LockRW for the life of a block, shared (kRead) or alone (kWrite).
class ScopeRWLock {
public:
    enum Mode { kRead, kWrite };
    ScopeRWLock(LockRW *lock, Mode mode) : lock_(lock) {
        mode == kWrite ? lock_->WriteLock() : lock_->ReadLock();
    }
    ~ScopeRWLock() { lock_->Unlock(); }
    ScopeRWLock(const ScopeRWLock &) = delete;
    ScopeRWLock &operator=(const ScopeRWLock &) = delete;

private:
    LockRW *lock_;
};
#endif
