// Thread-pool and event-source modes: which pools the worker runs, chosen once at start from the
// ini line or the stored global configuration; a change later restarts the worker.
#include <string.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "xeld_event_ctx.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"

namespace {

const char kGlobalConfigFile[] = "./amgblcfg.xml";
const char kGlobalConfigElement[] = "AmGlobalConfig";

}  // namespace

XELD_EXTERN_C_BEGIN

bool xeld_thread_pool_mode_valid(int mode) { return mode >= 0 && mode <= 2; }

bool xeld_thread_pool_mode_set(int mode) { return mode == 1 || mode == 2; }

bool xeld_thread_pool_mode_changed(int mode) {
    if (xeld_thread_pool_mode_set(xeld_thread_pool_mode_ini)) return false;
    return xeld_thread_pool_mode_set(mode) && mode != xeld_thread_pool_mode;
}

bool xeld_event_source_mode_valid(int mode) { return mode >= -1 && mode <= 2; }

int xeld_thread_pool_mode_get_from_config(void) {
    if (access(kGlobalConfigFile, F_OK) != 0) return 0;
    // Only a regular file is read: a FIFO in the stored file's place hung the daemon's start.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    FILE *in = xeld_fopen_regular(kGlobalConfigFile, "r", nullptr);
    const tinyxml2::XMLError rc = in ? doc.LoadFile(in) : tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    if (in) fclose(in);
    if (rc != tinyxml2::XML_SUCCESS) {
        XELD_LOG(LOG_ERR, "Failed to load %s", kGlobalConfigFile);
        return 0;
    }
    int mode = 0;
    for (const tinyxml2::XMLElement *e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (strncmp(e->Name(), kGlobalConfigElement, strlen(kGlobalConfigElement)) != 0) continue;
        int stored = 0;
        if (e->QueryIntAttribute("threadPoolMode", &stored) == tinyxml2::XML_SUCCESS &&
            xeld_thread_pool_mode_valid(stored))
            mode = stored;
        break;
    }
    XELD_LOG(LOG_CRIT, "Thread pool mode from config is %d", mode);
    return mode;
}

void xeld_thread_pool_mode_set_default(void) {
    int stored = xeld_thread_pool_mode_get_from_config();
    if (xeld_thread_pool_mode_set(xeld_thread_pool_mode_ini))
        xeld_thread_pool_mode = xeld_thread_pool_mode_ini;
    else if (xeld_thread_pool_mode_set(stored))
        xeld_thread_pool_mode = stored;
    else
        xeld_thread_pool_mode = 1;
}

XELD_EXTERN_C_END
