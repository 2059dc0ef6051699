// The health-check library's interface as the daemon calls it: start and stop of its engine by
// the worker, one check after each configuration the agent pushes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int InitHCEngine(void);   // 0: started
int FiniHCEngine(void);   // result not used
int DoHealthCheck(void);  // result not used

#ifdef __cplusplus
}
#endif
