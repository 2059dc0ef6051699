// Stand-in for the agent core's tracing: a per-component gate and one call per trace line.
// Safe to call from any thread.
#pragma once

#include <wchar.h>

namespace KvaCore {

__attribute__((visibility("default"))) bool LogTraceIsEnabled(const wchar_t *component);

__attribute__((visibility("default"))) void LogTrace(const wchar_t *component, const char *source_file,
                                                     int line, const char *function, const char *text);

}  // namespace KvaCore
