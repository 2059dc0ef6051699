// Mutex and reader-writer lock wrappers and their scoped guards, shared by the library, the daemon
// and the modules. None is recursive: a thread that holds one must not take it again.
#pragma once

#ifdef __cplusplus
#include <pthread.h>
#include <sched.h>

#include <atomic>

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

// Many readers or one writer, for a lock that many threads read at once: a reader marks a slot of
// its own (16 slots on lines of their own, taken in turn by threads) instead of one counter that
// every reader writes, so readers on different processors do not pass a line between them. A
// writer raises its flag, which turns new readers away, and waits for the slots to empty: taking
// it costs a read of every slot. Writers go before readers that come after them.
class LockReadMostly {
public:
    LockReadMostly() = default;
    LockReadMostly(const LockReadMostly &) = delete;
    LockReadMostly &operator=(const LockReadMostly &) = delete;

    // Returns the slot that ReadUnlock is given back.
    unsigned ReadLock() {
        const unsigned slot = ThreadSlot();
        std::atomic<int> &readers = slots_[slot].readers;
        for (;;) {
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst)) return slot;
            readers.fetch_sub(1, std::memory_order_seq_cst);
            writer_.Lock();  // sleeps until the writer is done
            writer_.Unlock();
        }
    }
    void ReadUnlock(unsigned slot) { slots_[slot].readers.fetch_sub(1, std::memory_order_release); }
    void WriteLock() {
        writer_.Lock();
        writing_.store(true, std::memory_order_seq_cst);
        for (Slot &slot : slots_)
            while (slot.readers.load(std::memory_order_seq_cst) != 0) sched_yield();
    }
    void WriteUnlock() {
        writing_.store(false, std::memory_order_release);
        writer_.Unlock();
    }

private:
    static const unsigned kSlots = 16;
    static unsigned ThreadSlot() {
        static std::atomic<unsigned> next{0};
        static thread_local unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }
    struct alignas(64) Slot {
        std::atomic<int> readers{0};
    };
    Slot slots_[kSlots];
    alignas(64) std::atomic<bool> writing_{false};
    LockMutex writer_;  // held by the writer for its whole turn
};

// Holds a LockReadMostly for the life of a block, shared (kRead) or alone (kWrite).
class ScopeReadMostly {
public:
    enum Mode { kRead, kWrite };
    ScopeReadMostly(LockReadMostly *lock, Mode mode) : lock_(lock), mode_(mode) {
        if (mode == kWrite)
            lock_->WriteLock();
        else
            slot_ = lock_->ReadLock();
    }
    ~ScopeReadMostly() {
        if (mode_ == kWrite)
            lock_->WriteUnlock();
        else
            lock_->ReadUnlock(slot_);
    }
    ScopeReadMostly(const ScopeReadMostly &) = delete;
    ScopeReadMostly &operator=(const ScopeReadMostly &) = delete;

private:
    LockReadMostly *lock_;
    Mode mode_;
    unsigned slot_ = 0;
};
#endif
