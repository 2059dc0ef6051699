// The log tests' fixture: logging into a temporary folder that is also the working directory,
// with a gate that parks the real writer thread at the top of its loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "xeld_log.h"
#include "xeld_log_internal.h"
#include "xeld_prefix.h"
#include "xeld_test_util.h"

// Parks the writer (through xeld_log_set_writer_hook) while held, instead of sleeping.
class WriterGate {
public:
    void Hold() {
        std::lock_guard<std::mutex> l(m_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void WaitParked() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return parked_; });
    }
    // Waits until the writer has begun its n-th turn (it has finished the turns before).
    void WaitForTurn(int n) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return turns_ >= n; });
    }
    static void Hook(void *gate) { static_cast<WriterGate *>(gate)->Park(); }

private:
    void Park() {
        std::unique_lock<std::mutex> l(m_);
        turns_++;
        cv_.notify_all();
        if (!held_) return;
        parked_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !held_; });
        parked_ = false;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool parked_ = false;
    int turns_ = 0;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        // Built now, so that its own first line does not land among a test's records.
        XELDPrefix::GetInstance();
        xeld_log_path = strdup(dir_.path().c_str());
        xeld_log_set_writer_hook(WriterGate::Hook, &gate_);
    }
    void TearDown() override {
        gate_.Release();
        xeld_log_fini();
        xeld_log_set_writer_hook(NULL, NULL);
        ASSERT_EQ(0, chdir("/"));
    }
    std::string MainLog() const { return dir_ / "kv_am.log"; }
    std::string Path(const std::string &name) const { return dir_ / name; }

    xeld_test::TempDir dir_;
    WriterGate gate_;
};
