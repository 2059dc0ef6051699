// Agent object model: the event-provider metrics "EventProvider" of the metrics report and the
// performance items it is built from. Operations and components are named by their parents at
// run time; each is an element of an array member, in document order, and the bridge fills
// operation i of a category from entry i of its figures.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

#define CMetricsItemPerf_ATTRIBUTES(X) \
    X(INT64, count, 0)                 \
    X(INT64, totalTimeInUs, 0)

// A count and a time in microseconds, under the name its parent gives.
class CMetricsItemPerf : public KvaCore::XMLObject {
public:
    CMetricsItemPerf();
    ~CMetricsItemPerf() override;
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CMetricsItemPerf_ATTRIBUTES)

    void SetMetrics(long long c, long long timeInUs) {
        SetValue(*this, count, c);
        SetValue(*this, totalTimeInUs, timeInUs);
    }
};

#define CMetricsLinuxItemPerf_ATTRIBUTES(X) \
    X(INT64, otherNsCount, 0)               \
    X(INT64, otherNsTotalTimeInUs, 0)

// Adds the same pair for the events of other namespaces.
class CMetricsLinuxItemPerf : public CMetricsItemPerf {
public:
    CMetricsLinuxItemPerf();
    ~CMetricsLinuxItemPerf() override;
    XELD_OM_ATTRIBUTES(CMetricsLinuxItemPerf_ATTRIBUTES)

    void SetOtherNsMetrics(long long c, long long timeInUs) {
        SetValue(*this, otherNsCount, c);
        SetValue(*this, otherNsTotalTimeInUs, timeInUs);
    }
};

// One operation: its own totals and one item per consuming component.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
public:
    // The components in document order.
    enum Component { Am, Ac, Im, Sensor, BmEngine, MetaInv, Wenlo, Nimsa, ComponentCount };

    CProviderLinuxPluginMetricsEvent();
    ~CProviderLinuxPluginMetricsEvent() override;

    CMetricsLinuxItemPerf components[ComponentCount];
};

#define CProviderCommonMetrics_ATTRIBUTES(X) \
    X(INT64, totalCount, 0)                  \
    X(INT64, totalTimeInUs, 0)               \
    X(INT64, otherNsTotalCount, 0)           \
    X(INT64, otherNsTotalTimeInUs, 0)

// The totals of an event category; a base only, with no element name of its own.
class CProviderCommonMetrics : public KvaCore::XMLObject {
public:
    CProviderCommonMetrics();
    ~CProviderCommonMetrics() override;
    XELD_OM_ATTRIBUTES(CProviderCommonMetrics_ATTRIBUTES)

    void SetMetrics(long long count, long long timeInUs) {
        SetValue(*this, totalCount, count);
        SetValue(*this, totalTimeInUs, timeInUs);
    }
    void SetOtherNsMetrics(long long count, long long timeInUs) {
        SetValue(*this, otherNsTotalCount, count);
        SetValue(*this, otherNsTotalTimeInUs, timeInUs);
    }
};

class CProviderLinuxFileMetricsEvent : public CProviderCommonMetrics {
public:
    static constexpr size_t kOperationCount = 12;

    CProviderLinuxFileMetricsEvent();
    ~CProviderLinuxFileMetricsEvent() override;
    XELD_OM_ELEMENT("FileEvents")

    CProviderLinuxPluginMetricsEvent operations[kOperationCount];
};

class CProviderLinuxProcMetricsEvent : public CProviderCommonMetrics {
public:
    static constexpr size_t kOperationCount = 13;

    CProviderLinuxProcMetricsEvent();
    ~CProviderLinuxProcMetricsEvent() override;
    XELD_OM_ELEMENT("ProcessEvents")

    CProviderLinuxPluginMetricsEvent operations[kOperationCount];
};

class CProviderLinuxNetMetricsEvent : public CProviderCommonMetrics {
public:
    static constexpr size_t kOperationCount = 4;

    CProviderLinuxNetMetricsEvent();
    ~CProviderLinuxNetMetricsEvent() override;
    XELD_OM_ELEMENT("NetworkEvents")

    CProviderLinuxPluginMetricsEvent operations[kOperationCount];
};

