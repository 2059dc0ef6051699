// The synchronous scan's JSON texts: the agent's request into xeld_ods_sync_request and the scan
// module's reply into the agent's report. No wx and no module state: the fuzz target builds it alone.
#pragma once

#include <stdint.h>

#include <string>

#include "xeld_scan.h"

// The request JSON, len bytes of text (read up to its first NUL), into the zeroed record; 0, or
// -1 (the record may then hold part of it, for its free function). The JSON tree is freed before
// it returns, and the paths move from it into the record rather than being copied.
int convert_ods_sync_request(xeld_ods_sync_request *record, const char *text, size_t len);
// The report JSON, unformatted; out stays empty when no JSON object can be made.
void convert_ods_sync_report(std::string &out, int32_t status, const xeld_ods_sync_request *request,
                             const xeld_ods_sync_response *response);
