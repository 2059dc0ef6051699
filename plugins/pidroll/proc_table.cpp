// Process record store: lists kept sorted by reference count on add, trimmed at their bound and
// purged of expired records on every remove.
#include "proc_table.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "pidroll_trace.h"

namespace Pidroll {

namespace {

// Stores process records by pid: ProcTable picks a bucket by remainder and hands the call to that
// bucket's ProcList, which works under its own mutex. Lookups raise a record's count and refresh
// its time; the count later decides what a trim keeps, the time what a removal purges. Expiry is
// checked only in Remove, so a record past its time can still be found before that.
const size_t kFindTraceText = 1024;
const size_t kEnumerateTraceText = 256;  // the record's text in an enumeration trace: 255 characters

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

ProcList::ProcList(int64_t ref_expiry, int64_t del_expiry) : ref_expiry_(ref_expiry), del_expiry_(del_expiry) {}

ProcList::~ProcList() { RemoveAll(); }

bool ProcList::Add(ProcData *record) {
    // Owned from the first statement, so the record is freed even if a later step throws. It must
    // not be null: the pid comparison dereferences it.
    std::unique_ptr<ProcData> owned(record);
    Lock lock(mutex_);
    auto same = std::find_if(records_.begin(), records_.end(),
                             [&](const std::unique_ptr<ProcData> &r) { return r->pid == owned->pid; });
    if (same != records_.end()) records_.erase(same);
    std::stable_sort(records_.begin(), records_.end(),
                     [](const std::unique_ptr<ProcData> &a, const std::unique_ptr<ProcData> &b) {
                         return ProcDataCompr(*a, *b);
                     });
    // The new record is not in the list yet, so its low count cannot get it trimmed. With 1000
    // records, sorted highest count first, entries 900 to 999 go and the push leaves 901.
    if (records_.size() >= kMaxRecords) records_.erase(records_.begin() + kTrimmedRecords, records_.end());
    records_.push_back(std::move(owned));
    return true;
}

void ProcList::Remove(int32_t pid) {
    Lock lock(mutex_);
    const int64_t now = time(nullptr);
    for (auto it = records_.begin(); it != records_.end();) {
        ProcData &r = **it;
        bool expired;
        if (r.pid != pid) {
            // An age equal to the expiry stays: with 600 seconds, a record last looked up at 1000
            // survives at 1600 and goes at 1601. Records already marked gone fall under this rule
            // too when another pid is removed.
            expired = now - r.ref_time > ref_expiry_;
        } else if (r.del_time == 0) {
            // The first report only marks the record, so Find still returns it; a later Remove of
            // the same pid deletes it once the deletion expiry has passed.
            r.del_time = now;
            expired = false;
        } else {
            expired = now - r.del_time > del_expiry_;
        }
        it = expired ? records_.erase(it) : it + 1;
    }
}

void ProcList::RemoveAll() {
    Lock lock(mutex_);
    records_.clear();
}

bool ProcList::Find(int32_t pid, ProcData &out) {
    const ProcData *found = nullptr;
    {
        Lock lock(mutex_);
        const int64_t now = time(nullptr);
        for (const auto &r : records_) {
            if (r->pid != pid) continue;
            r->ref_time = now;
            // Updated before the copy, so out carries this lookup. At the cap the count stays put:
            // 65535 becomes 65536 and goes no further.
            if (r->ref_count < kMaxRefCount) ++r->ref_count;
            out = *r;
            found = r.get();
            break;
        }
    }
    if (TraceOn()) {
        // Unlocked, the list's record may already be gone: the text comes from the copy.
        char text[kFindTraceText];
        if (found)
            out.GetDebugLog(text, sizeof text);
        else
            snprintf(text, sizeof text, "pid = %d", pid);
        PIDROLL_TRACE("===: p = %p (%s)", static_cast<const void *>(found), text);
    }
    return found != nullptr;
}

void ProcList::Enumerate(ProcDataCallback callback, void *context) {
    Lock lock(mutex_);
    for (const auto &r : records_) {
        bool keep_loop = callback ? callback(*r, context) : true;
        if (TraceOn()) {
            char text[kEnumerateTraceText];
            r->GetDebugLog(text, sizeof text);
            PIDROLL_TRACE("***: p = %p (%s), keep_loop = %d", static_cast<const void *>(r.get()), text,
                          keep_loop ? 1 : 0);
        }
        if (!keep_loop) break;
    }
}

ProcTable::ProcTable(unsigned bucket_count, int64_t ref_expiry, int64_t del_expiry) : buckets_(bucket_count) {
    for (auto &bucket : buckets_) bucket.reset(new (std::nothrow) ProcList(ref_expiry, del_expiry));
}

ProcTable::~ProcTable() {}

ProcList *ProcTable::Bucket(uint32_t magnitude) const {
    if (buckets_.empty()) return nullptr;
    // Pid 1234 with 100 buckets lands in bucket 34.
    return buckets_[magnitude % buckets_.size()].get();
}

bool ProcTable::Add(ProcData *record) {
    if (record->pid < 0) return false;
    ProcList *list = Bucket(static_cast<uint32_t>(record->pid));
    return list != nullptr && list->Add(record);
}

void ProcTable::Remove(int32_t pid) {
    // Negated in unsigned arithmetic: INT32_MIN has no 32-bit negative.
    uint32_t magnitude = pid < 0 ? 0u - static_cast<uint32_t>(pid) : static_cast<uint32_t>(pid);
    // A negative pid matches no stored record, since Add refuses those, so nothing is marked:
    // -1234 with 100 buckets only purges bucket 34 by the reference expiry.
    if (ProcList *list = Bucket(magnitude)) list->Remove(pid);
}

bool ProcTable::Find(int32_t pid, ProcData &out) {
    if (pid < 0) return false;
    ProcList *list = Bucket(static_cast<uint32_t>(pid));
    return list != nullptr && list->Find(pid, out);
}

void ProcTable::Enumerate(ProcDataCallback callback, void *context) {
    // Each list is locked only during its own walk, so the records seen across buckets are no
    // single snapshot.
    for (const auto &bucket : buckets_)
        if (bucket) bucket->Enumerate(callback, context);
}

}  // namespace Pidroll
