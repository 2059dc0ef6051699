// Test support for the filter compiler: runs the real `kvc` with its output captured, writes
// policies, and reads compiled files back with the image reader.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kvc_policy_shapes.h"
#include "kvc_records.h"
#include "kvx_image.h"
#include "kvx_image_buffer.h"
#include "xeld_test_util.h"

namespace kvc_test {

inline std::string kvc_path() { return std::string(XELD_BUILD_BIN_DIR) + "/kvc"; }

struct Result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                                         // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;   // set for the run
};

// Starts kvc with args; the child does not see KVC_POLICY_KEY_FILE or XELD_ROOT unless given.
inline pid_t spawn_kvc(const std::vector<std::string> &args, const RunOptions &options, const std::string &out,
                       const std::string &err) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    unsetenv("KVC_POLICY_KEY_FILE");
    unsetenv("XELD_ROOT");
    for (const auto &e : options.env)
        setenv(e.first.c_str(), e.second.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
        _exit(126);
    std::string program = kvc_path();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

inline int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Result run_kvc(const std::vector<std::string> &args, const RunOptions &options = RunOptions()) {
    xeld_test::TempDir capture;
    Result r;
    r.status = wait_status(spawn_kvc(args, options, capture / "out", capture / "err"));
    r.out = xeld_test::ReadFile(capture / "out");
    r.err = xeld_test::ReadFile(capture / "err");
    return r;
}

// A policy document around the given lines, one element per line from line 2 on.
inline std::string policy(const std::vector<std::string> &lines) {
    std::string text = "<fset>\n";
    for (const std::string &l : lines)
        text += l + "\n";
    return text + "</fset>\n";
}

inline std::string setting(const std::string &name, const std::string &value) {
    return "<SystemSetting name=\"" + name + "\" value=\"" + value + "\"/>";
}

// The agent's port: a policy without one fails.
using kvc_shapes::agent_port;

// A policy with the agent's port set, the advanced firewall on, the lines of before, and a packet
// engine around lines.
inline std::string engine(const std::vector<std::string> &lines, const std::vector<std::string> &before = {}) {
    std::vector<std::string> all = {agent_port(), setting("advFwEnabled", "true")};
    all.insert(all.end(), before.begin(), before.end());
    all.push_back("<PacketEngine>");
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back("</PacketEngine>");
    return policy(all);
}

// A compiled file read back whole; ok() is false when the reader refused it.
class Compiled {
public:
    explicit Compiled(const std::string &path) : bytes_(read_bytes(path)), image_(bytes_) {
        ok_ = !bytes_.empty() && kvx_read_filters(image_.size(), image_.data()) == KVX_OK;
    }
    bool ok() const { return ok_; }
    kvx_root *root() { return image_.root(); }
    kvx_tables *tables() { return root()->tables; }
    kvx_packet_filter *pf() { return root()->packet_filter; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    // The file's bytes as written before scrambling (big-endian), and where a record that the read
    // copy points at lies in them: a slip in byte order or offset shows there, though writer and
    // reader share one description.
    std::vector<uint8_t> plain() const {
        std::vector<uint8_t> p = bytes_;
        kvx_test::to_plain_form(p.data(), p.size(), true);
        return p;
    }
    size_t offset_of(const void *record) { return size_t(image_.offset_of(record)); }

    static std::vector<uint8_t> read_bytes(const std::string &path) {
        std::string s = xeld_test::ReadFile(path);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

private:
    std::vector<uint8_t> bytes_;
    kvx_test::AlignedImage image_;
    bool ok_ = false;
};

// The policy written to dir/name and compiled there in raw mode; extra arguments follow.
inline Result compile_raw(const xeld_test::TempDir &dir, const std::string &text, std::vector<std::string> extra = {},
                          const std::string &name = "policy.xml") {
    xeld_test::WriteFile(dir / name, text);
    std::vector<std::string> args = {"-r", "-c", dir / name};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kvc(args);
}

} // namespace kvc_test
