// Stand-in for the agent core's tracing. The settings are read once; each line is one append-mode
// write, so lines written by several threads stay whole.
#include "kva_trace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

struct TraceSettings {
    int fd = -1;
    bool all_components = true;
    std::string components;  // ",name,name," when limited

    TraceSettings() {
        const char *path = getenv("KVA_TRACE_FILE");
        if (path == nullptr || *path == '\0') return;
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const char *names = getenv("KVA_TRACE_COMPONENTS");
        if (names != nullptr) {
            all_components = false;
            components = std::string(",") + names + ",";
        }
    }
};

const TraceSettings &Settings() {
    static const TraceSettings settings;
    return settings;
}

// Component names are plain ASCII; anything else becomes '?'.
std::string Narrow(const wchar_t *text) {
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) out += (*text > 0 && *text < 0x80) ? char(*text) : '?';
    return out;
}

}  // namespace

namespace KvaCore {

bool LogTraceIsEnabled(const wchar_t *component) {
    const TraceSettings &s = Settings();
    if (s.fd < 0) return false;
    return s.all_components || s.components.find("," + Narrow(component) + ",") != std::string::npos;
}

void LogTrace(const wchar_t *component, const char *source_file, int line, const char *function,
              const char *text) {
    const TraceSettings &s = Settings();
    if (s.fd < 0) return;
    std::string out = Narrow(component) + " " + (source_file ? source_file : "?") + ":" + std::to_string(line) +
                      " " + (function ? function : "?") + ": " + (text ? text : "") + "\n";
    ssize_t written = write(s.fd, out.data(), out.size());
    (void)written;  // a lost trace line is not worth failing the caller over
}

}  // namespace KvaCore
