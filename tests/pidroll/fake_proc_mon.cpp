// A process monitor for the tests, in place of the platform's (the same class, other bodies).
#include "fake_proc_mon.h"

#include <mutex>

#include "proc_mon.h"
#include "xeld_test_util.h"

namespace {

// Guards g_source and the three counters, which tests read while other threads may create, stop or
// delete monitors. The enumerate gate is used outside it, so a held call blocks neither the
// counters nor SetSource.
std::mutex g_lock;
Pidroll::ProcTable *g_source = nullptr;
xeld_test::HoldGate g_enumerate;
int g_created = 0;
int g_stopped = 0;
int g_deleted = 0;

// Copies the pointer out and drops the lock before the store is used, so the table must outlive
// the calls that still work on it.
Pidroll::ProcTable *Source() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_source;
}

}  // namespace

namespace FakeProcMon {

void SetSource(Pidroll::ProcTable *table) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_source = table;
}

void HoldEnumerate(bool hold) {
    if (hold)
        g_enumerate.Hold();
    else
        g_enumerate.Release();
}

void WaitForHeldCalls(int calls) { g_enumerate.WaitHeld(calls); }

int Created() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_created;
}

int Stopped() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_stopped;
}

int Deleted() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_deleted;
}

}  // namespace FakeProcMon

namespace Pidroll {

ProcMon::ProcMon() : state_(0) {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_created;
}

ProcMon::~ProcMon() {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_deleted;
}

void ProcMon::Start() {}

void ProcMon::Stop() {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_stopped;
}

bool ProcMon::Find(int32_t pid, ProcData &out) {
    ProcTable *source = Source();
    return source != nullptr && source->Find(pid, out);
}

// A pid listed twice is reported twice, and an absent one is skipped. The result stays true when
// the callback ends the loop early, since a record was found before it was asked.
bool ProcMon::FindList(const int *pids, unsigned count, ProcDataCallback callback, void *context) {
    ProcTable *source = Source();
    bool found = false;
    for (unsigned i = 0; source != nullptr && i < count; ++i) {
        ProcData record;
        if (!source->Find(pids[i], record)) continue;
        found = true;
        if (!callback(record, context)) break;
    }
    return found;
}

void ProcMon::Enumerate(ProcDataCallback callback, void *context) {
    // Waits before reading the source, so a held call answers from the table set when it is let
    // go.
    g_enumerate.Pass();
    if (ProcTable *source = Source()) source->Enumerate(callback, context);
}

}  // namespace Pidroll
