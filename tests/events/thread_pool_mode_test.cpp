// Thread-pool and event-source modes, and the mode stored in "./amgblcfg.xml".
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fixture.h"
#include "xeld_event_ctx.h"

// Tables of cases fix which mode numbers count as valid, which of two sources decides the mode,
// and when a configured mode replaces the running one. The mode variables are process-wide, so
// each row assigns those its check depends on before the call. The file tests delete the stored
// file before each row, so no row reads the text of the one before.
TEST(ThreadPoolMode, Predicates) {
    // 0 is valid but not set: a pool takes 0 to 2, a set mode is 1 or 2, and an event source
    // accepts -1 as well.
    struct Case {
        int mode;
        bool valid, set, source_valid;
    } cases[] = {
        {-2, false, false, false}, {-1, false, false, true}, {0, true, false, true},
        {1, true, true, true},     {2, true, true, true},    {3, false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.valid, xeld_thread_pool_mode_valid(c.mode)) << c.mode;
        EXPECT_EQ(c.set, xeld_thread_pool_mode_set(c.mode)) << c.mode;
        EXPECT_EQ(c.source_valid, xeld_event_source_mode_valid(c.mode)) << c.mode;
    }
}

TEST(ThreadPoolMode, ChangedOnlyWhenTheIniSetsNoMode) {
    // A change needs a configured mode of 1 or 2 that differs from the running one, and an ini
    // value that is not itself 1 or 2. An ini value of 3 sets no mode, so 3, 1, 2 is a change.
    struct Case {
        int ini, running, configured;
        bool changed;
    } cases[] = {
        {0, 1, 2, true},  {0, 1, 1, false}, {0, 2, 1, true}, {0, 1, 0, false},
        {0, 1, 3, false}, {1, 1, 2, false}, {2, 1, 2, false}, {3, 1, 2, true},
    };
    for (const Case &c : cases) {
        xeld_thread_pool_mode_ini = c.ini;
        xeld_thread_pool_mode = c.running;
        EXPECT_EQ(c.changed, xeld_thread_pool_mode_changed(c.configured))
            << c.ini << " " << c.running << " " << c.configured;
    }
}

class StoredModeTest : public EventsTest {
protected:
    void Write(const std::string &text) {
        // The stream closes on return, so the text is on disk before the reader opens the file.
        std::ofstream out("amgblcfg.xml");
        out << text;
    }
};

TEST_F(StoredModeTest, ReadsThreadPoolModeOfTheGlobalConfiguration) {
    struct Case {
        const char *document;   // NULL: no file
        int mode;
    } cases[] = {
        {nullptr, 0},
        {"not xml at all <", 0},
        {"<Other threadPoolMode=\"2\"/>", 0},
        {"<AmGlobalConfig threadPoolMode=\"3\"/>", 0},
        {"<AmGlobalConfig threadPoolMode=\"two\"/>", 0},
        {"<AmGlobalConfig/>", 0},
        {"<AmGlobalConfig threadPoolMode=\"1\"/>", 1},
        {"<AmGlobalConfig threadPoolMode=\"0\"/>", 0},
        // The first element named with the prefix counts, in document order.
        {"<Other/><AmGlobalConfigV2 threadPoolMode=\"2\"/><AmGlobalConfig threadPoolMode=\"1\"/>", 2},
        {"<Root><AmGlobalConfig threadPoolMode=\"2\"/></Root>", 0},   // top level only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document ? c.document : "(none)");
        unlink("amgblcfg.xml");
        if (c.document) Write(c.document);
        EXPECT_EQ(c.mode, xeld_thread_pool_mode_get_from_config());
    }
    // The capture spans the loop: one of the ten rows reports a failed load.
    EXPECT_EQ(1u, log_.Count("Failed to load ./amgblcfg.xml"));
    EXPECT_TRUE(log_.Contains("Thread pool mode from config is 2"));
}

TEST_F(StoredModeTest, DefaultModeComesFromTheIniThenTheStoredFile) {
    std::string sample = xeld_test::ReadFile(XELD_SOURCE_DIR "/tests/events/data/amgblcfg.xml");
    ASSERT_FALSE(sample.empty());
    struct Case {
        const char *document;
        int ini;
        int mode;
    } cases[] = {
        {nullptr, 0, 1},
        {sample.c_str(), 0, 2},
        {sample.c_str(), 1, 1},
        {"<AmGlobalConfig threadPoolMode=\"0\"/>", 0, 1},
        {"<AmGlobalConfig threadPoolMode=\"1\"/>", 2, 2},
        {"broken", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document ? c.document : "(none)");
        unlink("amgblcfg.xml");
        if (c.document) Write(c.document);
        xeld_thread_pool_mode_ini = c.ini;
        // No row expects 7, so a call that leaves the variable alone fails.
        xeld_thread_pool_mode = 7;
        xeld_thread_pool_mode_set_default();
        EXPECT_EQ(c.mode, xeld_thread_pool_mode);
    }
}
