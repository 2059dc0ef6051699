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

class RecordCache {
public:
    ~RecordCache() {
        if (count_ == kBatch)
            Depot().Give(list_);
        else
            FreeAll(list_);
    }
    xeld_event *Take() {
        if (count_ == 0) {
            list_ = Depot().Take();
            if (!list_) return NULL;
            count_ = kBatch;
        }
        xeld_event *record = list_;
        list_ = NextFree(record);
        count_--;
        return record;
    }
    void Keep(xeld_event *record) {
        if (count_ == kBatch) {
            Depot().Give(list_);
            list_ = NULL;
            count_ = 0;
        }
        NextFree(record) = list_;
        list_ = record;
        count_++;
    }

private:
    xeld_event *list_ = NULL;
    int count_ = 0;
};

// The library is loaded with the program, so its thread-locals can take the fast TLS model.
RecordCache &ThreadRecords() {
    static thread_local RecordCache cache __attribute__((tls_model("initial-exec")));
    return cache;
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
    if (xeld_event *record = ThreadRecords().Take()) {
        ZeroRecord(record);
        return record;
    }
#endif
    return static_cast<xeld_event *>(calloc(1, sizeof(xeld_event)));
}

void xeld_event_record_free(xeld_event *record) {
#if XELD_EVENT_RECORDS_RECYCLED
    ThreadRecords().Keep(record);
#else
    free(record);
#endif
}
