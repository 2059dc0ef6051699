// The trace stand-in's file for this test process, and what was traced into it. The stand-in reads
// its settings once, at its first trace call: the file is named before any case runs, every case
// of the process traces into it, and a TraceFile reads back only what came after it was made.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace trace_file_detail {

struct ProcessTrace {
    std::string path;
    ProcessTrace() {
        char name[] = "/tmp/pidroll_trace_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        setenv("KVA_TRACE_FILE", path.c_str(), 1);
    }
    ~ProcessTrace() { unlink(path.c_str()); }
};

inline ProcessTrace process_trace;

}  // namespace trace_file_detail

class TraceFile {
public:
    TraceFile() : start_(Size()) {}
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // The text of every trace line since this object was made, after "component file:line function: ".
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        std::ifstream in(trace_file_detail::process_trace.path);
        in.seekg(start_);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(": ");
            texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return texts;
    }

private:
    static std::streamoff Size() {
        struct stat st;
        return stat(trace_file_detail::process_trace.path.c_str(), &st) == 0 ? st.st_size : 0;
    }

    std::streamoff start_;
};
