// The platform process monitor that the Lua functions talk to. On this platform it collects
// nothing: its operations are empty and its queries find no records.
#pragma once

#include <stdint.h>

#include "proc_data.h"
#include "proc_table.h"

namespace Pidroll {

class ProcMon {
public:
    ProcMon();
    virtual ~ProcMon();
    ProcMon(const ProcMon &) = delete;
    ProcMon &operator=(const ProcMon &) = delete;

    void Start();
    void Stop();
    bool Find(int32_t pid, ProcData &out);
    // Calls back once per record found, in the monitor's locking, until the callback answers false.
    bool FindList(const int *pids, unsigned count, ProcDataCallback callback, void *context);
    void Enumerate(ProcDataCallback callback, void *context);

protected:
    uint64_t state_;  // the platform's monitor handle; this platform has none
};

}  // namespace Pidroll
