// Scan engine records: their type tags, the module state scans read, and the private context a
// scan or a clone runs on. Only context creation, pattern sharing and quit take am_engine_mutex.
#include "scanctrl_am_engine.h"

#include "scanctrl_scan.h"
#include "xeld_log.h"

const char SCANCTRL_AM_ENGINE_TYPE[] = "scanctrl_am_engine_t";
const char SCANCTRL_AM_ENGINE_MANAGER_TYPE[] = "scanctrl_am_engine_manager_t";

// Every scan takes it twice, for a few calls each time.
LockMutex am_engine_mutex{LockMutex::Adaptive{}};
std::atomic<int32_t> sctrl_skarvx_scan_config(0);

int am_engine_clone_skc(SKHandle *out, const scanctrl_am_engine *engine) {
    if (out == nullptr || engine == nullptr) return SCTRL_RC_ENGINE_FAILED;
    *out = 0;
    ScopeLock lock(&am_engine_mutex);
    int rc = SKInit(0, "XEL", engine->context, out);
    if (rc < 0) {
        XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): SKIinit() failed. error code: %d", rc);
        *out = 0;
        return SCTRL_RC_ENGINE_FAILED;
    }
    rc = SKReadVirusPattern(*out, engine->context, nullptr, nullptr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): SKReadVirusPattern() failed. error code: %d", rc);
        SKQuit(*out);
        *out = 0;
        return SCTRL_RC_ENGINE_FAILED;
    }
    return 0;
}

void am_engine_quit_skc(SKHandle context) {
    if (context == 0) return;
    ScopeLock lock(&am_engine_mutex);
    SKQuit(context);
}
