// The seam between the program and its supervisor: unless started with -n, the program detaches
// and becomes a supervisor that owns the pid file and starts, watches and restarts workers.
#pragma once

#include <sys/types.h>

// The supervisor's own pid, recorded in it right after its fork; every worker inherits it, and
// in daemon mode the worker's main loop ends once its parent is no longer this process.
extern pid_t xeld_supervisor_pid;

// Returns 0 in a new worker, which goes on with its start-up; 1 when another supervisor runs;
// -1 when the working directory or the first fork fails. Every other process it creates or
// turns into ends inside it.
int do_daemon(const char *work_dir);
