// The per-thread mute of wx messages: a count in thread-local storage, so muting takes no lock and
// one thread's mute never reaches another's messages.
#include "xeld_log.h"

namespace {

thread_local int wx_mute_count = 0;

}  // namespace

XELD_EXTERN_C_BEGIN

void xeld_log_wx_mute(int on) {
    if (on)
        wx_mute_count++;
    else if (wx_mute_count > 0)
        wx_mute_count--;
}

int xeld_log_wx_muted(void) { return wx_mute_count > 0; }

XELD_EXTERN_C_END
