// Scripts run with posix_spawn: no shell parses their path, and they start with the signal
// mask and handling of a fresh program rather than the daemon's (the worker blocks its stop and
// debug-level signals, the supervisor SIGCHLD; the worker ignores SIGPIPE).
#include "xeld_script.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

namespace {

bool SameName(const char *setting, const char *other) {
    const char *equal = strchr(setting, '=');
    const size_t length = equal ? (size_t)(equal - setting) : strlen(setting);
    return strncmp(setting, other, length) == 0 && other[length] == '=';
}

std::vector<char *> Environment(const char *const *settings) {
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        bool replaced = false;
        for (const char *const *s = settings; s && *s && !replaced; ++s) replaced = SameName(*s, *e);
        if (!replaced) env.push_back(*e);
    }
    for (const char *const *s = settings; s && *s; ++s) env.push_back(const_cast<char *>(*s));
    env.push_back(nullptr);
    return env;
}

}  // namespace

int xeld_run_script(const char *const *argv, const char *const *settings) {
    std::vector<char *> env = Environment(settings);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char *const *>(argv), env.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
