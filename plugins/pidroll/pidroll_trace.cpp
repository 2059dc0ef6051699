// Trace lines of the process-information module through the agent core's tracing.
#include "pidroll_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "kva_trace.h"

namespace Pidroll {

namespace {
const wchar_t kComponent[] = L"pidroll";
}

bool TraceOn() { return KvaCore::LogTraceIsEnabled(kComponent); }

void Trace(const char *source_file, int line, const char *function, const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KvaCore::LogTrace(kComponent, source_file, line, function, text);
}

}  // namespace Pidroll
