// Helpers for tests that work on real files: a temporary folder removed afterwards, file reading.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace xeld_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object ends
// (kept when XELD_TEST_KEEP is set, to look at after a failure).
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/xeld-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp " << pattern;
        path_ = buf.data();
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (getenv("XELD_TEST_KEEP")) return;
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void WriteFile(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Lines of the file that contain needle.
inline std::vector<std::string> Grep(const std::string &path, const std::string &needle) {
    std::vector<std::string> found;
    for (const std::string &line : ReadLines(path))
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace xeld_test
