// Trace file and test settings of the stand-in engine, read from the environment at each call so
// that a test can change them between calls. Trace lines are whole lines, appended under one lock.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "engine.h"

namespace sk {
namespace {

// Builds one trace line for each Call object and reads test settings from the environment. The
// constructor starts the line with the call's name, num, hex, text and note append to it, and done
// writes it out with the return code, which it hands back unchanged. Whether to trace is settled
// at construction, so an untraced call builds no text. The mutex covers the open, write and close
// of a line.
std::mutex trace_mutex;

// An empty variable counts as unset, so callers test only for NULL.
const char *setting(const char *name) {
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? value : NULL;
}

void append_line(const char *path, const std::string &line) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    // O_APPEND puts each write at the file's current end. If the open fails, the line is dropped
    // and the traced call goes on.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string whole = line + "\n";
    ssize_t ignored = write(fd, whole.data(), whole.size());
    (void)ignored;
    close(fd);
}

// The code XELD_SK_FAIL chooses for a call ("SKInit=-1,SKEncBackupFile=-3"), or 0.
int chosen_failure(const char *call) {
    const char *list = setting("XELD_SK_FAIL");
    if (list == NULL)
        return 0;
    size_t length = strlen(call);
    for (const char *at = list; at != NULL;) {
        // The '=' test keeps a name from matching a longer one that begins with it. atoi stops at
        // the comma, so "SKInit=-1,SKEncBackupFile=-3" gives -1 for SKInit.
        if (strncmp(at, call, length) == 0 && at[length] == '=')
            return atoi(at + length + 1);
        at = strchr(at, ',');
        if (at != NULL)
            at++;
    }
    return 0;
}

}  // namespace

Call::Call(const char *name) : name_(name), tracing_(setting("XELD_SK_TRACE") != NULL) {
    if (tracing_)
        line_ = name;
}

Call &Call::num(const char *key, int64_t value) {
    if (tracing_)
        line_ += " " + std::string(key) + "=" + std::to_string(value);
    return *this;
}

Call &Call::hex(const char *key, uint64_t value) {
    if (tracing_) {
        char text[24];
        snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        line_ += " " + std::string(key) + "=" + text;
    }
    return *this;
}

Call &Call::text(const char *key, const char *value) {
    if (tracing_)
        line_ += " " + std::string(key) + "=\"" + (value != NULL ? value : "(null)") + "\"";
    return *this;
}

Call &Call::note(const std::string &text) {
    if (tracing_)
        line_ += " (" + text + ")";
    return *this;
}

int Call::injected() const { return chosen_failure(name_); }

int Call::done(int rc) {
    if (tracing_) {
        // Read again here: if the variable was unset since construction, the line is dropped.
        const char *path = setting("XELD_SK_TRACE");
        if (path != NULL)
            append_line(path, line_ + " rc=" + std::to_string(rc));
    }
    return rc;
}

int64_t encode_delay_ms() {
    const char *value = setting("XELD_SK_ENCODE_DELAY_MS");
    return value != NULL ? atoll(value) : 0;
}

bool chosen_data_type(int16_t &type, int16_t &subtype) {
    const char *value = setting("XELD_SK_DATA_TYPE");
    if (value == NULL)
        return false;
    char *end;
    long first = strtol(value, &end, 0);
    if (*end != ',')
        return false;
    long second = strtol(end + 1, &end, 0);
    if (*end != '\0')
        return false;
    // Stored only once both numbers parsed, so a false result leaves the caller's values alone.
    // Base 0 also takes hex: "0x10,2" gives 16 and 2.
    type = static_cast<int16_t>(first);
    subtype = static_cast<int16_t>(second);
    return true;
}

std::array<uint32_t, 4> version() {
    std::array<uint32_t, 4> words = {10, 0, 0, 1000};
    const char *value = setting("XELD_SK_VERSION");
    unsigned a, b, c, d;
    // All four numbers are needed: "11.2.3" converts three and the default stays.
    if (value != NULL && sscanf(value, "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
        words = {a, b, c, d};
    return words;
}

}  // namespace sk
