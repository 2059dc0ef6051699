// The stream driver of the content inspection: a file read through the scan engine's plug-in into
// a root context, one scanner's passes over the buffered bytes, and sub-streams fed through a feed
// into child and fork contexts. Each scan_file call builds and frees its own tree: no global state.
#pragma once

#include <stddef.h>

#include "scan_ctx.h"
#include "sk_ioplugin.h"

// One pass of scan over ctx's buffered bytes: calls it until it reports, asks for more data or
// has consumed everything, then keeps up to 64 look-back bytes before `data` and moves the unread
// tail to `data`. A scanner that returns < 0 without moving the cursor or changing state or
// flags, or without moving the cursor 32 times in a row, sets SCAN_FLAG_FINISHED and ends the pass
// with nothing moved. Returns the scanner's last result (0 for an empty buffer).
int scan_buf(scan_ctx *ctx, scan_fn scan, int encoding);

// Whether a scanner's call may take its next step itself rather than return to scan_buf: the step
// went on (-1) and moved and input is left. scan_buf would make that same call: a step that moved
// leaves nothing for it to check. The scanner adds what it must know of the next step: that it
// moves whenever it goes on, since a step that stands still counts as a stall. The log mask has
// no say: a debug run reads as production does.
inline bool scan_may_chain(int rc, const uint8_t *cursor, const uint8_t *next, size_t len) {
    return rc == -1 && next > cursor && (size_t)(next - cursor) < len;
}
// The step line of a step a scanner chains itself, as scan_buf writes one for each call.
#define SCAN_LOG_CHAINED(ctx, rc, p)                                                                      \
    SCAN_LOG(ctx, "chained step: rc=%d,state=%d,mask=%jx @%jd/%jd", (int)(rc), (int)(ctx)->state, \
             (uintmax_t)(ctx)->flags, SCAN_AT(ctx, p))

// Scans the file behind plug_in from its start with scan: its first limit bytes at any read unit
// (0: all of it), read into a root of limit + 64 bytes (4096 from limit 4032 on, and for 0).
// Returns the first detection id (> 0); else, after a last pass marked end of input, a deferred
// result (scan_eval_ctx), else that pass's result; 0 when the root cannot be made.
// A failed seek or read, with the plug-in's code (-5 for a count the read cannot have given) and
// the file offset where reading stopped; failed false when the file was read to its end or limit.
// Besides, what cut a reading short without a failed read, added up over the readings given it:
// forks the full tree refused, bytes passed over unscanned, reads stopped with the buffer full.
struct scan_read_failure {
    bool failed;
    int rc;
    uint64_t offset;
    uint32_t forks_refused;
    uint64_t unscanned;
    uint32_t buffer_full;
    // Whether some of the file went unread by a reading it was due.
    bool cut_short() const { return failed || forks_refused || unscanned || buffer_full; }
};
// A failed seek or read is logged at severity 4 and ends reading as the end of the file would, its
// last pass marked end of input; failure (when given) takes the first one, and the counts.
int scan_file(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding, scan_fn scan,
              scan_read_failure *failure = nullptr);

// The last pass, end of input marked: scan_buf, and with no unread byte still one call with none
// while a fork of ctx holds bytes to give again or has not had the end of its input, so that the
// forks read to the end.
int scan_last_pass(scan_ctx *ctx, scan_fn scan, int encoding);

// The first deferred result of the tree: the root's found, its found_alt, then each fork's found
// and found_alt in list order; 0 when none is above 0.
int scan_eval_ctx(const scan_ctx *root);

// Feeds one chunk of a sub-stream into ctx (a child or fork) through feed and scans it with scan.
// encoding is the input's (the feed reads it); sniff the encoding the fed bytes are scanned in, or
// -1 for the encoding sniffer: the stream is then scanned as encoding 0, and a UTF-16 answer adds
// a kind-1 fork that rescans it as that encoding. *result takes a detection (> 0);
// the return is the input bytes consumed, all of in_len once *result > 0. No ctx (a child that
// could not be made) consumes nothing. Bit 0 of final, or ctx's SCAN_FLAG_EOF, marks the last
// feed: it is scanned even when it brings no bytes.
size_t scan_next_buf(scan_ctx *ctx, scan_feed_fn feed, scan_fn scan, const uint8_t *in, size_t in_len,
                     int encoding, int sniff, unsigned final, int *result);
// A chunk of the sub-stream that ctx's child reads (a value, raw text, a URL), fed as scan_next_buf
// does. Without a child (the tree is full, or no memory) the chunk is passed over: taken as
// consumed and counted in the root's unscanned bytes, which scan_file logs.
size_t scan_next_child_buf(scan_ctx *ctx, scan_feed_fn feed, scan_fn scan, const uint8_t *in, size_t in_len,
                           int encoding, int sniff, unsigned final, int *result);
