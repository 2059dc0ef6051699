// Fuzz target: a byte stream of agent requests on one connection, read by the command server's
// request reader and served by the real request dispatcher, over a socket pair instead of the
// listening socket. Each input is one connection; its replies are drained by a second thread.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <wx/log.h>

#include "am_cmd_server.h"
#include "cmd_handler_globals.h"
#include "xeld_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xeld_log_mask = 0;   // the lines would only go to standard error
    // The request's own switch mutes only the daemon's log bridge on the main thread, which
    // serves here: wx's default target would print the reader's warning for every input.
    wxLog::EnableLogging(false);
    // The configuration pushes store their files in the working directory.
    if (mkdir(XELD_FUZZ_WORK_DIR, 0700) != 0 && errno != EEXIST) abort();
    if (chdir(XELD_FUZZ_WORK_DIR) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    // The agent's side: the whole input, then the end of its requests; the replies read to the end.
    std::thread agent([&] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        shutdown(fds[1], SHUT_WR);
        char reply[4096];
        while (recv(fds[1], reply, sizeof reply, 0) > 0) {
        }
    });
    CmdConnectionState state;
    am_cmd_serve_connection(fds[0], state);
    close(fds[0]);
    agent.join();
    close(fds[1]);
    am_cmd_handler_stop.store(0);   // the agent's stop request (code 33) sets it for good
    return 0;
}
