// The process question of the exclusion check against a recorder in the process exclusion
// module's place (0x24b000), loaded by the real module manager and answering through its hook:
// what is sent, when nothing is sent, and how the one-byte reply decides.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "config_fixture.h"
#include "dispatch_fixture.h"
#include "scanctrl_exclude.h"
#include "scanctrl_scan.h"
#include "xeld_event_ids.h"
#include "xeld_exception.h"

namespace {

using config_test::Lists;

// What the recorder saw of one question, read inside its delivery.
struct Question {
    uint32_t event_id = 0, src = 0, synchronous = 0;
    uint64_t payload_size = 0;
    bool has_release = true;
    uint32_t flags = 0;
    std::string path;
};

class ProcessQuestionTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        AddLibrary(XELD_MODULE_ID_EXCEPTION, "dispatch_recorder_exception");
        ASSERT_TRUE(Boot());
    }

    // The recorder answers reply (a byte; -1: no reply at all) and notes what it was asked.
    void Answer(int reply) {
        recorder_set_hook([this, reply](uint32_t, xeld_event *e, void **result, uint64_t *result_size) {
            Question q;
            q.event_id = e->event_id;
            q.src = e->src;
            q.synchronous = e->synchronous;
            q.payload_size = e->payload_size;
            q.has_release = e->payload_release != nullptr;
            if (e->payload && e->payload_size == sizeof(xeld_exception_match_request)) {
                const auto *request = static_cast<const xeld_exception_match_request *>(e->payload);
                q.flags = request->flags;
                q.path = request->path ? request->path : "(null)";
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                questions_.push_back(q);
            }
            if (reply >= 0) {
                uint8_t *byte = static_cast<uint8_t *>(malloc(1));
                *byte = (uint8_t)reply;
                *result = byte;
                *result_size = 1;
            }
            return 0;
        });
    }

    int Check(const Lists &lists, const char *path, const char *process, uint8_t volume_kind = 0) {
        scanctrl_am_config_info *info = config_test::NewRecord(lists);
        xeld_scan_result *r = xeld_event_new_scan_result();
        r->path = strdup(path);
        r->process_path = process ? strdup(process) : nullptr;
        r->volume_kind = volume_kind;
        int rc = file_in_exclude_table(0, info, r);
        xeld_event_free_scan_result(r);
        am_config_info_delete(info);
        return rc;
    }

    std::vector<Question> Questions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }

    std::mutex mutex_;
    std::vector<Question> questions_;
};

TEST_F(ProcessQuestionTest, AsksSynchronouslyWithTheProcessPathOnTheStack) {
    Answer(1);
    EXPECT_EQ(SCTRL_STATUS_PROCESS_EXCLUDED, Check({}, "/data/x.txt", "/usr/bin/backup"));
    const std::vector<Question> questions = Questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_EQ(XELD_EVENT_EXCEPTION_WILDCARD_MATCH, questions[0].event_id);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_SCANCTRL, questions[0].src);
    EXPECT_EQ(1u, questions[0].synchronous);
    EXPECT_EQ(sizeof(xeld_exception_match_request), questions[0].payload_size);
    EXPECT_FALSE(questions[0].has_release);
    EXPECT_EQ(XELD_EXCEPTION_MATCH_EVALUATE, questions[0].flags);
    EXPECT_EQ("/usr/bin/backup", questions[0].path);
    // The event's last release ran after the send: a stack payload left in it would have been
    // handed to free.
}

TEST_F(ProcessQuestionTest, OnlyANonZeroFirstByteExcludes) {
    const struct {
        int reply;
        int expected;
    } rows[] = {{1, SCTRL_STATUS_PROCESS_EXCLUDED}, {7, SCTRL_STATUS_PROCESS_EXCLUDED}, {0, 0}, {-1, 0}};
    for (const auto &row : rows) {
        Answer(row.reply);
        EXPECT_EQ(row.expected, Check({}, "/data/x.txt", "/usr/bin/tool")) << row.reply;
    }
    EXPECT_EQ(4u, Questions().size());
}

TEST_F(ProcessQuestionTest, NotAskedWithoutAProcessOffLocalVolumesOrAfterAnotherWildcardHit) {
    Answer(1);
    EXPECT_EQ(0, Check({}, "/data/x.txt", nullptr));
    EXPECT_EQ(0, Check({}, "/data/x.txt", "/usr/bin/tool", 1));  // volume kind 1: no wildcard rules
    EXPECT_EQ(SCTRL_STATUS_DIR_EXCLUDED, Check({.exception_dir = "/data/*"}, "/data/x.txt", "/usr/bin/tool"));
    EXPECT_EQ(SCTRL_STATUS_FILE_EXCLUDED, Check({.exception_file = "*.txt"}, "/data/x.txt", "/usr/bin/tool"));
    // Rules before the wildcard rules decide without the question too.
    EXPECT_EQ(SCTRL_STATUS_EXT_EXCLUDED, Check({.ext_exclude = "txt"}, "/data/x.txt", "/usr/bin/tool"));
    EXPECT_TRUE(Questions().empty());
    // A network volume asks.
    EXPECT_EQ(SCTRL_STATUS_PROCESS_EXCLUDED, Check({}, "/data/x.txt", "/usr/bin/tool", 2));
    EXPECT_EQ(1u, Questions().size());
}

}  // namespace
