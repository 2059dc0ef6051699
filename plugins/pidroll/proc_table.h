// Process record store: pid-bucketed lists of owned records, each list under its own recursive
// mutex. No operation holds two lists' mutexes; the table's bucket array is fixed after
// construction and needs no lock of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "proc_data.h"

namespace Pidroll {

// Called with a list's own record, valid only during the call; true asks for the next record.
using ProcDataCallback = bool (*)(const ProcData &record, void *context);

class ProcList {
public:
    static constexpr size_t kMaxRecords = 1000;     // an add that finds this many trims first
    static constexpr size_t kTrimmedRecords = 900;  // the most referenced records a trim keeps
    static constexpr uint32_t kMaxRefCount = 65536;

    // Expiries in seconds: since the last lookup, and since the process was reported gone.
    ProcList(int64_t ref_expiry, int64_t del_expiry);
    virtual ~ProcList();
    ProcList(const ProcList &) = delete;
    ProcList &operator=(const ProcList &) = delete;

    // Takes ownership of record; a record of the same pid is replaced.
    bool Add(ProcData *record);
    // Marks the pid's record gone, deletes it when it was marked longer than the deletion expiry
    // ago, and deletes every other record not looked up within the reference expiry.
    void Remove(int32_t pid);
    void RemoveAll();
    // Counts the lookup and hands out a copy.
    bool Find(int32_t pid, ProcData &out);
    // Calls back under the list's mutex. The callback may look records up in the same list (the
    // mutex is recursive) but must not add or remove records of it.
    void Enumerate(ProcDataCallback callback, void *context);

private:
    std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<ProcData>> records_;
    int64_t ref_expiry_;
    int64_t del_expiry_;
};

class ProcTable {
public:
    // A record lives in bucket pid modulo bucket_count; a list that cannot be allocated leaves its
    // bucket empty, and a table without buckets finds, adds and removes nothing.
    ProcTable(unsigned bucket_count, int64_t ref_expiry, int64_t del_expiry);
    virtual ~ProcTable();
    ProcTable(const ProcTable &) = delete;
    ProcTable &operator=(const ProcTable &) = delete;

    // False for a negative pid or an empty bucket; the record then stays the caller's.
    bool Add(ProcData *record);
    // Works on the bucket of the pid's absolute value.
    void Remove(int32_t pid);
    bool Find(int32_t pid, ProcData &out);
    // Every bucket in order; a callback's false ends only the bucket it was given.
    void Enumerate(ProcDataCallback callback, void *context);

private:
    ProcList *Bucket(uint32_t magnitude) const;

    std::vector<std::unique_ptr<ProcList>> buckets_;
};

}  // namespace Pidroll
