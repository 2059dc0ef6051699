// Vocabulary rows of the application-control and integrity-monitoring records and their lists.
#include "ac_im_event.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Tables what the application-control and integrity-monitoring classes are expected to register,
// as two pairs of a record and its list. A record row gives attributes in registration order:
// {"eventId", Int64, 0, true} has default 0 and is a key, while {"recordTime", Int64} takes the
// defaults of VocabAttribute. A list row leaves attributes and children as empty braces to reach
// the last field, the item's element name, which has to match the record row's.
const VocabClass kAcImEvent[] = {
    {XELD_VOCAB_CLASS(CSqlAcEvent), "ApplicationControlEvent",
     {
      {"eventId", Int64, 0, true},
      {"recordTime", Int64},
      {"operationType", String},
      {"source", Int32},
      {"blockReason", Int32},
      {"ruleset", String},
      {"processId", Int32},
      {"fileSize", Int64},
      {"lastModificationTime", Int64},
      {"createdTime", Int64},
      {"isAuthorized", Int32},
      {"md5", String},
      {"sha1", String},
      {"sha256", String},
      {"filePath", String},
      {"processName", String},
      {"procUser", String},
      {"procGroup", String},
      {"procUid", String},
      {"procGid", String},
      {"uid", String},
      {"gid", String},
      {"user", String},
      {"group", String},
      {"fileVersion", String},
      {"productName", String},
      {"companyName", String},
      {"fileDescription", String},
      {"fileSignerInfo", String},
      {"processSignerInfo", String}
}},
    {XELD_VOCAB_CLASS(CSqlAcEvents), "ApplicationControlEvents", {}, {}, "ApplicationControlEvent"},
    {XELD_VOCAB_CLASS(CSqlImEvent), "IntegrityMonitoringEvent",
     {{"eventId", Int64, 0, true},
      {"recordTime", Int64},
      {"operationType", String},
      {"filePath", String},
      {"user", String},
      {"process", String},
      {"oldFilePath", String}}},
    {XELD_VOCAB_CLASS(CSqlImEvents), "IntegrityMonitoringEvents", {}, {}, "IntegrityMonitoringEvent"},
};

// Stores the address of each row, not a copy, so the table has to stay at namespace scope.
XELD_VOCABULARY_FAMILY(kAcImEvent);

}  // namespace
