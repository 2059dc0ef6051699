// Vocabulary rows of the anti-malware scan metrics.
#include "am_metrics.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Builds the scan-metrics object for the table below, whose rows describe the anti-malware metrics
// tree. CScanCommonMetrics gets its element name at run time, so this factory names it, and the
// "onDemandScan" given here has to equal the element in its row.
std::unique_ptr<KvaCore::XMLObject> MakeScanCommon() {
    auto metrics = std::make_unique<CScanCommonMetrics>();
    metrics->initElementName("onDemandScan");
    return metrics;
}

// A parent row lists only the element names of its direct children, and each child has a row of
// its own: AM names skarv, and skarv names skarvEngine. The last row spells out the class name,
// factory and size that XELD_VOCAB_CLASS would otherwise supply.
const VocabClass kAmMetrics[] = {
    {XELD_VOCAB_CLASS(CAmMetricsEvent), "AM",
     {},
     {"scanConfiguration", "skarv"}},
    {XELD_VOCAB_CLASS(CScanConfigurationMetrics), "scanConfiguration",
     {},
     {"realtimeScan", "patternVersion"}},
    {XELD_VOCAB_CLASS(CRTScanConfigurationMetrics), "realtimeScan",
     {{"scanEnabled", Bool},
      {"scanSchedule", String}},
     {"behaviorMonitor", "machineLearning"}},
    {XELD_VOCAB_CLASS(CBMConfigurationMetrics), "behaviorMonitor",
     {{"pellamEnabled", Bool},
      {"pellamReportEnabled", Bool}}},
    {XELD_VOCAB_CLASS(CMLConfigurationMetrics), "machineLearning",
     {{"quillonFileScanEnabled", Bool}}},
    {XELD_VOCAB_CLASS(CPatternVersionMetrics), "patternVersion",
     {{"rabqVer", String},
      {"sevqVer", String},
      {"nulqVer", String},
      {"lodqLocalVer", String}}},
    {XELD_VOCAB_CLASS(CCommonSkarvMetrics), "skarv",
     {},
     {"skarvEngine"}},
    {XELD_VOCAB_CLASS(CSkarvEngineMetrics), "skarvEngine",
     {{"scanFlag", Int32},
      {"disableReason", Int32},
      {"telemetryEnable", Int32},
      {"metrics", String},
      {"telemetry", String},
      {"psmetric", String}}},
    {"CScanCommonMetrics", &MakeScanCommon, sizeof(CScanCommonMetrics), "onDemandScan",
     {{"totalFileScanCount", Int64},
      {"totalFileScanTimeInUs", Int64}}},
};

XELD_VOCABULARY_FAMILY(kAmMetrics);

}  // namespace
