// Test probe shared by the fake modules and the tests: a log of what the modules did (in the
// order it happened, across threads) and named gates a module's receive_event can wait at.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ProbeNote {
    uint32_t module;
    std::string what;
    long value;
    unsigned long thread;
};

void probe_note(uint32_t module, const char *what, long value);
std::vector<ProbeNote> probe_notes();
size_t probe_count(uint32_t module, const char *what);
// Waits until the module has noted `what` at least count times; false after timeout_ms.
bool probe_wait(uint32_t module, const char *what, size_t count, int timeout_ms = 30000);
// Position of the n-th (0-based) such note in probe_notes(), or -1.
long probe_index(uint32_t module, const char *what, size_t n = 0);
void probe_clear();

void probe_gate_wait(const char *name);
void probe_gate_open(const char *name);
// Closes the gate again; true when it was open (a request the test makes once, as a throw).
bool probe_gate_take(const char *name);
