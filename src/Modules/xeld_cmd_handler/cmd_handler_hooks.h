// What the module entry calls in the parts of the bridge that configure the daemon: the replay
// of the stored configuration and the pattern links. Until those parts are in place they do
// nothing and answer 0.
#pragma once

// Replays the stored configuration in the calling thread; 0.
int kvam_reload();
// Recreates the links to the pattern files; 0, or the failing symlink result.
int build_pattern_softlinks();
