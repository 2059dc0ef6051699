// The metadata inventory module's entries called directly on a module the test opened: the
// argument string, the replies and lines of each event, the hash size limit a VM configuration
// gives, the engine's log lines, and the stop with its teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "xeld_process.h"

namespace {

using metainv_test::MetaInvEntryTest;
using metainv_test::QueryRecord;
using metainv_test::VmSpec;

// Turns the megabytes of a VM configuration into the bytes the module logs and compares. The
// 64-bit type matters: 4096 * kMiB is 4294967296, which a 32-bit product would wrap to 0.
const uint64_t kMiB = 1048576;

// Lines logged from index `from` on.
std::vector<std::string> LinesFrom(const LogCapture &log, size_t from) {
    std::vector<std::string> lines = log.lines();
    // The minimum keeps the start iterator inside the vector, so an index past the end gives an
    // empty result instead of undefined behaviour.
    return std::vector<std::string>(lines.begin() + std::min(from, lines.size()), lines.end());
}

// Compares whole lines, so "pidroll_table_capacity=5" is not satisfied by a logged
// "pidroll_table_capacity=50".
bool Has(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line == text) return true;
    return false;
}

// Each case on a freshly opened module: the settings start at their defaults.
TEST_F(MetaInvEntryTest, ArgumentString) {
    // In the first row the capacity before the bare "debug" is taken and the enable=0 after it is
    // not, so enable stays 1. In the fourth row 4294967296 cut to 32 bits would read as 0 and
    // -4294967297 as -1; the expected 20000 and 0 show that neither is cut. In the last row
    // "procfs_path=" takes 12 of the 511 characters, which leaves 499 of the 588 letters.
    const struct {
        const char *name;
        std::string args;
        bool null_args;
        int enable, capacity, debug;
        std::string procfs;
    } cases[] = {
        {"a pair without a value ends the parse", "pidroll_table_capacity=5,debug,pidroll_table_enable=0", false, 1,
         5, 0, "/proc"},
        {"no argument string", "", true, 1, 20000, 0, "/proc"},
        {"every key", "pidroll_table_enable=0,debug=3,procfs_path=/host/proc,other=1", false, 0, 20000, 3, "/host/proc"},
        {"numbers past 32 bits keep the defaults", "pidroll_table_capacity=4294967296,debug=-4294967297", false, 1,
         20000, 0, "/proc"},
        {"only 511 characters count", "procfs_path=" + std::string(588, 'p'), false, 1, 20000, 0,
         std::string(511 - 12, 'p')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already opened the library, so it is closed first; the module's variables
        // return to their initial values only if this really unloads it.
        Close();
        Open();
        // Taken anew for each case, so that a line logged for an earlier case cannot satisfy this
        // one.
        const size_t from = log_.lines().size();
        void *context = ops_->init(c.null_args ? nullptr : c.args.c_str());
        ASSERT_NE(nullptr, context);
        const std::vector<std::string> lines = LinesFrom(log_, from);
        EXPECT_TRUE(Has(lines, "pidroll_table_enable=" + std::to_string(c.enable)));
        EXPECT_TRUE(Has(lines, "pidroll_table_capacity=" + std::to_string(c.capacity)));
        EXPECT_TRUE(Has(lines, "procfs_path=" + c.procfs));
        // Looked up after the reopening, because an address from the previous load is no longer
        // valid. The capacity and the path are checked through the log alone, the debug level
        // through its variable alone.
        EXPECT_EQ(c.enable, *Symbol<int32_t>("process_info_table_enable_from_parse"));
        EXPECT_EQ(c.debug, *Symbol<int32_t>("process_info_table_debug"));
        // Must come before the next round's Close, which may unmap the code that destroy runs.
        ops_->destroy(context);
    }
}

// The four entries with a reply refuse a null context with -1 and one error line apiece, hence the
// count of 4. It is taken before destroy and crash, which return nothing and have only to survive
// the null.
TEST_F(MetaInvEntryTest, EntriesWithoutAContext) {
    EXPECT_EQ(-1, ops_->start(nullptr));
    EXPECT_EQ(-1, ops_->stop(nullptr));
    EXPECT_EQ(-1, Receive(nullptr, XELD_EVENT_METAINV_QUERY));
    EXPECT_EQ(-1, ops_->notify_stop(nullptr));
    EXPECT_EQ(4u, log_.Count(LOG_ERR, "[METAINV] Can not find module ctx"));
    ops_->destroy(nullptr);
    ops_->crash(nullptr);
    EXPECT_EQ(XELD_MODULE_ID_METAINV, ops_->module_id());
    EXPECT_EQ(XELD_MODULE_ID_METAINV, ops_->interested_event());
    // dlsym searches for the plain name, so an export that lost its C linkage would not be found
    // here.
    for (const char *name : {"get_xeld_operations", "CreateMetaInvIOPlugin", "FreeMetaInvIOPlugin"})
        EXPECT_NE(nullptr, dlsym(library_, name)) << name;
}

TEST_F(MetaInvEntryTest, FailingEngineFailsInit) {
    setenv("XELD_KVINV_FAIL", "kvinv_init=-3", 1);
    EXPECT_EQ(nullptr, ops_->init(""));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Engine initialized failed: rc=-3"));
    // The log callback is registered before kvinv_init, so the engine can already log while it
    // starts. A failed init is not followed by kvinv_deinit.
    EXPECT_EQ((std::vector<std::string>{"kvinv_register_log_cb rc=0", "kvinv_init rc=-3"}), EngineCalls());
}

// Ignored ids answer 0 without a line; any other id is logged and answers 0 too.
TEST_F(MetaInvEntryTest, SilentAndUnsupportedEvents) {
    void *context = ops_->init("");
    const uint32_t silent[] = {0x11900d, 0x119102, 0x119104, 0x119108, 0x34b003,
                               0x34b004, 0x34b005, 0x419003, 0x419004, 0x419005};
    for (uint32_t id : silent) EXPECT_EQ(0, Receive(context, id)) << std::hex << id;
    // Checked before the next loop, whose three ids do add such lines.
    EXPECT_EQ(0u, log_.Count("[METAINV] Unsupported event"));
    for (uint32_t id : {0x419006u, 0x419000u, 0x34b006u}) EXPECT_EQ(0, Receive(context, id)) << std::hex << id;
    // The id is logged in hexadecimal without a prefix. The count after this one matches the
    // common beginning of the line and so covers the three ids together.
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[METAINV] Unsupported event: 419006"));
    EXPECT_EQ(3u, log_.Count(LOG_WARNING, "[METAINV] Unsupported event: "));
    ops_->destroy(context);
}

// Records with a part missing, and sizes around the limit (128 MiB until a configuration says
// otherwise); the engine is called only for what it is to see.
TEST_F(MetaInvEntryTest, QueryRecordsAndTheSizeLimit) {
    void *context = ops_->init("");
    // An event without any payload has its own error line, apart from the one for a record with a
    // part missing.
    EXPECT_EQ(-1, Receive(context, XELD_EVENT_METAINV_QUERY));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Invalid data for XELD_EVENT_METAINV_QUERY event"));
    for (int missing = 0; missing < 3; missing++) {
        QueryRecord q("/x");
        // The addresses of the three pointers, so that one loop can clear them in turn. The record
        // is built anew in each round, which leaves exactly one part null.
        void **parts[] = {(void **)&q.data.input, (void **)&q.data.output, &q.data.user_context};
        *parts[missing] = nullptr;
        EXPECT_EQ(-1, Receive(context, XELD_EVENT_METAINV_QUERY, &q.data)) << missing;
        // The record starts with rc -1, so the 3 was written by the module although it refused the
        // query.
        EXPECT_EQ(3, q.data.rc) << missing;
    }
    EXPECT_EQ(3u, log_.Count(LOG_ERR, "[METAINV] Invalid query meta parameters"));
    EXPECT_EQ(0u, EngineCalls("kvinv_query"));

    const uint64_t limit = 128 * kMiB;
    // An option pointer that leads to 0 counts like no option at all: the file one byte over the
    // limit is still skipped.
    const uint32_t zero = 0, no_limit = METAINV_QUERY_OPTION_NO_SIZE_LIMIT;
    const struct {
        uint64_t size;
        const uint32_t *option;
        bool queried;
    } cases[] = {
        {limit, nullptr, true}, {limit + 1, nullptr, false}, {limit + 1, &zero, false}, {limit + 1, &no_limit, true}};
    for (const auto &c : cases) {
        QueryRecord q("/big", c.size);
        // A value the module has no reason to write. A skipped file answers 0 but leaves rc alone,
        // so a sender can tell a skip only by its own initial value.
        q.data.rc = 77;
        q.data.option = c.option;
        // The trace keeps growing over the cases, so the difference is what tells whether this one
        // reached the engine.
        const size_t before = EngineCalls("kvinv_query");
        EXPECT_EQ(0, Receive(context, XELD_EVENT_METAINV_QUERY, &q.data)) << c.size;
        EXPECT_EQ(c.queried ? 1u : 0u, EngineCalls("kvinv_query") - before) << c.size;
        EXPECT_EQ(c.queried ? 0 : 77, q.data.rc) << c.size;
    }
    // Two skips, the null option and the option of 0, at 134217728 + 1 bytes. The file of exactly
    // the limit is queried.
    EXPECT_EQ(2u, log_.Count(LOG_DEBUG, "[METAINV] skip file /big(size=134217729, limit=134217728)"));
    EXPECT_EQ(2u, log_.Count(LOG_DEBUG, "[METAINV] kvinv_query rc=0, queryData->rc=0"));
    // Works on a module that was never started; with no query inside, the wait ends at its first
    // look.
    ops_->notify_stop(context);
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[METAINV] All threads leaves successfully, retry=0")) << "none in flight";
    ops_->destroy(context);
}

TEST_F(MetaInvEntryTest, HashSizeLimitOfAVmConfiguration) {
    void *context = ops_->init("");
    // A spec lists the limits in MB, the absent entries, the manual and scheduled index, then
    // (hour, index) pairs. In the second row hour 3 names index 9, past the three entries, and is
    // passed over; hour 100 names index 1, which gives 7 MB. In the fifth row the manual index is
    // valid but its entry is absent: the result is the 128 MiB default, not the scheduled 7 MB and
    // not the 9 MB left by the row before.
    const struct {
        const char *name;
        VmSpec spec;
        uint64_t limit;
    } cases[] = {
        {"hourly all none: manual", {{4096}, {}, 0, 255, {}}, 4096 * kMiB},
        {"first valid hourly entry", {{4096, 7, 9}, {}, 0, 255, {{3, 9}, {100, 1}, {120, 2}}}, 7 * kMiB},
        {"hourly entry absent: manual", {{4096, 7}, {false, true}, 0, 255, {{100, 1}}}, 4096 * kMiB},
        {"hourly entry absent, no manual: scheduled", {{4096, 7, 9}, {false, true}, 255, 2, {{100, 1}}}, 9 * kMiB},
        {"manual entry absent: no fall to scheduled", {{4096, 7}, {true}, 0, 1, {}}, 134217728},
        {"no valid index", {{4096}, {}, 1, 3, {{0, 5}}}, 134217728},
        {"last configuration wins", {{3}, {}, 0, 255, {}}, 3 * kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xeld_vm_config *config = metainv_test::NewVmConfig(c.spec);
        // The limit of 4096 MB is expected in two rows, so the search starts behind the lines of
        // the earlier ones.
        const size_t from = log_.lines().size();
        EXPECT_EQ(0, Receive(context, XELD_EVENT_DISPATCHER_VM_CONFIG, config));
        // The test owns the configuration, since Receive takes the payload off the event before
        // releasing it. The module must have taken the limit by the time it replies.
        xeld_event_free_vm_config(config);
        EXPECT_TRUE(Has(LinesFrom(log_, from), "[METAINV] Hash Size Limit is " + std::to_string(c.limit)));
    }
    // Nothing changes on the virtual appliance, nor without a configuration.
    xeld_running_on_kvva = 1;
    // Would set the limit to 1 MiB if it were applied, which is the 1048576 looked for below.
    xeld_vm_config *config = metainv_test::NewVmConfig({{1}, {}, 0, 255, {}});
    EXPECT_EQ(0, Receive(context, XELD_EVENT_DISPATCHER_VM_CONFIG, config));
    xeld_event_free_vm_config(config);
    // The flag is a global and would otherwise carry over into the following steps.
    xeld_running_on_kvva = 0;
    EXPECT_EQ(0, Receive(context, XELD_EVENT_DISPATCHER_VM_CONFIG));
    EXPECT_EQ(0u, log_.Count("[METAINV] Hash Size Limit is 1048576"));
    // The last row of the table left 3 MiB in force. The file of that size is queried and gets rc
    // 0; one byte more is skipped and keeps the -1 it started with.
    QueryRecord at_limit("/f", 3 * kMiB), above("/f", 3 * kMiB + 1);
    EXPECT_EQ(0, Receive(context, XELD_EVENT_METAINV_QUERY, &at_limit.data));
    EXPECT_EQ(0, Receive(context, XELD_EVENT_METAINV_QUERY, &above.data));
    EXPECT_EQ(0, at_limit.data.rc);
    EXPECT_EQ(-1, above.data.rc) << "skipped at the last limit";
    ops_->destroy(context);
}

TEST_F(MetaInvEntryTest, EngineLinesByLevelAndMask) {
    void *context = ops_->init("");
    // Indexed by the engine's level. Levels 4 and 5 both become LOG_DEBUG.
    const int severities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    for (uint32_t level = 0; level < 6; level++) {
        const std::string text = "engine line " + std::to_string(level);
        kvinv_test_log(level, text.c_str());
        EXPECT_EQ(1u, log_.Count(severities[level], "[KVINVENG] " + text + " | kvinveng.cpp:")) << level;
    }
    EXPECT_TRUE(log_.Contains(":kvinv_test_log"));
    // The mask has one bit per syslog severity. 0x7f clears bit 7, that of LOG_DEBUG, to which
    // level 4 is mapped; 0xff lets every severity through again for the code that follows.
    xeld_log_mask = 0x7f;
    kvinv_test_log(4, "masked");
    xeld_log_mask = 0xff;
    EXPECT_FALSE(log_.Contains("masked"));
    ops_->destroy(context);
}

// notify_stop stops the core at once; events are then refused and stop finds it stopped.
TEST_F(MetaInvEntryTest, StopsOnceAndRefusesEventsAfterwards) {
    void *context = ops_->init("");
    ASSERT_EQ(0, ops_->start(context));
    EXPECT_EQ(0, ops_->notify_stop(context));
    QueryRecord q("/x");
    EXPECT_EQ(-1, Receive(context, XELD_EVENT_METAINV_QUERY, &q.data));
    // The same -1 the record was built with: a refused query brings no result of its own.
    EXPECT_EQ(-1, q.data.rc);
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[METAINV] Reject event due to state is not active, state=0"));
    // Stopping twice is not an error: the second stop logs that the core is down and answers 0.
    EXPECT_EQ(0, ops_->stop(context));
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[METAINV] Metainv has stopped"));
    ops_->destroy(context);
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[METAINV] Engine de-initialized successfully")) << "once";
    // The metrics are dumped while the engine is still up, and kvinv_deinit appears once although
    // notify_stop, stop and destroy all ran.
    EXPECT_EQ((std::vector<std::string>{"kvinv_register_log_cb rc=0", "kvinv_init rc=0", "kvinv_dump_metrics rc=0",
                                        "kvinv_deinit rc=0"}),
              EngineCalls());
    // The teardown order: wait for queries to leave, end the resolver thread, then take the engine
    // down. With the engine gone first, a query still running would lose it in mid-call.
    const char *order[] = {"[METAINV] All threads leaves successfully, retry=0",
                           "[METACRED] Async query credential thread stopped ...",
                           "[METAINV] Engine de-initialized successfully"};
    std::vector<std::string> lines = log_.lines();
    auto at = lines.begin();
    for (const char *text : order) {
        // Each search starts at the previous hit, so a line that was logged too early is not
        // found. After a miss the iterator stays at the end and the remaining texts fail too.
        at = std::find(at, lines.end(), text);
        EXPECT_NE(lines.end(), at) << text;
    }
}

TEST_F(MetaInvEntryTest, FailingEngineDeinitIsLogged) {
    // Set before init but aimed at kvinv_deinit alone, so the module comes up normally and the
    // failure shows in the teardown.
    setenv("XELD_KVINV_FAIL", "kvinv_deinit=-4", 1);
    void *context = ops_->init("");
    ops_->destroy(context);  // never started: the destroy stops the core
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Engine de-initialized failed: rc=-4"));
    // The resolver thread has been ended all the same, so the failing engine does not leave it
    // running.
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[METACRED] Exit async query credential thread"));
}

}  // namespace