// The synchronous and the asynchronous path: one shape in two classes.
class CProviderLinuxSyncMetrics : public KvaCore::XMLObject {
public:
    CProviderLinuxSyncMetrics();
    ~CProviderLinuxSyncMetrics() override;
    XELD_OM_ELEMENT("Sync")

    CProviderLinuxFileMetricsEvent fileEvents;
    CProviderLinuxProcMetricsEvent processEvents;
    CProviderLinuxNetMetricsEvent networkEvents;
};

class CProviderLinuxAsyncMetrics : public KvaCore::XMLObject {
public:
    CProviderLinuxAsyncMetrics();
    ~CProviderLinuxAsyncMetrics() override;
    XELD_OM_ELEMENT("Async")

    CProviderLinuxFileMetricsEvent fileEvents;
    CProviderLinuxProcMetricsEvent processEvents;
    CProviderLinuxNetMetricsEvent networkEvents;
};

// 531 elements, all held by value: 2 paths, 6 categories, 58 operations, 464 component items.
class CPlatformSpecifiedProviderMetricsEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedProviderMetricsEvent();
    ~CPlatformSpecifiedProviderMetricsEvent() override;
    XELD_OM_ELEMENT("EventProvider")

    CProviderLinuxSyncMetrics sync;
    CProviderLinuxAsyncMetrics async;
};

#define CMetricsCacheItemPerf_ATTRIBUTES(X) \
    X(INT64, count, 0)                      \
    X(INT64, totalSizeInBytes, 0)           \
    X(INT64, numOfCacheHit, 0)              \
    X(INT64, numOfCacheCheck, 0)            \
    X(INT64, numOfCacheDroppedItem, 0)      \
    X(INT64, cacheHitRate, 0)

// Cache counters under a run-time name; nothing in the report embeds one.
class CMetricsCacheItemPerf : public KvaCore::XMLObject {
public:
    CMetricsCacheItemPerf();
    ~CMetricsCacheItemPerf() override;
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CMetricsCacheItemPerf_ATTRIBUTES)

    void SetMetrics(long long c, long long sizeInBytes, long long cacheHit, long long cacheCheck,
                    long long droppedItem, long long hitRate) {
        SetValue(*this, count, c);
        SetValue(*this, totalSizeInBytes, sizeInBytes);
        SetValue(*this, numOfCacheHit, cacheHit);
        SetValue(*this, numOfCacheCheck, cacheCheck);
        SetValue(*this, numOfCacheDroppedItem, droppedItem);
        SetValue(*this, cacheHitRate, hitRate);
    }
};

#define CMetricsFilteringItemPerf_ATTRIBUTES(X)       \
    X(INT64, activeFilteringCount, 0)                 \
    X(INT64, totalFilteredCount, 0)                   \
    X(INT64, processActTotalFilteredCount, 0)         \
    X(INT64, fileActTotalFilteredCount, 0)            \
    X(INT64, registryActTotalFilteredCount, 0)        \
    X(INT64, connectionActTotalFilteredCount, 0)      \
    X(INT64, dnsQueryActTotalFilteredCount, 0)        \
    X(INT64, portlistenActTotalFilteredCount, 0)      \
    X(INT64, userAccountActTotalFilteredCount, 0)

// Filtering counters under a run-time name; nothing in the report embeds one.
class CMetricsFilteringItemPerf : public KvaCore::XMLObject {
public:
    CMetricsFilteringItemPerf();
    ~CMetricsFilteringItemPerf() override;
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CMetricsFilteringItemPerf_ATTRIBUTES)

    void SetMetrics(long long active, long long total, long long process, long long file,
                    long long registry, long long connection, long long dnsQuery,
                    long long portListen, long long userAccount) {
        SetValue(*this, activeFilteringCount, active);
        SetValue(*this, totalFilteredCount, total);
        SetValue(*this, processActTotalFilteredCount, process);
        SetValue(*this, fileActTotalFilteredCount, file);
        SetValue(*this, registryActTotalFilteredCount, registry);
        SetValue(*this, connectionActTotalFilteredCount, connection);
        SetValue(*this, dnsQueryActTotalFilteredCount, dnsQuery);
        SetValue(*this, portlistenActTotalFilteredCount, portListen);
        SetValue(*this, userAccountActTotalFilteredCount, userAccount);
    }
};

}  // namespace KvaPluginAm
