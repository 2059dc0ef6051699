// Filter compiler: the error and note reporters, the end of a run, and the program's small
// reporting functions. Messages go to standard error with the XML line the parser is at and the
// error context in front (filter first, then application type, then context).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "kvc.h"

void (*kvc_exit_hook)(int status) = nullptr;

void kvc_exit(int status) {
    if (kvc_exit_hook)
        kvc_exit_hook(status);
    exit(status);
}

namespace {

constexpr int kMaxErrors = 10;

bool named(const char *s) { return s && *s; }

void report(pinfo *p, const char *kind, bool context_prefix, const char *format, va_list ap) {
    char message[1024];
    vsnprintf(message, sizeof message, format, ap);
    int line = p->parser ? int(XML_GetCurrentLineNumber(p->parser)) : 0;
    const struct erfu &e = p->erfu;
    if (named(e.filter))
        fprintf(stderr, "%d: %s: filter=\"%s\" rule=%d: %s\n", line, kind, e.filter, e.rule, message);
    else if (named(e.apptype))
        fprintf(stderr, "%d: %s: apptype=\"%s\": %s\n", line, kind, e.apptype, message);
    else if (context_prefix && named(e.context))
        fprintf(stderr, "%d: %s: context=\"%s\": %s\n", line, kind, e.context, message);
    else
        fprintf(stderr, "%d: %s: %s\n", line, kind, message);
}

} // namespace

void errf(pinfo *p, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    report(p, "error", true, format, ap);
    va_end(ap);
    if (++p->errors > kMaxErrors) {
        fprintf(stderr, "exit after %d errs\n", p->errors);
        kvc_exit(1);
    }
}

void notef(pinfo *p, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    report(p, "note", false, format, ap);
    va_end(ap);
}

void qr_panic() {
    fprintf(stderr, "internal error...exiting");
    kvc_exit(1);
}

void qr_warn(const char *format, ...) {
    if (!format)
        return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

void QR_Fingerprint_Debug(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void produce_output(const int *flag, const void *data, size_t length) {
    if (!flag || !*flag)
        return;
    fwrite(data, 1, length, stdout);
    fflush(stdout);
}
