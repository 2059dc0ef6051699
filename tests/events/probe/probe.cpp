// Test probe: one mutex and one condition guard the notes and the gates. The state is never
// destroyed: pool threads released from a gate may still be leaving the wait while the test
// process runs its exit handlers, and a condition destroyed under a waiter hangs or crashes.
#include "probe.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

struct ProbeState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ProbeNote> notes;
    std::set<std::string> open_gates;
};

ProbeState &State() {
    static ProbeState *state = new ProbeState;
    return *state;
}

size_t CountLocked(uint32_t module, const char *what) {
    size_t n = 0;
    for (const ProbeNote &note : State().notes)
        if (note.module == module && note.what == what) n++;
    return n;
}

}  // namespace

void probe_note(uint32_t module, const char *what, long value) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().notes.push_back({module, what, value, (unsigned long)pthread_self()});
    State().changed.notify_all();
}

std::vector<ProbeNote> probe_notes() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().notes;
}

size_t probe_count(uint32_t module, const char *what) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return CountLocked(module, what);
}

bool probe_wait(uint32_t module, const char *what, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(State().mutex);
    return State().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return CountLocked(module, what) >= count; });
}

long probe_index(uint32_t module, const char *what, size_t n) {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (size_t i = 0; i < State().notes.size(); i++)
        if (State().notes[i].module == module && State().notes[i].what == what && n-- == 0) return (long)i;
    return -1;
}

void probe_clear() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().notes.clear();
    State().open_gates.clear();
}

void probe_gate_wait(const char *name) {
    std::unique_lock<std::mutex> lock(State().mutex);
    State().changed.wait(lock, [&] { return State().open_gates.count(name) > 0; });
}

void probe_gate_open(const char *name) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().open_gates.insert(name);
    State().changed.notify_all();
}

bool probe_gate_take(const char *name) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().open_gates.erase(name) > 0;
}
