// The daemon settings that libxeldcommon holds for the modules; the daemon program fills them.
#include "xeld_process.h"

XELD_EXTERN_C_BEGIN

int64_t xeld_mem_limit = 536870912;
int32_t xeld_running_on_kvva = 0;
int32_t xeld_fips_mode_on = 0;
uint64_t xeld_started_time_us = 0;

XELD_EXTERN_C_END
