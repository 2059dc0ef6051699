// Lines of the daemon's text files (ini files, override tables) read by their byte count and in
// blocks: a line of any length costs one pass over its bytes and at most the kept bytes of
// memory, and a NUL inside it is seen, never taken for its end.
#pragma once

#include <stdio.h>

#include <string>

#include "xeld_export.h"

class XELD_API XeldLineReader {
public:
    enum Ends {
        kLf,      // a line ends at "\n"; a CR stays part of it
        kAnyEol,  // at "\n", "\r" or "\r\n"
    };
    // Reads file (opened by the caller, and closed by it) from where it stands; of each line at
    // most keep bytes are kept.
    XeldLineReader(FILE *file, size_t keep, Ends ends);

    struct Line {
        std::string text;     // the line's first bytes, at most keep, its end not among them
        size_t length = 0;    // the bytes of the line, its end not counted
        bool nul = false;     // a NUL among them
    };
    // The next line; false at the end of the file (or a read error, or a stop, below) with no
    // byte left. With
    // stop_at_nul the line ends at its first NUL, the rest of it unread: a caller that refuses
    // the file then reads no further.
    bool Next(Line *line, bool stop_at_nul = false);
    // Whether the reading ended before the end of the file because a stop signal waits (blocked,
    // as during the daemon's start); bytes_read() then says how far it came.
    bool stopped() const { return stopped_; }
    size_t bytes_read() const { return read_; }

private:
    bool Fill();

    FILE *file_;
    size_t keep_;
    Ends ends_;
    bool skip_lf_ = false;
    bool stopped_ = false;
    size_t read_ = 0;  // a CR ended the last line: a LF right after it belongs to that end
    size_t begin_ = 0, end_ = 0;
    char block_[64 * 1024];
};
