// The command socket server of the agent bridge: the listening loop of the module main thread,
// one thread per agent connection (at most 64 at once), and the watchdog over those threads.
// Every connection thread is joined before the loop's thread returns, so none outlives the
// module's code.
#pragma once

#include <stdint.h>

#include <wx/stream.h>

#include "xeld_cmd_handler.h"
#include "xeld_event.h"

// The request dispatcher: header, body (NULL when data_len is 0) and its length; the UTF-8 bytes
// written to text become the reply text; a binary reply is a malloc'ed buffer left in *reply with
// its length in *reply_len (the server frees it). Returns the reply's result code. Runs on the
// connection thread, several at once.
typedef int32_t (*cmd_handler_do_rq_func)(const KvAmRqHdr *hdr, const void *body, uint32_t len,
                                         wxOutputStream &text, void **reply, uint32_t *reply_len);

// Every request goes through this pointer (a C name: tests set their own through dlsym); it starts
// as the request dispatcher do_rq (am_commands.h).
extern "C" cmd_handler_do_rq_func cmd_handler_do_rq;

// All bodies held at once, read or in their command, at their cost, stay within this. A body
// that does not fit waits for room instead of being refused: a body up to kLargeBody is charged
// whole at its header, in arrival order; a larger one waits unread for the one large-body read
// turn and is then charged as its bytes arrive.
const uint64_t kBodyBudget = 64u << 20;
const uint32_t kLargeBody = 1u << 20;

// The largest body a request code may carry, and what each of its bytes costs the budget of the
// bodies held at once (more than 1 when the command makes a larger copy of it). A header over the
// limit is answered -1 and its connection closed before any body is allocated. max_len times
// cost_per_byte is at most kBodyBudget, so that every body can be held at once.
struct cmd_body_limit {
    uint32_t max_len;
    uint32_t cost_per_byte;
};
typedef cmd_body_limit (*cmd_handler_body_limit_func)(int32_t code);

// Asked for every header, beside cmd_handler_do_rq and replaced with it; starts as the request
// dispatcher's table, do_rq_body_limit (am_commands.h).
extern "C" cmd_handler_body_limit_func cmd_handler_body_limit;

struct CmdConnectionState;   // cmd_handler_globals.h

// Serves the requests of one connection until it ends, without closing fd: the connection
// thread's loop, which the fuzz target drives over a socket pair.
void am_cmd_serve_connection(int fd, CmdConnectionState &state);

// The server loop: returns once am_cmd_handler_stop is set (within half a second) or the wait
// fails, after every connection thread has ended.
void am_cmd_handler();

// Watchdog summary over the live connection threads.
struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;   // 1: a thread is over time serving a code other than 18 and 30
};

void get_xeld_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info);
// Event 0x132013: stores shouldRestart as a u32 into the result the sender attached (at least 4
// bytes); -1 without one.
int handle_check_cmd_thread_status(xeld_event *event);

// Logs a request header at level 3, one line per field (a diagnostic; the server does not call it).
void printRQ(const KvAmRqHdr *hdr);
