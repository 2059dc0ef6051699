// Fixture of the daemon tests: a private install root (XELD_ROOT) laid out like an installation,
// with a content key, an enciphered feature map of test modules (made with xeld-content), an ini
// file, and the real xeld started in it. What the daemon did is read from its log file.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xeld_run.h"
#include "xeld_test_util.h"

namespace xeld_test {

const char kXeld[] = XELD_BUILD_BIN_DIR "/xeld";
const char kReady[] = "Change XELD state ready done";

// One module of the feature map's CORE feature.
struct MapModule {
    std::string file;  // shared object in the build's library directory
    unsigned id;
    std::string args;
};

// A test module (tests/daemon/modules) of the given id.
inline MapModule TestModule(unsigned id, const std::string &args = "") {
    char file[64];
    snprintf(file, sizeof file, "libxeld_testmod_%x.so", id);
    return {file, id, args};
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_dir_ = root_ / "opt/kv_agent/lib/";
        work_dir_ = root_ / "var/opt/kv_agent/am/";
        ASSERT_EQ(0, g_mkdir_with_parents(lib_dir_.c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents(work_dir_.c_str(), 0755));
        ASSERT_EQ(0, Tool({"genkey"}).status);
        // A crash test's core file has no use here.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }

    std::vector<std::string> Env() const { return {"XELD_ROOT=" + root_.path()}; }

    RunResult Tool(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"xeld-content"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult run = RunProgram(XELD_BUILD_BIN_DIR "/xeld-content", argv, Env());
        EXPECT_EQ(0, run.status) << run.out << run.err;
        return run;
    }

    // The modules' shared objects are linked into the library directory; the map is enciphered
    // into the working directory.
    void WriteFeatureMap(const std::vector<MapModule> &core) {
        std::string xml = "<features><platform platform='0'><feature name='CORE'>";
        for (const MapModule &m : core) {
            const std::string link = lib_dir_ + m.file;
            unlink(link.c_str());
            ASSERT_EQ(0, symlink((std::string(XELD_BUILD_LIB_DIR) + "/" + m.file).c_str(), link.c_str())) << link;
            char id[16];
            snprintf(id, sizeof id, "0x%x", m.id);
            xml += "<module name='" + m.file + "' id='" + id + "' args='" + m.args + "'/>";
        }
        xml += "</feature></platform></features>\n";
        WriteFile(root_ / "mapping.xml", xml);
        Tool({"encrypt", root_ / "mapping.xml", MapFile()});
    }

    std::string MapFile() const { return work_dir_ + "feature_set_mapping.cfg"; }
    // In the working directory unless the test moved the log with -g (log_dir_).
    std::string LogFile() const { return (log_dir_.empty() ? work_dir_ : log_dir_ + "/") + "kv_am.log"; }
    void WriteIni(const std::string &text) { WriteFile(work_dir_ + "kv_am.ini", text); }

    // xeld -n with the given options, in the background; its standard output to out_fd when given.
    void Start(const std::vector<std::string> &options = {}, int out_fd = -1) {
        std::vector<std::string> argv = {"xeld", "-n"};
        argv.insert(argv.end(), options.begin(), options.end());
        daemon_.reset(new RunningProgram(kXeld, argv, Env(), out_fd));
    }
    void Signal(int sig) { daemon_->Signal(sig); }
    void SignalMainThread(int sig) { daemon_->SignalMainThread(sig); }
    // Waits for the daemon to end by itself.
    RunResult Finish(int timeout_s = 60) { return daemon_->Finish(timeout_s); }
    // xeld with the given arguments, to its end.
    RunResult Run(const std::vector<std::string> &argv) { return RunProgram(kXeld, argv, Env()); }

    // Polls the log file until count lines hold text; false after timeout_s seconds or when the
    // daemon has ended without writing them.
    bool WaitForLog(const std::string &text, int timeout_s = 60, size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Grep(LogFile(), text).size() >= count) return true;
            if (daemon_ && !daemon_->Running()) return Grep(LogFile(), text).size() >= count;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    size_t LogCount(const std::string &text) const { return Grep(LogFile(), text).size(); }
    bool LogHas(const std::string &text) const { return LogCount(text) > 0; }
    // Index of the first log line after line `after` that holds text, or -1.
    int LogIndex(const std::string &text, int after = -1) const {
        const std::vector<std::string> lines = ReadLines(LogFile());
        for (size_t i = after + 1; i < lines.size(); i++)
            if (lines[i].find(text) != std::string::npos) return (int)i;
        return -1;
    }
    // Every text appears in the log, each in a line after the one before it.
    void ExpectLogOrder(const std::vector<std::string> &texts) {
        int previous = -1;
        for (size_t i = 0; i < texts.size(); i++) {
            previous = LogIndex(texts[i], previous);
            if (previous < 0) {
                ADD_FAILURE() << texts[i] << (i > 0 ? " not after " + texts[i - 1] : " missing");
                return;
            }
        }
    }

    TempDir root_;
    std::string lib_dir_;
    std::string work_dir_;
    std::string log_dir_;
    std::unique_ptr<RunningProgram> daemon_;
};

}  // namespace xeld_test
