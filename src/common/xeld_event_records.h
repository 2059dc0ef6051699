// Memory of event records, inside the library only: xeld_event_alloc takes records here and the
// last xeld_event_release gives them back.
#pragma once

#include "xeld_event.h"

// A zeroed record, or NULL when memory runs out.
__attribute__((visibility("hidden"))) xeld_event *xeld_event_record_new();
__attribute__((visibility("hidden"))) void xeld_event_record_free(xeld_event *record);
