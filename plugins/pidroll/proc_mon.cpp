// The process monitor of this platform: there is no process source to collect from, so nothing
// fills a store and every query answers that nothing was found.
#include "proc_mon.h"

namespace Pidroll {

ProcMon::ProcMon() : state_(0) {}

ProcMon::~ProcMon() {}

void ProcMon::Start() {}

void ProcMon::Stop() {}

bool ProcMon::Find(int32_t, ProcData &) { return false; }

bool ProcMon::FindList(const int *, unsigned, ProcDataCallback, void *) { return false; }

void ProcMon::Enumerate(ProcDataCallback, void *) {}

}  // namespace Pidroll
