// Vocabulary rows of the event-provider metrics and the performance items. Items named at run
// time are made named as their parents would name them; the totals base, which has no element
// of its own, is seen through a probe that gives it one.
#include "provider_metrics.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Describes the expected shape of the metrics classes as a table: a row pairs a way to construct
// one class with the element name, attributes and children that the vocabulary test then compares
// it with. Classes that bring their own element name use the macro; the others get a small factory
// that supplies a name before the object is handed over. The totals base gets its name from this
// subclass, so its row expects "probe" and gives the size of CommonProbe, the type that is really
// built.
struct CommonProbe : CProviderCommonMetrics {
    wxString GetElementName() const override { return "probe"; }
};

std::unique_ptr<KvaCore::XMLObject> MakeCommonProbe() { return std::make_unique<CommonProbe>(); }

// The name is set before the object leaves, because the test compares GetElementName with the
// row's element text. "scan" here and "scan" in the rows that use this template have to change
// together.
template <class Item>
std::unique_ptr<KvaCore::XMLObject> MakeItem() {
    auto item = std::make_unique<Item>();
    item->initElementName("scan");
    return item;
}

// Works like the template above, but under "procCommon", one of the child names in the
// ProcessEvents row. Its row lists children of its own as well.
std::unique_ptr<KvaCore::XMLObject> MakeOperation() {
    auto operation = std::make_unique<CProviderLinuxPluginMetricsEvent>();
    operation->initElementName("procCommon");
    return operation;
}

// Attributes and children stand in the order the object reports them: the test compares the name
// lists as a whole, so a swapped pair fails. In the rows written out by hand, the factory and
// sizeof must name the same type, because the size bounds the check that a registered member lies
// inside the object.
const VocabClass kProviderMetrics[] = {
    {XELD_VOCAB_CLASS(CPlatformSpecifiedProviderMetricsEvent), "EventProvider",
     {},
     {"Sync", "Async"}},
    {XELD_VOCAB_CLASS(CProviderLinuxSyncMetrics), "Sync",
     {},
     {"FileEvents", "ProcessEvents", "NetworkEvents"}},
    {XELD_VOCAB_CLASS(CProviderLinuxAsyncMetrics), "Async",
     {},
     {"FileEvents", "ProcessEvents", "NetworkEvents"}},
    {"CProviderCommonMetrics", &MakeCommonProbe, sizeof(CommonProbe), "probe",
     {{"totalCount", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsTotalCount", Int64},
      {"otherNsTotalTimeInUs", Int64}}},
    {XELD_VOCAB_CLASS(CProviderLinuxFileMetricsEvent), "FileEvents",
     {{"totalCount", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsTotalCount", Int64},
      {"otherNsTotalTimeInUs", Int64}},
     {"fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
      "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename",
      "fileRenamed"}},
    {XELD_VOCAB_CLASS(CProviderLinuxProcMetricsEvent), "ProcessEvents",
     {{"totalCount", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsTotalCount", Int64},
      {"otherNsTotalTimeInUs", Int64}},
     {"procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
      "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost",
      "procModifyPre", "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"}},
    {XELD_VOCAB_CLASS(CProviderLinuxNetMetricsEvent), "NetworkEvents",
     {{"totalCount", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsTotalCount", Int64},
      {"otherNsTotalTimeInUs", Int64}},
     {"netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"}},
    {"CMetricsItemPerf", &MakeItem<CMetricsItemPerf>, sizeof(CMetricsItemPerf), "scan",
     {{"count", Int64},
      {"totalTimeInUs", Int64}}},
    {"CMetricsLinuxItemPerf", &MakeItem<CMetricsLinuxItemPerf>, sizeof(CMetricsLinuxItemPerf), "scan",
     {{"count", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsCount", Int64},
      {"otherNsTotalTimeInUs", Int64}}},
    {"CProviderLinuxPluginMetricsEvent", &MakeOperation, sizeof(CProviderLinuxPluginMetricsEvent), "procCommon",
     {{"count", Int64},
      {"totalTimeInUs", Int64},
      {"otherNsCount", Int64},
      {"otherNsTotalTimeInUs", Int64}},
     {"Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv", "Wenlo", "Nimsa"}},
    {"CMetricsCacheItemPerf", &MakeItem<CMetricsCacheItemPerf>, sizeof(CMetricsCacheItemPerf), "scan",
     {{"count", Int64},
      {"totalSizeInBytes", Int64},
      {"numOfCacheHit", Int64},
      {"numOfCacheCheck", Int64},
      {"numOfCacheDroppedItem", Int64},
      {"cacheHitRate", Int64}}},
    {"CMetricsFilteringItemPerf", &MakeItem<CMetricsFilteringItemPerf>, sizeof(CMetricsFilteringItemPerf), "scan",
     {{"activeFilteringCount", Int64},
      {"totalFilteredCount", Int64},
      {"processActTotalFilteredCount", Int64},
      {"fileActTotalFilteredCount", Int64},
      {"registryActTotalFilteredCount", Int64},
      {"connectionActTotalFilteredCount", Int64},
      {"dnsQueryActTotalFilteredCount", Int64},
      {"portlistenActTotalFilteredCount", Int64},
      {"userAccountActTotalFilteredCount", Int64}}},
};

// The list behind the test holds pointers to rows, not copies, so the table needs static storage.
XELD_VOCABULARY_FAMILY(kProviderMetrics);

}  // namespace
