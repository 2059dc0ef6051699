// The supervisor is not part of this build yet: the worker runs only in the foreground (-n).
#include "xeld_supervisor.h"

#include <stdio.h>

pid_t xeld_supervisor_pid = 0;

int do_daemon(const char *) {
    fprintf(stderr, "kv_am: no supervisor in this build, start the worker in the foreground with -n\n");
    return -1;
}
