// Test probe: one mutex and one condition guard the notes and the gates.
#include "probe.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<ProbeNote> g_notes;
std::set<std::string> g_open_gates;

size_t CountLocked(uint32_t module, const char *what) {
    size_t n = 0;
    for (const ProbeNote &note : g_notes)
        if (note.module == module && note.what == what) n++;
    return n;
}

}  // namespace

void probe_note(uint32_t module, const char *what, long value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notes.push_back({module, what, value, (unsigned long)pthread_self()});
    g_changed.notify_all();
}

std::vector<ProbeNote> probe_notes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_notes;
}

size_t probe_count(uint32_t module, const char *what) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return CountLocked(module, what);
}

bool probe_wait(uint32_t module, const char *what, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return CountLocked(module, what) >= count; });
}

long probe_index(uint32_t module, const char *what, size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_notes.size(); i++)
        if (g_notes[i].module == module && g_notes[i].what == what && n-- == 0) return (long)i;
    return -1;
}

void probe_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notes.clear();
    g_open_gates.clear();
}

void probe_gate_wait(const char *name) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [&] { return g_open_gates.count(name) > 0; });
}

void probe_gate_open(const char *name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open_gates.insert(name);
    g_changed.notify_all();
}
