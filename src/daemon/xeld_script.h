// The scripts the daemon starts (the supervisor's cleanup script, the init script's "stopAll")
// run without a shell: their path and arguments are an argument vector, never a command line.
#pragma once

// Runs argv[0] with the arguments argv (NULL-terminated) and waits for it to end. It gets this
// process's environment with each "NAME=value" of settings (NULL-terminated, or NULL) put in
// place of that name, an empty signal mask and default signal handling. 0 once it has run,
// whatever its exit status; else the error number why it could not be started.
int xeld_run_script(const char *const *argv, const char *const *settings);
