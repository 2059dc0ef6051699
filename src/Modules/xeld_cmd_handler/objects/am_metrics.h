// Agent object model: the anti-malware scan metrics "AM" under the metrics root: how real-time
// scanning is configured, the pattern versions in use and the signature engine's state.
// "scanConfiguration" constructs "patternVersion" first but registers "realtimeScan" first.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

// Both flags start as false, so a reported false still has to be marked present to differ from a
// flag nobody filled in.
#define CBMConfigurationMetrics_ATTRIBUTES(X) \
    X(BOOL, pellamEnabled, false)             \
    X(BOOL, pellamReportEnabled, false)

class CBMConfigurationMetrics : public KvaCore::XMLObject {
public:
    CBMConfigurationMetrics();
    ~CBMConfigurationMetrics() override;
    XELD_OM_ELEMENT("behaviorMonitor")
    XELD_OM_ATTRIBUTES(CBMConfigurationMetrics_ATTRIBUTES)
};

#define CMLConfigurationMetrics_ATTRIBUTES(X) X(BOOL, quillonFileScanEnabled, false)

class CMLConfigurationMetrics : public KvaCore::XMLObject {
public:
    CMLConfigurationMetrics();
    ~CMLConfigurationMetrics() override;
    XELD_OM_ELEMENT("machineLearning")
    XELD_OM_ATTRIBUTES(CMLConfigurationMetrics_ATTRIBUTES)
};

#define CRTScanConfigurationMetrics_ATTRIBUTES(X) \
    X(BOOL, scanEnabled, false)                   \
    X(STRING, scanSchedule, "")

// Has both embedded children and attributes of its own, which is why its constructor is written
// out in the source file.
class CRTScanConfigurationMetrics : public KvaCore::XMLObject {
public:
    CRTScanConfigurationMetrics();
    ~CRTScanConfigurationMetrics() override;
    XELD_OM_ELEMENT("realtimeScan")

    CBMConfigurationMetrics behaviorMonitor;
    // Embedded by value: the parent registers this member's address, so the child must never be
    // deleted or handed to another owner.
    CMLConfigurationMetrics machineLearning;
    XELD_OM_ATTRIBUTES(CRTScanConfigurationMetrics_ATTRIBUTES)

    void SetScanSchedule(const char *text) { SetUtf8Text(*this, scanSchedule, text); }
};

#define CPatternVersionMetrics_ATTRIBUTES(X) \
    X(STRING, rabqVer, "")                   \
    X(STRING, sevqVer, "")                   \
    X(STRING, nulqVer, "")                   \
    X(STRING, lodqLocalVer, "")

// Only rabqVer and lodqLocalVer have setters. sevqVer and nulqVer are filled by a direct store
// followed by SetAttributeNull(&member, false).
class CPatternVersionMetrics : public KvaCore::XMLObject {
public:
    CPatternVersionMetrics();
    ~CPatternVersionMetrics() override;
    XELD_OM_ELEMENT("patternVersion")
    XELD_OM_ATTRIBUTES(CPatternVersionMetrics_ATTRIBUTES)

    void SetRabqVer(const char *text) { SetUtf8Text(*this, rabqVer, text); }
    void SetLodqLocalVer(const char *text) { SetUtf8Text(*this, lodqLocalVer, text); }
};

// Members in construction order; the constructor registers them in document order.
class CScanConfigurationMetrics : public KvaCore::XMLObject {
public:
    CScanConfigurationMetrics();
    ~CScanConfigurationMetrics() override;
    XELD_OM_ELEMENT("scanConfiguration")

    CPatternVersionMetrics patternVersion;
    // The order of these two members fixes only construction and destruction. The order in the
    // document comes from the AddChild calls, so moving the members does not change it.
    CRTScanConfigurationMetrics realtimeScan;
};

// The three states are INT32 and not BOOL, so they can carry more than two values. psmetric is the
// one text here without a setter.
#define CSkarvEngineMetrics_ATTRIBUTES(X) \
    X(INT32, scanFlag, 0)                 \
    X(INT32, disableReason, 0)            \
    X(INT32, telemetryEnable, 0)          \
    X(STRING, metrics, "")                \
    X(STRING, telemetry, "")              \
    X(STRING, psmetric, "")

// The signature engine; SetMetrics takes its metrics text, unlike the counters' SetMetrics.
class CSkarvEngineMetrics : public KvaCore::XMLObject {
public:
    CSkarvEngineMetrics();
    ~CSkarvEngineMetrics() override;
    XELD_OM_ELEMENT("skarvEngine")
    XELD_OM_ATTRIBUTES(CSkarvEngineMetrics_ATTRIBUTES)

    void SetMetrics(const char *text) { SetUtf8Text(*this, metrics, text); }
    void SetTelemetry(const char *text) { SetUtf8Text(*this, telemetry, text); }
};

// Adds only a level of nesting: "skarv" encloses "skarvEngine" and has no attributes itself.
class CCommonSkarvMetrics : public KvaCore::XMLObject {
public:
    CCommonSkarvMetrics();
    ~CCommonSkarvMetrics() override;
    XELD_OM_ELEMENT("skarv")

    CSkarvEngineMetrics skarvEngine;
};

// Owns the whole tree by value, so creating this one object creates every level, for example AM,
// scanConfiguration, realtimeScan, behaviorMonitor. A caller fills the nested members in place and
// allocates nothing for them.
class CAmMetricsEvent : public KvaCore::XMLObject {
public:
    CAmMetricsEvent();
    ~CAmMetricsEvent() override;
    XELD_OM_ELEMENT("AM")

    CScanConfigurationMetrics scanConfiguration;
    CCommonSkarvMetrics skarv;
};

// Both are INT64 totals, the time in microseconds; a mean per file has to be worked out by the
// reader, as 1500000 over 3000 files gives 500.
#define CScanCommonMetrics_ATTRIBUTES(X) \
    X(INT64, totalFileScanCount, 0)      \
    X(INT64, totalFileScanTimeInUs, 0)

// A file-scan count and time under a run-time name; nothing in the report embeds one.
class CScanCommonMetrics : public KvaCore::XMLObject {
public:
    CScanCommonMetrics();
    ~CScanCommonMetrics() override;
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CScanCommonMetrics_ATTRIBUTES)

    void SetMetrics(long long count, long long timeInUs) {
        // Replaces both values and does not add to them: calls with (3, 900) and then (2, 400)
        // leave 2 and 400. Callers therefore pass running totals, and the two values should come
        // from the same moment.
        SetValue(*this, totalFileScanCount, count);
        SetValue(*this, totalFileScanTimeInUs, timeInUs);
    }
};

}  // namespace KvaPluginAm
