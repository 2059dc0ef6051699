// The data the program exports to the modules it loads (the program is linked with its symbols
// exported, so a module's references to them resolve at dlopen).
#include "xeld_process.h"

XELD_EXTERN_C_BEGIN

int32_t xeld_rtscan_hook_fd = -1;
int32_t xeld_bm_hook_fd = -1;
int32_t xeld_fanotify_hook_fd = -1;
int32_t xeld_is_daemon = 0;
uint8_t xeld_rthook_support = 0;
int32_t xeld_running_platform = 0;
char *xeld_ini_file = nullptr;

XELD_EXTERN_C_END
