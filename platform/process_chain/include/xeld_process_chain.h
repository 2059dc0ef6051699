// Interface of the process-chain provider: the chain of a process and its parents as JSON.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new object whose item "process_chain_info" lists the process and then each parent, as
// {"pid": number, "path": image path}; NULL when the process does not exist. The caller deletes
// it with cJSON_Delete. a and b identify the process further for the provider.
cJSON *GetProcessChain(uint32_t pid, uint64_t a, uint64_t b);

#ifdef __cplusplus
}
#endif
