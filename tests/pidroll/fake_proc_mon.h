// A process monitor for the tests, linked in place of the platform's: it answers from a store the
// test fills, counts its life, and can hold Enumerate calls in flight until the test lets them go.
#pragma once

#include "proc_table.h"

namespace FakeProcMon {

void SetSource(Pidroll::ProcTable *table);  // null: the monitor finds nothing
void HoldEnumerate(bool hold);               // while held, Enumerate waits
void WaitForHeldCalls(int calls);            // until that many Enumerate calls wait
int Created();
int Stopped();
int Deleted();

}  // namespace FakeProcMon
