// A thread's records borrowed from one registry, so that a lookup of the scan cache reads one
// shared word per registry instead of taking its lock and two reference-count changes on lines
// that every scanning thread writes. Each borrowed record holds one reference, taken with the
// registry's get; all are put back when the registry's generation moves (every change moves it) or
// the thread ends. A reset of the registry (tests only) frees records whatever their holders, so
// borrowed records of an earlier reset are forgotten, not put back.
#pragma once

#include <stdint.h>

// Key: has operator==; Put gives a reference back; Resets reads the registry's count of resets.
template <typename Record, typename Key, void (*Put)(Record *), uint64_t (*Resets)()>
class Borrowed {
public:
    ~Borrowed() {
        if (Resets() == resets_) PutAll();
    }

    // Puts back what an older generation or reset lent; then the record of key, or NULL.
    Record *Find(uint64_t generation, uint64_t resets, const Key &key) {
        if (generation != generation_ || resets != resets_) {
            if (resets == resets_) PutAll();
            count_ = 0;
            generation_ = generation;
            resets_ = resets;
        }
        for (int i = 0; i < count_; i++)
            if (slots_[i].key == key) return slots_[i].record;
        return nullptr;
    }
    // Keeps record (with the reference the caller took) under key; the oldest goes back when full.
    void Keep(const Key &key, Record *record) {
        if (count_ == kSlots) {
            Put(slots_[next_].record);
            slots_[next_] = Slot{key, record};
            next_ = (next_ + 1) % kSlots;
            return;
        }
        slots_[count_++] = Slot{key, record};
    }

private:
    static const int kSlots = 8;
    struct Slot {
        Key key;
        Record *record;
    };
    void PutAll() {
        for (int i = 0; i < count_; i++) Put(slots_[i].record);
        count_ = 0;
    }

    Slot slots_[kSlots];
    int count_ = 0;
    int next_ = 0;
    uint64_t generation_ = 0;
    uint64_t resets_ = 0;
};
