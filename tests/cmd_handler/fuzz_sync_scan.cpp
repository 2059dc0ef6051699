// Fuzz target: the agent's synchronous-scan request read into the scan module's record and the
// report made from what it holds. A refused request may leave part of the record filled, which
// its free function must still take whole; a report must always be a JSON object.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ods_sync_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    xeld_ods_sync_request *record = xeld_event_new_ods_sync_request();
    if (!record) return 0;
    const int rc = convert_ods_sync_request(record, (const char *)data, size);
    if (rc == 0 && (record->n_files < 0 || (record->n_files > 0 && !record->files))) abort();
    if (rc == 0)
        for (int i = 0; i < record->n_files; i++)
            if (!record->files[i] || strlen(record->files[i]) >= 1024) abort();
    if (memchr(record->trace_id, '\0', sizeof record->trace_id) == nullptr) abort();
    std::string report;
    convert_ods_sync_report(report, rc == 0 ? 0 : 254, record, nullptr);
    if (report.empty() || report.front() != '{' || report.back() != '}') abort();
    xeld_event_free_ods_sync_request(record);
    return 0;
}
