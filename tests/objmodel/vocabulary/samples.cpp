// Vocabulary rows of the sample classes (sample_objects.h).
#include "sample_objects.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace SampleAm;

namespace {

// Gives the expected shape of the sample classes, which between them use the five attribute kinds,
// keys, lists and nested children. CSamplePerf is named here at run time, and "fast" must match
// its row.
std::unique_ptr<KvaCore::XMLObject> MakeFastPerf() {
    auto perf = std::make_unique<CSamplePerf>();
    perf->initElementName("fast");
    return perf;
}

// The third value is the default and the fourth the key flag, so a key row has to spell out its 0.
// The default -5000000000 does not fit in 32 bits and would expose a truncated Int64. DirList
// repeats the name "items", which passes as long as the two registrations use different members.
const VocabClass kSamples[] = {
    {XELD_VOCAB_CLASS(CSampleBase), "SampleBase",
     {{"recordId", Int64, 0, true}, {"recordTime", Int64}}},
    {XELD_VOCAB_CLASS(CSampleRecord), "SampleRecord",
     {{"recordId", Int64, 0, true},
      {"recordTime", Int64},
      {"count", Int32},
      {"level", Int32, -1},
      {"size", Int64},
      {"offset", Int64, -5000000000LL},
      {"enabled", Bool, 1},
      {"remote", Bool},
      {"shellScan", BoolNoDefault},
      {"label", String},
      {"path", String}}},
    {XELD_VOCAB_CLASS(CSampleRecords), "SampleRecords", {}, {}, "SampleRecord"},
    {XELD_VOCAB_CLASS(CSampleSetting), "Setting", {{"maxSizeMB", Int32, 100}, {"mode", String}}},
    {"CSamplePerf", &MakeFastPerf, sizeof(CSamplePerf), "fast",
     {{"count", Int64}, {"timeNs", Int64}}},
    {XELD_VOCAB_CLASS(CSampleDirList), "DirList",
     {{"id", Int32}, {"name", String}, {"items", String}, {"items", String}}},
    {XELD_VOCAB_CLASS(CSampleDirLists), "DirLists", {}, {}, "DirList"},
    {XELD_VOCAB_CLASS(CSampleConfig), "SampleConfig",
     {{"threadPoolMode", Int32}, {"agentGUID", String}, {"databaseKey", String}},
     {"Setting", "NotificationConfiguration", "ProxyConfigurations", "fast", "slow", "DirLists",
      "Features", "Schedules"}},
};

XELD_VOCABULARY_FAMILY(kSamples);

}  // namespace
