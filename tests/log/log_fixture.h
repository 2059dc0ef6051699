// The log tests' fixture: logging into a temporary folder that is also the working directory,
// with a gate that parks the real writer thread at the top of its loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "xeld_log.h"
#include "xeld_log_internal.h"
#include "xeld_prefix.h"
#include "xeld_test_util.h"

// The log's counters are process-wide and never go back, and a thread keeps its uuid.
XELD_TEST_ONE_CASE_PER_PROCESS();

// The writer's hook (xeld_log_set_writer_hook): the gate parks it at the top of its loop while held.
inline void PassWriterGate(void *gate) { static_cast<xeld_test::HoldGate *>(gate)->Pass(); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        // Built now, so that its own first line does not land among a test's records.
        XELDPrefix::GetInstance();
        xeld_log_path = strdup(dir_.path().c_str());
        xeld_log_set_writer_hook(PassWriterGate, &gate_);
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
    xeld_test::HoldGate gate_;
};
