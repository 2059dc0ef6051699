// What the module entry calls in the parts of the bridge that configure the daemon: the replay
// of the stored configuration (am_config_store.cpp) and the pattern links (am_pattern_update.cpp).
#pragma once

// Replays the stored global and VM configurations in the calling thread under the reload lock; 0.
int kvam_reload();
// Recreates the links of the working directory to the files of "../patterns"; 0, or the failing
// symlink result.
int build_pattern_softlinks();

// The steps that make a stored file durable, in the order the store takes them: the ".tmp" synced,
// renamed into place, then its folder synced. A test puts its own in place to see that order.
struct cmd_store_steps {
    int (*sync)(int fd);
    int (*rename)(const char *from, const char *to);
};
extern "C" cmd_store_steps cmd_handler_store_steps;
