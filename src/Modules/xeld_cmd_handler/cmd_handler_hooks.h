// What the module entry calls in the parts of the bridge that configure the daemon: the replay
// of the stored configuration (am_config_store.cpp) and the pattern links (am_pattern_update.cpp).
#pragma once

// Replays the stored global and VM configurations in the calling thread under the reload lock; 0.
int kvam_reload();
// Recreates the links of the working directory to the files of "../patterns"; 0, or the failing
// symlink result.
int build_pattern_softlinks();
