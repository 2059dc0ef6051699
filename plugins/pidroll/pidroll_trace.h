// Trace lines of the process-information module, through the agent core's tracing under the
// component "pidroll". Nothing is formatted while tracing is off.
#pragma once

namespace Pidroll {

bool TraceOn();
void Trace(const char *source_file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace Pidroll

#define PIDROLL_TRACE(...)                                                                         \
    do {                                                                                           \
        if (Pidroll::TraceOn()) Pidroll::Trace(__FILE__, __LINE__, __func__, __VA_ARGS__);         \
    } while (0)
