// A whole file through one scanner: sequential reads through the scan engine's file access
// plug-in into a root context, a last pass marked end of input, then the deferred results. The
// tree is freed on every path; the file position is never revisited.
#include "scanctrl_options.h"
#include "scan_stream.h"

namespace {

constexpr size_t kRootSize = 4096;

size_t root_size(size_t limit) {
    return limit >= 1 && limit <= kRootSize - SCAN_LOOKBACK - 1 ? limit + SCAN_LOOKBACK : kRootSize;
}

// A context's deferred result: found, else found_alt; logged when taken.
int deferred(const scan_ctx *ctx) {
    const int32_t slots[2] = {ctx->found, ctx->found_alt};
    for (int i = 0; i < 2; ++i) {
        if (slots[i] > 0) {
            XELD_LOG(LOG_NOTICE, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)", i, slots[i], (int)ctx->kind,
                     (int)ctx->depth);
            return slots[i];
        }
    }
    return 0;
}

const char *file_name(const scan_ctx *root) { return root->name ? root->name : ""; }

// Bytes that readings of the file had to pass over unscanned, once for the file.
void log_unscanned(const scan_ctx *root) {
    if (root->unscanned)
        XELD_LOG(LOG_WARNING, "scna_file() %s: %ju bytes passed over unscanned (too many readings or a value too long)",
                 file_name(root), (uintmax_t)root->unscanned);
}

// A seek or read that failed at offset: the rest of the file is unread, which is no clean end.
void fail_read(const scan_ctx *root, int rc, uint64_t offset, scan_read_failure *failure) {
    XELD_LOG(LOG_WARNING, "scna_file() %s: reading failed at %ju: %d, the rest is unscanned", file_name(root),
             (uintmax_t)offset, rc);
    if (failure && !failure->failed) {
        failure->failed = true;
        failure->rc = rc;
        failure->offset = offset;
    }
}

// Readings the full tree could not fork, once for the file: with them, what they would have read
// went unread.
void log_refused_forks(const scan_ctx *root) {
    if (root->forks_refused)
        XELD_LOG(LOG_WARNING, "scna_file() %s: %u forked readings not made (too many readings)", file_name(root),
                 (unsigned)root->forks_refused);
}

// What the tree passed over, said and handed to the caller, before the tree is freed.
void end_tree(scan_ctx *root, scan_read_failure *failure) {
    log_unscanned(root);
    log_refused_forks(root);
    if (failure) {
        failure->forks_refused += root->forks_refused;
        failure->unscanned += root->unscanned;
    }
    scan_free_ctx(root);
}

// Reads until the limit, a detection, a failed read or the end of the file. Returns a detection
// or 0.
int read_and_scan(SKIOPlugIn *plug_in, scan_ctx *root, size_t limit, int encoding, scan_fn scan,
                  scan_read_failure *failure) {
    while (limit == 0 || root->total < limit) {
        size_t room = root->end - root->fill;
        if (room == 0) {
            // A scanner that holds all the buffer would have the read fail as at the end of the
            // file, and the rest go unread without a word.
            XELD_LOG(LOG_WARNING, "scna_file() %s: reading stopped at %ju: the buffer is full", file_name(root),
                     (uintmax_t)root->total);
            if (failure) failure->buffer_full++;
            return 0;
        }
        size_t n = room;
        int32_t unit = sctrl_debug_read_unit;
        if (unit >= 1 && (size_t)unit < room) n = (size_t)unit;
        // Never past the limit: what the scan reads must not hang on the read unit.
        if (limit != 0 && n > limit - root->total) n = (size_t)(limit - root->total);
        int32_t got = 0;
        int rc = plug_in->cf_Read(plug_in->cf_Handle, root->fill, (int64_t)n, &got);
        // A count beyond the read's size is a broken plug-in: taken as a failed read. Only rc 0
        // with nothing read is the end of the file.
        if (rc != 0 || got <= 0 || (size_t)got > n) {
            XELD_LOG(LOG_DEBUG, "skioplugin->cf_Read(%ld) = %d failed: %d", (long)room, (int)got, rc);
            if (rc != 0 || got != 0) fail_read(root, rc != 0 ? rc : -5, root->total, failure);
            return 0;
        }
        root->fill += got;
        root->total += (uint64_t)got;
        int result = scan_buf(root, scan, encoding);
        if (result > 0) return result;
    }
    return 0;
}

}  // namespace

int scan_eval_ctx(const scan_ctx *root) {
    if (int found = deferred(root)) return found;
    for (const scan_fork *fork = root->forks; fork; fork = fork->next)
        if (int found = deferred(fork->ctx)) return found;
    return 0;
}

int scan_file(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding, scan_fn scan,
              scan_read_failure *failure) {
    scan_ctx *root = scan_new_ctx(nullptr, root_size(limit), 0);
    if (!root) {
        XELD_LOG(LOG_ERR, "scan_new_ctx() failed");
        return 0;
    }
    root->name = name;
    int32_t position = 0;
    // A record without its head's operations cannot be read: scanned as an empty file.
    int rc = plug_in && plug_in->cf_Seek && plug_in->cf_Read
                 ? plug_in->cf_Seek(plug_in->cf_Handle, 0, &position, 0)
                 : -22;
    if (rc != 0 || position != 0) {
        XELD_LOG(LOG_ERR, "skioplugin->cf_Seek() = %d failed: %d", (int)position, rc);
        fail_read(root, rc != 0 ? rc : -5, 0, failure);
    } else if (int found = read_and_scan(plug_in, root, limit, encoding, scan, failure)) {
        XELD_LOG(LOG_NOTICE, "scna_file() EOF: found = %d", found);
        end_tree(root, failure);
        return found;
    }
    root->flags |= SCAN_FLAG_EOF;
    int result = scan_last_pass(root, scan, encoding);
    XELD_LOG(LOG_NOTICE, "scna_file() EOF: scan_buf() = %d", result);
    if (result <= 0) {
        int found = scan_eval_ctx(root);
        XELD_LOG(LOG_NOTICE, "scna_file() EOF: scan_eval_ctx() = %d", found);
        if (found > 0) result = found;
    }
    end_tree(root, failure);
    return result;
}
