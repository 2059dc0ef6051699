// A program whose exit handler asks the module manager about the active features while its
// module source is the feature manager, as the agent bridge may while the daemon exits. "after":
// the manager is used first (registering its exit handler), then the program registers its own,
// and only then is the feature manager first used; "before": the program's handler comes first.
// Usage: exit_features_program <working folder> after|before. Exit status 0 and one line on
// standard output when all went well.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "xeld_feature_mgr.h"
#include "xeld_module_mgr.h"

namespace {

void AtExit() {
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->ReactToActiveFeatures({"EXTRA"});
    mgr->ActiveModulesReady();
    printf("features asked at exit\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || chdir(argv[1]) != 0) return 2;
    const bool after = strcmp(argv[2], "after") == 0;
    if (!after && strcmp(argv[2], "before") != 0) return 2;
    if (!after) atexit(AtExit);
    ModuleMgr::GetInstance();
    if (after) atexit(AtExit);
    FeatureMgr::GetInstance()->Init(0, false);
    return 0;
}
