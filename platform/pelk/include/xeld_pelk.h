// Interface of the cloud file-reputation library libxeld_pelk: one table of seven operations,
// reached through get_pelk_operations(). The library is opened with dlopen, never linked.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xeld_global_config xeld_global_config;

// Filled on the caller's stack for create; the library keeps a copy.
typedef struct pelk_create_record {
    int (*purge_cache)(void);  // asks the real-time scan side to purge its scan cache
    int32_t try_update;
    int32_t ipresolve_mode;  // 0 to 2
} pelk_create_record;

// Every operation accepts a NULL pElk handle (the caller goes on when create gave none).
typedef struct pelk_operations {
    void *(*create)(const pelk_create_record *record);    // the pElk handle, NULL on failure
    void (*destroy)(void *pelk);
    int (*start_server_check)(void *pelk);
    int (*stop_server_check)(void *pelk);
    void *(*engine_handle)(void *pelk, int32_t reserved);  // handed to each engine instance; 0
    int (*apply_global_config)(void *pelk, const xeld_global_config *config);  // 0 on success
    int (*report_query_error)(void *pelk, int32_t count);                      // count 1
} pelk_operations;

#define PELK_LIBRARY_NAME "libxeld_pelk.so"
#define PELK_ENTRY_NAME "get_pelk_operations"
typedef const pelk_operations *(*get_pelk_operations_fn)(void);

#ifdef __cplusplus
}
#endif
