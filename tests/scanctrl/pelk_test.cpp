// The cloud file-reputation stand-in, opened as the module opens it: every position takes a NULL
// handle, a real handle keeps its purge callback, the settings steer create and apply.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "xeld_config.h"
#include "xeld_log_capture.h"
#include "xeld_pelk.h"

namespace {

// Opens the library for each test, fetches its operations table through the one entry symbol and
// makes its calls through that table. Handles from create go back into the other operations, and
// the captured log shows which calls ran. The table and the handles depend on the loaded library,
// so tests destroy their handles before TearDown closes it.
class Pelk : public testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen(XELD_BUILD_LIB_DIR "/" PELK_LIBRARY_NAME, RTLD_NOW);
        ASSERT_NE(nullptr, library_) << dlerror();
        auto entry = reinterpret_cast<get_pelk_operations_fn>(dlsym(library_, PELK_ENTRY_NAME));
        ASSERT_NE(nullptr, entry);
        ops_ = entry();
        ASSERT_NE(nullptr, ops_);
    }
    void TearDown() override {
        if (library_) dlclose(library_);
    }

    void *library_ = nullptr;
    const pelk_operations *ops_ = nullptr;
};

int purges = 0;
// The first call answers 0 and later ones 5, so a purge result shows that the callback ran and its
// own value came back.
int CountPurge() { return ++purges == 1 ? 0 : 5; }

TEST_F(Pelk, EveryPositionAcceptsANullHandle) {
    xeld_global_config config{};
    LogCapture log;
    ops_->destroy(nullptr);
    EXPECT_EQ(0, ops_->start_server_check(nullptr));
    EXPECT_EQ(0, ops_->stop_server_check(nullptr));
    EXPECT_EQ(nullptr, ops_->engine_handle(nullptr, 0));
    EXPECT_EQ(0, ops_->apply_global_config(nullptr, &config));
    EXPECT_EQ(0, ops_->report_query_error(nullptr, 1));
    std::vector<std::string> trace;
    // Keeps the operation name between the seven-character prefix and the bracket: in "[pElk]
    // destroy(" the bracket is at 14, so substr(7, 7) gives "destroy".
    for (const std::string &line : log.lines())
        if (line.rfind("[pElk] ", 0) == 0) trace.push_back(line.substr(7, line.find('(') - 7));
    EXPECT_EQ((std::vector<std::string>{"destroy", "start_server_check", "stop_server_check", "engine_handle",
                                        "apply_global_config", "report_query_error"}),
              trace);
}

TEST_F(Pelk, AHandleKeepsItsCreateRecord) {
    pelk_create_record record{CountPurge, 1, 2};
    LogCapture log;
    void *first = ops_->create(&record);
    void *second = ops_->create(&record);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(2u, log.Count("try_update=1, ipresolve_mode=2"));

    // The engine handle belongs to its pelk handle: asking again gives the same pointer, another
    // handle gives a different one.
    void *engine = ops_->engine_handle(first, 0);
    EXPECT_NE(nullptr, engine);
    EXPECT_EQ(engine, ops_->engine_handle(first, 0));
    EXPECT_NE(engine, ops_->engine_handle(second, 0));

    auto purge = reinterpret_cast<int (*)(void *)>(dlsym(library_, "pelk_standin_purge"));
    ASSERT_NE(nullptr, purge);
    EXPECT_EQ(0, purge(first));
    EXPECT_EQ(5, purge(second));  // the callback's own result
    EXPECT_EQ(2, purges);
    EXPECT_EQ(-1, purge(nullptr));
    ops_->destroy(first);
    ops_->destroy(second);
}

TEST_F(Pelk, SettingsAndBadInput) {
    pelk_create_record record{nullptr, 1, 0};
    xeld_global_config config{};
    LogCapture log;
    EXPECT_EQ(nullptr, ops_->create(nullptr));
    void *pelk = ops_->create(&record);
    EXPECT_EQ(-1, ops_->apply_global_config(pelk, nullptr));
    // One error for each null argument; the null purge callback in record adds none.
    EXPECT_EQ(2u, log.Count(LOG_ERR, "[pElk] "));

    // Set after create, so the value takes effect at the apply call; once unset, the same handle
    // answers 0 again.
    setenv("XELD_PELK_APPLY_RESULT", "7", 1);
    EXPECT_EQ(7, ops_->apply_global_config(pelk, &config));
    unsetenv("XELD_PELK_APPLY_RESULT");
    EXPECT_EQ(0, ops_->apply_global_config(pelk, &config));

    setenv("XELD_PELK_CREATE_FAIL", "1", 1);
    EXPECT_EQ(nullptr, ops_->create(&record));
    unsetenv("XELD_PELK_CREATE_FAIL");
    ops_->destroy(pelk);
}

}  // namespace
