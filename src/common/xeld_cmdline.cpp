// Shell command lines with single-quoted words.
#include "xeld_cmdline.h"

#include <string.h>

// Builds a shell command line from quoted words: directory and file joined by a slash in one word,
// then each argument in a word of its own, then the suffix unquoted, so that the shell still
// interprets it. LineWriter carries the position and the cut flag through the appends, and
// anything cut turns the final result into -1.
XELD_EXTERN_C_BEGIN

int escape_snprintf(char *buf, size_t size, const char *text) {
    if (!buf || size == 0) return 0;
    size_t out = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        const char *piece = (*p == '\'') ? "'\\''" : p;
        size_t len = (*p == '\'') ? 4 : 1;
        // An escape goes in whole or not at all, and one byte stays free for the NUL: a'b in 5
        // bytes gives just a, since 1 + 4 reaches 5.
        if (out + len >= size) break;
        memcpy(buf + out, piece, len);
        out += len;
    }
    buf[out] = '\0';
    return (int)out;
}

namespace {

// Appends to a fixed buffer, always NUL-terminated; remembers whether anything was cut.
struct LineWriter {
    char *buf;
    size_t size;
    size_t used;
    bool cut;

    void Raw(const char *text) {
        size_t len = strlen(text);
        if (used + len >= size) {
            cut = true;
            // used stays below size after every append, so this cannot drop below zero.
            len = size - 1 - used;
        }
        memcpy(buf + used, text, len);
        used += len;
        buf[used] = '\0';
    }
    void Escaped(const char *text) {
        size_t want = 0;
        for (const char *p = text; *p; p++) want += (*p == '\'') ? 4 : 1;
        size_t wrote = (size_t)escape_snprintf(buf + used, size - used, text);
        used += wrote;
        if (wrote < want) cut = true;
    }
};

}  // namespace

int xeld_gen_cmdline(char *buf, size_t size, const char *dir, const char *file,
                     const char *const *args, const char *suffix) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    LineWriter w{buf, size, 0, false};
    w.Raw("'");
    w.Escaped(dir ? dir : "");
    if (file && *file) {
        w.Raw("/");
        w.Escaped(file);
    }
    w.Raw("'");
    for (const char *const *a = args; a && *a; a++) {
        w.Raw(" '");
        w.Escaped(*a);
        w.Raw("'");
    }
    if (suffix && *suffix) {
        w.Raw(" ");
        w.Raw(suffix);
    }
    return w.cut ? -1 : 0;
}

XELD_EXTERN_C_END
