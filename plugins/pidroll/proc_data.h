// One process record of the process-information store. Records are copied field by field; the
// times are seconds since the epoch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace Pidroll {

class ProcData {
public:
    ProcData();
    // ref_time is now; del_time and ref_count start at 0.
    ProcData(int32_t pid, int32_t container_type, const std::string &cmdline, const std::string &cmdname,
             const std::string &cmdpath);
    virtual ~ProcData();
    ProcData(const ProcData &) = default;
    ProcData &operator=(const ProcData &) = default;

    int32_t GetContainerType() const { return container_type; }
    const std::string &GetCmdLine() const { return cmdline; }
    const std::string &GetCmdName() const { return cmdname; }
    const std::string &GetCmdPath() const { return cmdpath; }
    int32_t GetPID() const { return pid; }
    uint32_t GetRefTime() const { return static_cast<uint32_t>(ref_time); }  // low 32 bits
    uint32_t GetDelTime() const { return static_cast<uint32_t>(del_time); }  // low 32 bits
    uint32_t GetRefCount() const { return ref_count; }

    // The record as one line of text, cut to fit; the buffer's last byte is always 0.
    const char *GetDebugLog(char *buffer, size_t size) const;

    int32_t pid;
    int64_t ref_time;  // creation, then the last lookup
    int64_t del_time;  // 0 until the process is reported gone
    uint32_t ref_count;  // lookups, at most 65536
    int32_t container_type;
    std::string cmdline;
    std::string cmdname;
    std::string cmdpath;
};

// Higher reference counts first.
inline bool ProcDataCompr(const ProcData &a, const ProcData &b) { return a.ref_count > b.ref_count; }

}  // namespace Pidroll
