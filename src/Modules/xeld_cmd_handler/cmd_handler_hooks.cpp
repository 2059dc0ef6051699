// Placeholders for the configuration replay and the pattern links: nothing is stored or pushed
// yet, so there is nothing to replay and no pattern folder to link.
#include "cmd_handler_hooks.h"

int kvam_reload() { return 0; }

int build_pattern_softlinks() { return 0; }
