// Agent object model: the status answers "AmStatus" (request code 7) and "KvvaStatus" (request
// code 10), and the scan request "Request". The bridge fills the answers by direct stores, each
// marked present, so that only what it filled is written.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

#define CAmScanStatus_ATTRIBUTES(X) X(INT32, moduleStatus, 0)

// The agent core's scanStatus, scanType and flag come first.
class CAmScanStatus : public KvaCore::CScanStatus {
public:
    CAmScanStatus();
    ~CAmScanStatus() override;
    XELD_OM_ELEMENT("AmScanStatus")
    XELD_OM_ATTRIBUTES(CAmScanStatus_ATTRIBUTES)
};

#define CAmStatus_ATTRIBUTES(X)        \
    X(INT32, imScanStatus, 0)          \
    X(INT32, imScanType, 0)            \
    X(INT32, rcScanStatus, 0)          \
    X(BOOL, sapAdapterOutOfDate, false) \
    X(INT32, driverOfflineReason, 0)   \
    X(BOOL, driverFallback, false)

// One guest's scan status; the bridge leaves moduleStatus unwritten.
class CAmStatus : public CAmScanStatus {
public:
    CAmStatus();
    ~CAmStatus() override;
    XELD_OM_ELEMENT("AmStatus")
    XELD_OM_ATTRIBUTES(CAmStatus_ATTRIBUTES)
};

#define CKvvaStatus_ATTRIBUTES(X) X(BOOL, kvamModulesReady, false)

class CKvvaStatus : public KvaCore::XMLObject {
public:
    CKvvaStatus();
    ~CKvvaStatus() override;
    XELD_OM_ELEMENT("KvvaStatus")
    XELD_OM_ATTRIBUTES(CKvvaStatus_ATTRIBUTES)
};

#define CAmSpecifiedScanDirectoryList_ATTRIBUTES(X) \
    X(STRING, pathlist, "")                         \
    X(BOOL_NODEF, is_shell_scan, false)             \
    X(BOOL, include_system_scan, false)

// The paths of a scan request. is_shell_scan registers no default; it starts false so that an
// object that never read a document holds a defined value.
class CAmSpecifiedScanDirectoryList : public KvaCore::XMLObject {
public:
    CAmSpecifiedScanDirectoryList();
    ~CAmSpecifiedScanDirectoryList() override;
    XELD_OM_ELEMENT("Targets")
    XELD_OM_ATTRIBUTES(CAmSpecifiedScanDirectoryList_ATTRIBUTES)
};

#define CAmSpecifiedScanProcessList_ATTRIBUTES(X) X(BOOL, scanAll, false)

class CAmSpecifiedScanProcessList : public KvaCore::XMLObject {
public:
    CAmSpecifiedScanProcessList();
    ~CAmSpecifiedScanProcessList() override;
    XELD_OM_ELEMENT("ProcessMemoryScan")
    XELD_OM_ATTRIBUTES(CAmSpecifiedScanProcessList_ATTRIBUTES)
};

#define CAmRequest_ATTRIBUTES(X) X(STRING, cmd, "")

// A scan request of the agent's vocabulary; nothing in the daemon builds one.
class CAmRequest : public KvaCore::XMLObject {
public:
    CAmRequest();
    ~CAmRequest() override;
    XELD_OM_ELEMENT("Request")

    CAmSpecifiedScanDirectoryList targets;
    CAmSpecifiedScanProcessList processMemoryScan;
    XELD_OM_ATTRIBUTES(CAmRequest_ATTRIBUTES)
};

}  // namespace KvaPluginAm
