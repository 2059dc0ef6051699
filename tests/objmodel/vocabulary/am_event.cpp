// Vocabulary rows of the event-record base and the anti-malware record.
#include "am_event.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Tables the expected shape of the event base, the anti-malware record and its list. Rows are
// flat: nothing is taken over from the AmObject row, so the record repeats eventId and recordTime
// at its head, and a change to the base's attributes has to be made in both rows. Integers start
// at 0 unless a third value says otherwise; virusMajorType, the two true-type fields and
// objProcessIntegrityLevel start at -1.
const VocabClass kAmEvent[] = {
    {XELD_VOCAB_CLASS(CAmObject), "AmObject", {{"eventId", Int64, 0, true}, {"recordTime", Int64}}},
    {XELD_VOCAB_CLASS(CSqlAmEvent), "AntiMalwareEvent",
     {
      {"eventId", Int64, 0, true},
      {"recordTime", Int64},
      {"amConfigId", Int32},
      {"uuid", String},
      {"malwareName", String},
      {"infectedFilePath", String},
      {"infectedFileInCompressedFile", String},
      {"containerId", String},
      {"scanType", Int32},
      {"scanResultAction1", Int32},
      {"scanResultAction2", Int32},
      {"errorCode", Int32},
      {"quarantineFileId", String},
      {"quarantineFileSizeBytes", Int64},
      {"scanAction1", Int32},
      {"scanAction2", Int32},
      {"virusMajorType", Int32, -1},
      {"engineType", Int64},
      {"engineVersion", String},
      {"patternVersion", String},
      {"orveDetectionLevel", Int32},
      {"fileSHA1", String},
      {"quarantineType", Int32},
      {"creationTime", Int64},
      {"modificationTime", Int64},
      {"detectedSHA1", String},
      {"userSid", String},
      {"fileMD5", String},
      {"fileSHA256", String},
      {"filterCRC", String},
      {"detectionConfidence", Int32},
      {"relevantDetectionNames", String},
      {"processPid", Int32},
      {"processImagePath", String},
      {"processChainInfo", String},
      {"infectedFileBaseName", String},
      {"infectedFileSize", Int64},
      {"infectedFileTrueType", Int32, -1},
      {"infectedFileSubTrueType", Int32, -1},
      {"infectedFileSignerInfoList", String},
      {"objProcessPid", Int32},
      {"objCommandLine", String},
      {"objProcessIntegrityLevel", Int32, -1},
      {"objProcessUserName", String},
      {"objProcessUserDomain", String},
      {"objProcessLaunchTime", Int64},
      {"operation", String},
      {"remoteAccess", Bool},
      {"detectionTime", Int64},
      {"detectionAggressivenessLevel", String},
      {"eventGuid", String},
      {"extraInfo", String}}},
    {XELD_VOCAB_CLASS(CSqlAmEvents), "AntiMalwareEvents", {}, {}, "AntiMalwareEvent"},
};

// The registrar deduces the row count from the array type, so a new row needs no count to be
// updated. Here it appends three pointers to AllClasses(), in table order.
XELD_VOCABULARY_FAMILY(kAmEvent);

}  // namespace
