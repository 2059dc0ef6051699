// Lines read from blocks of the file with memchr: the stream's locked getc cost a call per byte,
// which made a long line (or a file of one) stall the start that read it.
#include "xeld_line_reader.h"

#include <signal.h>
#include <string.h>

#include <algorithm>

XeldLineReader::XeldLineReader(FILE *file, size_t keep, Ends ends) : file_(file), keep_(keep), ends_(ends) {}

namespace {

// During the daemon's start every thread blocks the stop signals, so one sent meanwhile waits as
// pending until the start is done: a long read then ends at its next block, and the stop is taken
// a moment later instead of after the whole file.
bool StopPending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

}  // namespace

bool XeldLineReader::Fill() {
    begin_ = end_ = 0;
    if (StopPending()) {
        stopped_ = true;
        return false;
    }
    end_ = fread(block_, 1, sizeof block_, file_);
    read_ += end_;
    return end_ > 0;
}

bool XeldLineReader::Next(Line *line, bool stop_at_nul) {
    line->text.clear();
    line->length = 0;
    line->nul = false;
    bool any = false;
    for (;;) {
        if (begin_ == end_ && !Fill()) return any;
        if (skip_lf_) {
            skip_lf_ = false;
            if (block_[begin_] == '\n' && ++begin_ == end_) continue;
        }
        any = true;
        const char *from = block_ + begin_;
        const size_t size = end_ - begin_;
        size_t run = size;
        if (const void *lf = memchr(from, '\n', size)) run = (const char *)lf - from;
        if (ends_ == kAnyEol)
            if (const void *cr = memchr(from, '\r', run)) run = (const char *)cr - from;
        if (const void *nul = memchr(from, '\0', run)) {
            line->nul = true;
            if (stop_at_nul) run = (const char *)nul - from;
        }
        if (line->text.size() < keep_) line->text.append(from, std::min(run, keep_ - line->text.size()));
        line->length += run;
        begin_ += run;
        if (stop_at_nul && line->nul) return true;
        if (begin_ == end_) continue;  // the line goes on in the next block
        skip_lf_ = block_[begin_] == '\r';
        begin_++;
        return true;
    }
}
