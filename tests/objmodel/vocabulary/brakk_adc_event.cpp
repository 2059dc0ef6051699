// Vocabulary rows of the behaviour-monitoring and application-detection records, their item and
// their lists.
#include "brakk_adc_event.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// The application-detection record carries the same attributes.
const std::vector<VocabAttribute> kBrakkAttributes = {
    {"eventId", Int64, 0, true},
    {"recordTime", Int64},
    {"amConfigId", Int32},
    {"malwareName", String},
    {"infectedFilePath", String},
    {"scanType", Int32},
    {"scanAction", Int32},
    {"scanResultAction", Int32},
    {"errorCode", Int32},
    {"engineType", Int64},
    {"engineVersion", String},
    {"patternVersion", String},
    {"target", String},
    {"targetType", Int32},
    {"sectionId", String},
    {"policyId", String},
    {"userSid", String},
    {"fileSHA1", String},
    {"fileMD5", String},
    {"fileSHA256", String},
    {"processName", String},
    {"commandLine", String},
    {"userName", String},
    {"groupName", String},
    {"groupId", String},
    {"cve", String},
    {"mitre", String},
    {"processChainInfo", String},
    {"targetFileBaseName", String},
    {"targetFileSize", Int64},
    {"targetFileTrueType", Int32, -1},
    {"targetFileSubTrueType", Int32, -1},
    {"targetFileSignerInfoList", String},
    {"modificationTime", Int64},
    {"objProcessPid", Int32},
    {"objCommandLine", String},
    {"objProcessIntegrityLevel", Int32, -1},
    {"objProcessUserName", String},
    {"objProcessUserDomain", String},
    {"objProcessLaunchTime", Int64},
    {"operation", String},
    {"remoteAccess", Bool},
    {"detectionTime", Int64},
    {"targetSHA1", String},
    {"targetMD5", String},
    {"targetSHA256", String},
    {"virusMajorType", Int32, -1},
    {"detectionAggressivenessLevel", String},
    {"eventGuid", String},
    {"extraInfo", String}};

// The two record rows copy kBrakkAttributes while the table is being initialised. Within one file,
// namespace-scope objects are initialised in order of definition, so the vector has to stay above
// the table; below it, the copy would read a vector not yet constructed. An attribute that only
// one of the records registers cannot go into the shared vector, since it would then be expected
// of both. The Adc record also embeds a list, AntiMalwareAdcEventItems, whose items have itemId as
// key and carry eventId as a plain attribute.
const VocabClass kBrakkAdcEvent[] = {
    {XELD_VOCAB_CLASS(CSqlBrakkEvent), "AntiMalwareBrakkEvent", kBrakkAttributes},
    {XELD_VOCAB_CLASS(CSqlBrakkEvents), "AntiMalwareBrakkEvents", {}, {}, "AntiMalwareBrakkEvent"},
    {XELD_VOCAB_CLASS(CSqlAdcEvent), "AntiMalwareAdcEvent", kBrakkAttributes, {"AntiMalwareAdcEventItems"}},
    {XELD_VOCAB_CLASS(CSqlAdcEvents), "AntiMalwareAdcEvents", {}, {}, "AntiMalwareAdcEvent"},
    {XELD_VOCAB_CLASS(CSqlAdcEventItem), "AntiMalwareAdcEventItem",
     {
      {"itemId", Int64, 0, true},
      {"eventId", Int64},
      {"attackingProgram", String},
      {"target", String},
      {"restoreResult", Int32},
      {"needRebootRestore", Int32},
      {"fileSHA1", String},
      {"fileMD5", String},
      {"fileSHA256", String}}},
    {XELD_VOCAB_CLASS(CSqlAdcEventItems), "AntiMalwareAdcEventItems", {}, {}, "AntiMalwareAdcEventItem"},
};

// Adds all six rows, the item and its list included, as pointers into the table. The registrar has
// the same name in every family file; being static, it stays local to this one and does not clash
// at link time.
XELD_VOCABULARY_FAMILY(kBrakkAdcEvent);

}  // namespace
