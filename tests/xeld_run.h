// Test helper: runs a program of the build as its own process, standard output and error caught in
// files, and waits for it to end.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "xeld_test_util.h"

extern char **environ;

namespace xeld_test {

struct RunResult {
    int status = -1; // exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// argv[0] is passed as given. The program gets the test's environment with each "NAME=value" of
// env added or put in place of the test's own setting of that name; standard input is /dev/null.
inline RunResult RunProgram(const std::string &program, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env = {}) {
    RunResult result;
    TempDir dir;
    const std::string out = dir / "stdout", err = dir / "stderr";

    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string &setting : env) {
            size_t name_end = setting.find('=');
            if (name_end != std::string::npos && strncmp(*e, setting.c_str(), name_end + 1) == 0) replaced = true;
        }
        if (!replaced) environment.push_back(*e);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    auto pointers = [](std::vector<std::string> &strings) {
        std::vector<char *> p;
        for (std::string &s : strings) p.push_back(&s[0]);
        p.push_back(nullptr);
        return p;
    };
    std::vector<std::string> args = argv;
    std::vector<char *> argp = pointers(args), envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(rc);
        return result;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid " << program << ": " << strerror(errno);
            return result;
        }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
}

}  // namespace xeld_test
