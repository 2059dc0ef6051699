// Event records, recycled: most events are made and freed at the rate they are sent, and calloc
// takes the allocator's slow path every time. Each thread keeps a batch of free records; a thread
// whose batch is full hands it to a shared depot, where a thread whose batch is empty takes one,
// so records of events that die on a pool thread come back to the threads that send them, one
// lock per batch. Free records are linked through their first word.
#include "xeld_event_records.h"

#include <emmintrin.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "xeld_thread_end.h"

#if defined(__SANITIZE_ADDRESS__)
#define XELD_EVENT_RECORDS_RECYCLED 0  // every record really freed, so that a late use is reported
#else
#define XELD_EVENT_RECORDS_RECYCLED 1
#endif

#if XELD_EVENT_RECORDS_RECYCLED
namespace {

const int kBatch = 32;

struct FreeLink {
    xeld_event *next;
};

xeld_event *&NextFree(xeld_event *record) { return reinterpret_cast<FreeLink *>(record)->next; }

void FreeAll(xeld_event *list) {
    while (list) {
        xeld_event *next = NextFree(list);
        free(list);
        list = next;
    }
}

// Never destroyed: pool threads still release events while the process exits.
class RecordDepot {
public:
    // A full batch, or NULL.
    xeld_event *Take() {
        pthread_mutex_lock(&mutex_);
        xeld_event *batch = count_ > 0 ? batches_[--count_] : NULL;
        pthread_mutex_unlock(&mutex_);
        return batch;
    }
    // Keeps a full batch, or frees it when the depot is full.
    void Give(xeld_event *batch) {
        pthread_mutex_lock(&mutex_);
        const bool kept = count_ < kBatches;
        if (kept) batches_[count_++] = batch;
        pthread_mutex_unlock(&mutex_);
        if (!kept) FreeAll(batch);
    }

private:
    static const int kBatches = 64;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    xeld_event *batches_[kBatches];
    int count_ = 0;
};

RecordDepot &Depot() {
    static RecordDepot *depot = new RecordDepot();
    return *depot;
}

// A thread's free records. Constant-initialised and never destroyed, so that the thread's exit
// handlers and late thread-locals find it intact (see xeld_thread_end.h); its count also tells its
// state: a count above kBatch sends both Take and Keep down their slow paths.
struct RecordCache {
    xeld_event *list;
    int count;
};

const int kUnarmed = kBatch + 1;  // no record kept yet: the end of the thread is not arranged
const int kEnded = kBatch + 2;    // the thread's end has run: records go straight to calloc and free

thread_local RecordCache t_records __attribute__((tls_model("initial-exec"))) = {NULL, kUnarmed};

void EndThreadRecords(void *state) {
    RecordCache *cache = static_cast<RecordCache *>(state);
    if (cache->count == kBatch)
        Depot().Give(cache->list);
    else
        FreeAll(cache->list);
    cache->list = NULL;
    cache->count = kEnded;
}

// From kUnarmed to an empty cache, or to kEnded when the end cannot be arranged.
void Arm(RecordCache &cache) {
    static ThreadEnd end(EndThreadRecords);
    cache.count = end.Arm(&cache) ? 0 : kEnded;
}

__attribute__((noinline)) xeld_event *TakeSlow() {
    RecordCache &cache = t_records;
    if (cache.count == kUnarmed) Arm(cache);
    if (cache.count == kEnded) return NULL;
    cache.list = Depot().Take();
    if (!cache.list) return NULL;
    cache.count = kBatch;
    xeld_event *record = cache.list;
    cache.list = NextFree(record);
    cache.count--;
    return record;
}

__attribute__((noinline)) void KeepSlow(xeld_event *record) {
    RecordCache &cache = t_records;
    if (cache.count == kUnarmed) Arm(cache);
    if (cache.count == kEnded) {
        free(record);
        return;
    }
    if (cache.count == kBatch) {
        Depot().Give(cache.list);
        cache.list = NULL;
        cache.count = 0;
    }
    NextFree(record) = cache.list;
    cache.list = record;
    cache.count++;
}

xeld_event *Take() {
    RecordCache &cache = t_records;
    xeld_event *record = cache.list;
    if (__builtin_expect(!record, 0)) return TakeSlow();
    cache.list = NextFree(record);
    cache.count--;
    return record;
}

void Keep(xeld_event *record) {
    RecordCache &cache = t_records;
    if (__builtin_expect(cache.count >= kBatch, 0)) {
        KeepSlow(record);
        return;
    }
    NextFree(record) = cache.list;
    cache.list = record;
    cache.count++;
}

// With 16-byte stores: the compiler would otherwise clear the record with a string instruction,
// whose start-up costs more than the whole record.
void ZeroRecord(xeld_event *record) {
    static_assert(sizeof(xeld_event) % 8 == 0, "the record is whole words");
    char *bytes = reinterpret_cast<char *>(record);
    const __m128i zero = _mm_setzero_si128();
    size_t at = 0;
#pragma GCC unroll 16
    for (; at + 16 <= sizeof(xeld_event); at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + at), zero);
    if (at < sizeof(xeld_event)) _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + at), zero);
}

}  // namespace
#endif

xeld_event *xeld_event_record_new() {
#if XELD_EVENT_RECORDS_RECYCLED
    if (xeld_event *record = Take()) {
        ZeroRecord(record);
        return record;
    }
#endif
    return static_cast<xeld_event *>(calloc(1, sizeof(xeld_event)));
}

void xeld_event_record_free(xeld_event *record) {
#if XELD_EVENT_RECORDS_RECYCLED
    Keep(record);
#else
    free(record);
#endif
}
