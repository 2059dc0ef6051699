// Stand-in file-prevalence utility: a fixed version text, or none when XELD_WENLO_NO_VERSION is
// set (read at each call).
#include "WenloUtil.h"

#include <stdio.h>
#include <stdlib.h>

#include "xeld_log.h"

WenloUtil *WenloUtil::GetInstance() {
    static WenloUtil instance;
    return &instance;
}

bool WenloUtil::GetVersion(char *text, size_t size) {
    if (!text || size == 0) {
        XELD_LOG(LOG_ERR, "[WenloUtil] GetVersion(%p, %zu): no room for the version", (void *)text, size);
        return false;
    }
    if (getenv("XELD_WENLO_NO_VERSION")) {
        XELD_LOG(LOG_DEBUG, "[WenloUtil] GetVersion(): none, as XELD_WENLO_NO_VERSION says");
        return false;
    }
    snprintf(text, size, "%s", WENLO_STANDIN_VERSION);
    XELD_LOG(LOG_DEBUG, "[WenloUtil] GetVersion(): %s", text);
    return true;
}
