// Scan-control objects: the lock and condition that guard the object table and everything the
// configuration handlers change (engine lists, the configuration list).
#include "scanctrl_objects.h"

pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
