// Points the trace stand-in at a fresh file for this test process and reads back what was traced.
// Create it before the first trace call of the process: the stand-in reads its settings once.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class TraceFile {
public:
    TraceFile() {
        char name[] = "/tmp/pidroll_trace_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
        setenv("KVA_TRACE_FILE", path_.c_str(), 1);
    }
    ~TraceFile() { unlink(path_.c_str()); }
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // The text of every trace line, after "component file:line function: ".
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(": ");
            texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return texts;
    }

private:
    std::string path_;
};
