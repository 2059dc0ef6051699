// Small types that every record of the daemon shares: the VM id and the action codes.
#pragma once

#include <stdint.h>

// A VM identifier in text form, NUL-terminated within its 48 bytes.
typedef char KvAm_VmId[48];

#define XELD_VM_ID_SIZE ((int)sizeof(KvAm_VmId))
#define XELD_LOCAL_VM_ID "0000-0000-0000"  // the machine the daemon runs on

// Action codes of scan configurations, scan results and the engine callbacks.
enum {
    XELD_ACTION_DENY_ACCESS = 0,
    XELD_ACTION_QUARANTINE = 2,
    XELD_ACTION_CLEAN = 3,
    XELD_ACTION_DELETE = 4,
    XELD_ACTION_PASS = 25,
    XELD_ACTION_NONE = 255,
};
