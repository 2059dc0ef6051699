// Vocabulary rows of the metrics root, its list and the root's leaf records.
#include "metrics_event.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Tables the expected shape of the metrics root, its list and three of the root's children: IM,
// Sensor and MetaInv. The root's row fixes the order of its six child elements, and its own
// attributes come first as three Int64 values. Counters are Int64 starting at 0, with a few String
// attributes between or after them, such as imengine at the end of IM. Names are compared with
// their case, so KvspState keeps its capital K. The list row needs both empty braces so that
// "MetricsEvent" lands in the item field and not among the children.
const VocabClass kMetricsEvent[] = {
    {XELD_VOCAB_CLASS(CMetricsEvent), "MetricsEvent",
     {{"KvspState", Int64},
      {"startTimeInUs", Int64},
      {"currentTimeInUs", Int64}},
     {"IM", "Sensor", "AC", "AM", "Platform", "MetaInv"}},
    {XELD_VOCAB_CLASS(CMetricsEvents), "MetricsEvents",
     {},
     {}, "MetricsEvent"},
    {XELD_VOCAB_CLASS(CIMMetricsEvent), "IM",
     {{"evtPostClose", Int64},
      {"evtPostRename", Int64},
      {"evtPostDelete", Int64},
      {"evtPostCHOWN", Int64},
      {"evtPostCHMOD", Int64},
      {"evtQFullDropped", Int64},
      {"evtDedupDropped", Int64},
      {"filterExtension", Int64},
      {"filterFolder", Int64},
      {"filterExclusion", Int64},
      {"ctrlSendReport", Int64},
      {"ctrlSendReportError", Int64},
      {"scanSuccess", Int64},
      {"scanRetries", Int64},
      {"scanFailedDirs", Int64},
      {"imengine", String}}},
    {XELD_VOCAB_CLASS(CSensorMetricsEvent), "Sensor",
     {{"metricsReport", String}}},
    {XELD_VOCAB_CLASS(CMetaInvMetricsEvent), "MetaInv",
     {{"engineVersion", String},
      {"numOfCacheQuery", Int64},
      {"numOfCacheMiss", Int64},
      {"numOfCacheHit", Int64},
      {"numOfCachePartialHit", Int64},
      {"numOfCacheOutOfDate", Int64},
      {"numOfCacheNodeWipeOut", Int64},
      {"numOfFileTypeCacheHit", Int64},
      {"numOfFileTypeCacheMiss", Int64},
      {"numOfFileTypeCacheOutOfDate", Int64},
      {"numOfFileTypeCacheNodeWipeOut", Int64},
      {"numOfFileTypeHelpFuncCalled", Int64},
      {"processTableVersion", String},
      {"numOfProcessClone", Int64},
      {"numOfProcessCreate", Int64},
      {"numOfProcessNode", Int64},
      {"numOfProcessQuery", Int64},
      {"numOfProcessQueryMiss", Int64},
      {"numOfProcessMemError", Int64},
      {"numOfProcessTerminateNotRecv", Int64},
      {"numOfProcessTerminateNotFound", Int64},
      {"numOfProcessEventBypass", Int64},
      {"numOfProcessActive", Int64},
      {"numOfProcessInfoTableRebuild", Int64},
      {"numOfHelpFuncCalled", Int64},
      {"numOfWaitInHashCalculation", Int64}}},
};

// C++ leaves the order of initialisation between files open, so the place of these rows relative
// to another family's is not fixed.
XELD_VOCABULARY_FAMILY(kMetricsEvent);

}  // namespace
