// FileTypeHelper without a context of the caller's: the clone request to scan control, answered
// by a recorder module at 0x47d000 through the real module manager, and the end of every context
// it was given, seen in the stand-in engine's trace; both callbacks on many threads at once.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch_fixture.h"
#include "metainv_fixture.h"
#include "metainv_helpers.h"
#include "sk_engine.h"

namespace {

using metainv_test::EngineTrace;
using metainv_test::MetaQuery;
using metainv_test::ScopedEnv;

class CloneTest : public DispatchTest {
protected:
    // Loads the recorder in scan control's place; its clone answer is a new engine context, or 0.
    void BootScanControl(bool answer) {
        AddLibrary(RECORDER_SCANCTRL, "dispatch_recorder_47d000");
        ASSERT_TRUE(Boot());
        recorder_set_hook([this, answer](uint32_t, xeld_event *event, void **, uint64_t *) {
            if (event->event_id != XELD_EVENT_SCANENGINE_CLONE_SKC || event->result_size != sizeof(int64_t))
                return -1;
            SKHandle handle = 0;
            if (answer) {
                EXPECT_EQ(0, SKInit(0, "XEL", 0, &handle));
            }
            *static_cast<int64_t *>(event->result) = handle;
            std::lock_guard<std::mutex> lock(mutex_);
            vm_ids_.push_back(static_cast<const char *>(event->payload));
            handles_.push_back(handle);
            return 0;
        });
    }
    std::string File(const std::string &name, const std::string &content) {
        xeld_test::WriteFile(dir_ / name, content);
        return dir_ / name;
    }

    EngineTrace trace_{dir_ / "trace"};
    std::mutex mutex_;
    std::vector<std::string> vm_ids_;
    std::vector<SKHandle> handles_;
};

// Whatever the outcome, the cloned context is ended exactly once.
TEST_F(CloneTest, ClonedContextEndedOnceOnEveryWayOut) {
    BootScanControl(true);
    const std::string text = File("text", "plain text\n");
    const struct {
        const char *name;
        std::string path;
        std::string failure;
        int rc;
    } cases[] = {
        {"type found", text, "", 0},
        {"no plug-in", dir_ / "missing", "", 3},
        {"engine failure", text, "SKResourceDataType=-8", 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        ScopedEnv failure("XELD_SK_FAIL", c.failure);
        MetaQuery q(c.path, KVINV_META_DATA_TYPE, "vm-" + std::to_string(i));
        EXPECT_EQ(c.rc, FileTypeHelper(&q.input, &q.output, &q.context));
        ASSERT_EQ(i + 1, handles_.size());
        EXPECT_EQ("vm-" + std::to_string(i), vm_ids_[i]);
        EXPECT_EQ(1u, trace_.Quits(handles_[i]));
        if (c.rc == 0) {
            EXPECT_EQ(29, q.output.data_type);
        }
    }
    EXPECT_EQ(std::vector<uint32_t>(3, XELD_EVENT_SCANENGINE_CLONE_SKC), EventsOf(RECORDER_SCANCTRL));
    EXPECT_TRUE(Logged(LOG_ERR, "Invalid IOPlugin for file type calculation"));
}

// Scan control that leaves the slot at 0, or no scan control at all: 3 and nothing to end.
TEST_F(CloneTest, NoContextFromScanControl) {
    BootScanControl(false);
    MetaQuery q(File("text", "plain text\n"), KVINV_META_DATA_TYPE);
    EXPECT_EQ(3, FileTypeHelper(&q.input, &q.output, &q.context));
    EXPECT_EQ(1u, handles_.size());
    EXPECT_TRUE(Logged(LOG_ERR, "Invalid skc for file type calculation"));
    EXPECT_TRUE(trace_.Calls("SKQuit").empty());
    EXPECT_TRUE(trace_.Calls("SKResourceDataType").empty());
}

TEST_F(CloneTest, WithoutScanControlLoaded) {
    ASSERT_TRUE(Boot());
    MetaQuery q(File("text", "plain text\n"), KVINV_META_DATA_TYPE);
    EXPECT_EQ(3, FileTypeHelper(&q.input, &q.output, &q.context));
    EXPECT_TRUE(Logged(LOG_ERR, "Invalid skc for file type calculation"));
}

// A context of the caller's: no clone is asked for and the context is not ended.
TEST_F(CloneTest, CallerContextNeedsNoClone) {
    BootScanControl(true);
    SKHandle own = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &own));
    MetaQuery q(File("text", "plain text\n"), KVINV_META_DATA_TYPE);
    q.context.skc_slot = &own;
    EXPECT_EQ(0, FileTypeHelper(&q.input, &q.output, &q.context));
    EXPECT_EQ(29, q.output.data_type);
    EXPECT_TRUE(EventsOf(RECORDER_SCANCTRL).empty());
    EXPECT_EQ(0u, trace_.Quits(own));
    EXPECT_EQ(0, SKQuit(own));
}

// Both callbacks on many threads at once, each call with its own file, clone and plug-in.
TEST_F(CloneTest, CallsOnManyThreadsShareNothing) {
    BootScanControl(true);
    const int kThreads = 8, kCalls = 10;
    std::vector<std::string> paths, sha1s;
    for (int t = 0; t < kThreads; t++) {
        std::string content(5000 + t, static_cast<char>('a' + t));
        paths.push_back(File("f" + std::to_string(t), content));
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(content.data()), content.size(), digest);
        sha1s.push_back(xeld_test::Hex(digest, sizeof digest));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; i++) {
                MetaQuery q(paths[t], KVINV_META_SHA1 | KVINV_META_DATA_TYPE);
                EXPECT_EQ(0, HashHelper(&q.input, &q.output, &q.context));
                EXPECT_EQ(0, FileTypeHelper(&q.input, &q.output, &q.context));
                EXPECT_EQ(sha1s[t], q.Sha1());
                EXPECT_EQ(29, q.output.data_type);
            }
        });
    for (std::thread &thread : threads) thread.join();
    ASSERT_EQ(size_t(kThreads * kCalls), handles_.size());
    for (SKHandle handle : handles_) EXPECT_EQ(1u, trace_.Quits(handle)) << handle;
}

}  // namespace
