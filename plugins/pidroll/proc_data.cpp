// One process record of the process-information store and its text form.
#include "proc_data.h"

#include <stdio.h>
#include <time.h>

namespace Pidroll {

// Builds process records and renders one as text. GetDebugLog turns both times into text through
// FormatTime, then assembles the line in the caller's buffer. No lock is taken here, so the record
// must not change during the call; ProcList formats either under its mutex or from a copy.
ProcData::ProcData() : pid(0), ref_time(0), del_time(0), ref_count(0), container_type(0) {}

ProcData::ProcData(int32_t pid_, int32_t container_type_, const std::string &cmdline_,
                   const std::string &cmdname_, const std::string &cmdpath_)
    : pid(pid_),
      ref_time(time(nullptr)),
      del_time(0),
      ref_count(0),
      container_type(container_type_),
      cmdline(cmdline_),
      cmdname(cmdname_),
      cmdpath(cmdpath_) {}

ProcData::~ProcData() {}

namespace {

// Local time of t, or an empty text for 0 and for a time that cannot be formatted.
void FormatTime(int64_t t, char *out, size_t size) {
    out[0] = '\0';
    if (t == 0) return;
    time_t when = static_cast<time_t>(t);
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return;
    // strftime answers 0 when the text does not fit and then leaves the buffer's content
    // unspecified, hence the reset.
    if (strftime(out, size, "%Y-%m-%d %H:%M:%S", &local) == 0) out[0] = '\0';
}

}  // namespace

const char *ProcData::GetDebugLog(char *buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return buffer;
    char ref[64];
    char del[64];
    FormatTime(ref_time, ref, sizeof ref);
    FormatTime(del_time, del, sizeof del);
    // The command line comes last, so a short buffer cuts it first. A negative result is a
    // formatting failure, not a cut; the fallback leaves out the texts.
    if (snprintf(buffer, size,
                 "pid = %d, ref_time = %s, del_time = %s, ref_count = %u, container_type = %d, cmdname = %s, "
                 "cmdpath = %s, cmdline = %s",
                 pid, ref, del, ref_count, container_type, cmdname.c_str(), cmdpath.c_str(), cmdline.c_str()) < 0)
        snprintf(buffer, size, "pid = %d, ref_time = %s, del_time = %s, ref_count = %u", pid, ref, del, ref_count);
    buffer[size - 1] = '\0';
    return buffer;
}

}  // namespace Pidroll
