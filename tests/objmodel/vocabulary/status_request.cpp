// Vocabulary rows of the status answers and the scan request.
#include "status_request.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Lists what the status and request classes must register, for the vocabulary test to compare with
// freshly built objects. Names are matched in order, so a new attribute goes at the place where
// its class registers it. BoolNoDefault, as on is_shell_scan, expects no registered default but
// still fixes the member's starting value; plain Bool expects both.
const VocabClass kStatusRequest[] = {
    {XELD_VOCAB_CLASS(CAmScanStatus), "AmScanStatus",
     {{"scanStatus", Int32}, {"scanType", Int32}, {"flag", Bool}, {"moduleStatus", Int32}}},
    {XELD_VOCAB_CLASS(CAmStatus), "AmStatus",
     {{"scanStatus", Int32},
      {"scanType", Int32},
      {"flag", Bool},
      {"moduleStatus", Int32},
      {"imScanStatus", Int32},
      {"imScanType", Int32},
      {"rcScanStatus", Int32},
      {"sapAdapterOutOfDate", Bool},
      {"driverOfflineReason", Int32},
      {"driverFallback", Bool}}},
    {XELD_VOCAB_CLASS(CKvvaStatus), "KvvaStatus", {{"kvamModulesReady", Bool}}},
    {XELD_VOCAB_CLASS(CAmRequest), "Request", {{"cmd", String}}, {"Targets", "ProcessMemoryScan"}},
    {XELD_VOCAB_CLASS(CAmSpecifiedScanDirectoryList), "Targets",
     {{"pathlist", String}, {"is_shell_scan", BoolNoDefault}, {"include_system_scan", Bool}}},
    {XELD_VOCAB_CLASS(CAmSpecifiedScanProcessList), "ProcessMemoryScan", {{"scanAll", Bool}}},
};

XELD_VOCABULARY_FAMILY(kStatusRequest);

}  // namespace
