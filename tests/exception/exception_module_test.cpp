// The process exclusion module loaded by the real module manager beside the stand-in dispatcher:
// match requests and their replies, the verdict cache and its flush, the in-flight set under
// concurrent requests, exclusion-path reports, the lifecycle with a reload, and bad input.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "exception_cache_set.h"
#include "exception_module_fixture.h"
#include "xeld_log_capture.h"

using namespace xeld_test;
using Strings = std::vector<std::string>;

namespace {

const uint16_t kAm = XELD_FEATURE_AM;
const uint16_t kSap = XELD_FEATURE_SAP;

class ExceptionMatchTest : public ExceptionModuleTest {
protected:
    // "/opt/*" from the ini file; AM on and wildcard exclusion on, unless told otherwise.
    void BootWithOpt(uint16_t mask = kAm, int32_t wildcard = 1) {
        WriteWildcardIni("/opt/*\n");
        BootModule();
        PushGlobal(mask, wildcard);
        PushVm({});
    }

    struct Row {
        const char *path;
        uint32_t flags;
        int reply;
        unsigned long calls;
        Strings reports;
    };
    void ExpectRows(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            match_wildcard_test_reset();
            const size_t before = Reports().size();
            EXPECT_EQ(row.reply, Match(row.path, row.flags)) << row.path;
            EXPECT_EQ(row.calls, match_wildcard_test_calls()) << row.path;
            const Strings reports = Reports();
            EXPECT_EQ(row.reports, Strings(reports.begin() + before, reports.end())) << row.path;
        }
    }
};

TEST_F(ExceptionMatchTest, WildcardListAnswersAndCachesVerdicts) {
    BootWithOpt();
    ExpectRows({
        {"/opt/a", 1, 1, 1, {"/opt/a"}},
        {"/opt/a", 1, 1, 0, {}},  // from the cache: no match, no second report
        {"/opt/b", 0, 0, 0, {}},  // flags without the evaluate bit
        {"", 1, 0, 0, {}},
        {"/bin/ls", 1, 0, 1, {}},
        {"/bin/ls", 1, 0, 0, {}},
        {"/opt/a", 3, 1, 0, {}},
    });
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] Received invalid event data"));
    EXPECT_EQ(1u, log_.Count(LOG_INFO, "[Except] Set process exclusion path to kernel: /opt/a"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Skip send /opt/a to match due to cache hit (Excluded=true)(Type=0)"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Skip send /bin/ls to match due to cache hit (Excluded=false)(Type=0)"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "MATCH - target string /opt/a, filter /opt/*"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[ExceptCache] Insert m_cacheWaitVector(0) succeed: /opt/a"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[ExceptCache] Erase m_cacheWaitVector(0) succeed: /opt/a"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Receive XELD_EVENT_EXCEPTION_WILDCARD_MATCH >>>"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Receive XELD_EVENT_EXCEPTION_WILDCARD_MATCH <<<"));
}

// With debug lines off a hit skips the in-flight set: the same replies, matches and reports.
TEST_F(ExceptionMatchTest, HitsWithDebugLinesOffAnswerAsWithThem) {
    BootWithOpt();
    xeld_log_mask &= ~(1 << LOG_DEBUG);  // the fixture's capture restores the mask
    const size_t debug_lines = log_.Count(LOG_DEBUG, "");
    ExpectRows({
        {"/opt/a", 1, 1, 1, {"/opt/a"}},
        {"/opt/a", 1, 1, 0, {}},
        {"/bin/ls", 1, 0, 1, {}},
        {"/bin/ls", 1, 0, 0, {}},
        {"/opt/a", 3, 1, 0, {}},
    });
    EXPECT_EQ(1u, log_.Count(LOG_INFO, "[Except] Set process exclusion path to kernel: /opt/a"));
    EXPECT_EQ(debug_lines, log_.Count(LOG_DEBUG, ""));
    PushVm({"/bin/*", nullptr, {}});  // the flush empties what the hits read
    ExpectRows({{"/bin/ls", 1, 1, 2, {"/bin/ls"}}, {"/bin/ls", 1, 1, 0, {}}});
}

TEST_F(ExceptionMatchTest, NothingIsEvaluatedWhileAmAndSensorAreOff) {
    BootWithOpt(XELD_FEATURE_FW, 1);
    ExpectRows({{"/opt/a", 1, 0, 0, {}}});
}

TEST_F(ExceptionMatchTest, SapPatternsAloneDecideWhileWildcardExclusionIsOff) {
    BootWithOpt(kAm | kSap, 0);
    ExpectRows({
        {"/usr/sap/X/Y/exe/disp+work", 1, 1, 1, {"/usr/sap/X/Y/exe/disp+work"}},
        {"/opt/a", 1, 0, 3, {}},
        {"/bin/ls", 1, 0, 3, {}},
    });
}

TEST_F(ExceptionMatchTest, ListsAreEmptyUntilConfigurationArrives) {
    WriteWildcardIni("/opt/*\n");
    BootModule();
    ExpectRows({{"/opt/a", 1, 0, 0, {}}});
}

// ---- the cache and its flush

TEST_F(ExceptionMatchTest, ListChangeFlushesTheCacheAndAnUnchangedPushKeepsIt) {
    BootWithOpt();
    const VmSpec with_kernel = {"/bin/*", nullptr, {}};
    ExpectRows({{"/opt/a", 1, 1, 1, {"/opt/a"}}, {"/bin/ls", 1, 0, 1, {}}});
    PushVm({});  // unchanged
    ExpectRows({{"/opt/a", 1, 1, 0, {}}});
    PushVm(with_kernel);
    EXPECT_TRUE(Logged(LOG_INFO, "[Except] Flush Cache Config(VM)"));
    ExpectRows({{"/opt/a", 1, 1, 1, {"/opt/a"}}, {"/bin/ls", 1, 1, 2, {"/bin/ls"}}});
    PushGlobal(kAm, 0);
    EXPECT_TRUE(Logged(LOG_INFO, "[Except] Flush Cache Config(Global)"));
    ExpectRows({{"/opt/a", 1, 0, 0, {}}});
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Receive XELD_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE >>>"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[Except] Receive XELD_EVENT_DISPATCHER_VM_CONFIG <<<"));
}

// ---- concurrency

TEST_F(ExceptionMatchTest, TwoRequestsForOneUncachedPathMatchOnce) {
    BootWithOpt();
    match_wildcard_test_set_delay_ms(50);
    std::atomic<int> arrived{0};
    int replies[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            arrived++;
            while (arrived.load() < 2) std::this_thread::yield();
            replies[i] = Match("/opt/same");
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(1, replies[0]);
    EXPECT_EQ(1, replies[1]);
    EXPECT_EQ(1u, match_wildcard_test_calls());
    EXPECT_EQ(Strings({"/opt/same"}), Reports());
}

// With debug lines off, hits read the cache beside owners still evaluating their paths.
TEST_F(ExceptionMatchTest, ManyThreadsOverFewPathsMatchEachPathOnce) {
    BootWithOpt();
    match_wildcard_test_set_delay_ms(1);
    const int kThreads = 16, kPaths = 64;
    const struct {
        const char *prefix;
        bool debug;
    } rounds[] = {{"/opt/p", true}, {"/opt/q", false}};
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.debug ? "debug lines on" : "debug lines off");
        if (!round.debug) xeld_log_mask &= ~(1 << LOG_DEBUG);  // the fixture's capture restores the mask
        match_wildcard_test_reset();
        const size_t before = Reports().size();
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPaths * 2; i++) {
                    const std::string path = round.prefix + std::to_string((i * 7 + t) % kPaths);
                    if (Match(path.c_str()) != 1) wrong++;
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(0, wrong.load());
        EXPECT_EQ((unsigned long)kPaths, match_wildcard_test_calls());
        const Strings all = Reports();
        const Strings reports(all.begin() + before, all.end());
        EXPECT_EQ((size_t)kPaths, reports.size());
        EXPECT_EQ((size_t)kPaths, std::set<std::string>(reports.begin(), reports.end()).size());
    }
}

// Matches hold the read lock; the configuration event needs the write lock between them.
TEST_F(ExceptionMatchTest, ConfigurationEventReturnsUnderMatchLoad) {
    BootWithOpt();
    match_wildcard_test_set_delay_ms(1);
    std::atomic<bool> stop{false};
    std::atomic<long> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            for (long i = 0; !stop.load(); i++) {
                const std::string path = "/opt/t" + std::to_string(t) + "/" + std::to_string(i);  // never cached
                Match(path.c_str());
                matched++;
            }
        });
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return matched.load() >= 100; }));
    auto push = std::async(std::launch::async, [&] { PushVm({"/srv/*", nullptr, {}}); });
    const bool returned = push.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    for (std::thread &t : threads) t.join();
    push.wait();
    EXPECT_TRUE(returned) << "the configuration event waited more than 20 s behind the matches";
    match_wildcard_test_set_delay_ms(0);
    EXPECT_EQ(1, Match("/srv/x"));
}

// A configuration change and a match that reads the list it replaces, started together round after
// round with only the configuration lock between them: no debug line on the way (the log's own
// lock would order the two as well, and hide the loss of theirs from ThreadSanitizer).
TEST_F(ExceptionMatchTest, ConfigurationChangeAndMatchMeetOnlyAtTheConfigurationLock) {
    BootWithOpt();
    LogMaskScope quiet(0x1f);
    match_wildcard_test_set_delay_ms(1);  // the match stays in the list a while
    const int kRounds = 300;
    xeld_test::StartBarrier start(2);
    std::vector<int> replies(kRounds, -2);
    std::thread pusher([&] {
        for (int r = 0; r < kRounds; r++) {
            if (!start.Wait()) return;
            PushVm({r % 2 ? "/srv/*" : "/var/*", nullptr, {}});
        }
    });
    for (int r = 0; r < kRounds; r++) {
        const std::string path = "/data/" + std::to_string(r);  // never cached, excluded by no list
        if (!start.Wait()) break;
        replies[r] = Match(path.c_str());
    }
    pusher.join();
    match_wildcard_test_set_delay_ms(0);
    EXPECT_EQ(std::vector<int>(kRounds, 0), replies);
    EXPECT_EQ(1, Match("/srv/x"));  // the last round's list
    EXPECT_EQ(0, Match("/var/x"));
}

// A configuration change waits for a match that reads the list: the match is held at its first
// pattern until the change is seen asleep (at the lock) or done. Without ThreadSanitizer: a match
// that took no read lock would let the change replace the list under it meanwhile.
TEST_F(ExceptionMatchTest, AConfigurationChangeWaitsForAMatchReadingTheList) {
    BootWithOpt();
    PushVm({"/srv/*", nullptr, {}});
    LogMaskScope quiet(0x1f);   // no debug line, whose lock would be another place to sleep
    HoldGate gate;
    gate.Hold();
    match_wildcard_test_set_hook([](void *held) { static_cast<HoldGate *>(held)->Pass(); }, &gate);
    auto match = std::async(std::launch::async, [] { return Match("/srv/held"); });
    EXPECT_TRUE(gate.WaitHeld(1));
    std::atomic<pid_t> pusher{0};
    std::atomic<bool> pushed{false};
    std::thread push([&] {
        pusher = gettid();
        PushVm({"/var/*", nullptr, {}});
        pushed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return pushed || (pusher != 0 && ThreadSleeps(pusher)); }));
    EXPECT_FALSE(pushed.load()) << "the list changed under a match reading it";
    gate.Release();
    EXPECT_EQ(1, match.get());   // by the list it read
    push.join();
    match_wildcard_test_set_hook(nullptr, nullptr);
    EXPECT_EQ(0, Match("/srv/x"));
    EXPECT_EQ(1, Match("/var/x"));
}

// ---- lifecycle

TEST_F(ExceptionModuleTest, EntriesWithoutContext) {
    void *library = dlopen(LibraryPath("xeld_exception").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library);
    auto get = (get_xeld_operations_func)dlsym(library, "get_xeld_operations");
    ASSERT_NE(nullptr, get);
    const xeld_operations *ops = get();
    const struct {
        const char *entry;
        int (*call)(const xeld_operations *);
        const char *line;
    } rows[] = {
        {"start", [](const xeld_operations *o) { return o->start(nullptr); }, "[Except] Cannot find module context"},
        {"stop", [](const xeld_operations *o) { return o->stop(nullptr); }, "[Except] Can not find module ctx"},
        {"notify_stop", [](const xeld_operations *o) { return o->notify_stop(nullptr); },
         "[Except] Can not find module ctx"},
        {"receive_event",
         [](const xeld_operations *o) {
             void *result = nullptr;
             uint64_t size = 0;
             return o->receive_event(nullptr, nullptr, &result, &size);
         },
         "[Except] Cannot find module context"},
    };
    for (const auto &row : rows) {
        const size_t before = log_.Count(LOG_ERR, row.line);
        EXPECT_EQ(-1, row.call(ops)) << row.entry;
        EXPECT_EQ(before + 1, log_.Count(LOG_ERR, row.line)) << row.entry;
    }
    EXPECT_EQ(kExceptionId, ops->module_id());
    EXPECT_EQ(kExceptionId, ops->interested_event());
    ops->crash(nullptr);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] ExceptionCore crashed"));

    void *ctx = ops->init("");
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] ExceptionCore is inited"));
    void *result = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(-1, ops->receive_event(ctx, nullptr, &result, &size));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] Received invalid event"));
    ops->destroy(ctx);
    dlclose(library);
}

TEST_F(ExceptionModuleTest, StartRegistersTheConfigurationRowsAndStopWithdrawsThem) {
    BootModule("", "EXCLUSION");
    const std::string rows[] = {"eventID=0x0011900d moduleID=0x0024b000 priority=2 mode=0 flag=0",
                                "eventID=0x0011900e moduleID=0x0024b000 priority=2 mode=0 flag=0"};
    ModuleMgr::GetInstance()->ReactToActiveFeatures({"EXCLUSION"});
    SendToDispatcher(XELD_EVENT_DISPATCHER_DUMP);
    for (const std::string &row : rows) EXPECT_EQ(1u, log_.Count(LOG_INFO, row)) << row;

    ModuleMgr::GetInstance()->ReactToActiveFeatures({});
    EXPECT_EQ(2u, log_.Count(LOG_WARNING, "[Except] WildcardCore has stopped"));  // notify_stop and stop
    SendToDispatcher(XELD_EVENT_DISPATCHER_DUMP);
    for (const std::string &row : rows) EXPECT_EQ(1u, log_.Count(LOG_INFO, row)) << row;
}

// The report's release lives in libxeldcommon: a report kept past the module's unload is freed
// without calling into the closed library (the fixture releases held reports after the unload).
TEST_F(ExceptionModuleTest, ReportOutlivesTheModule) {
    WriteWildcardIni("/opt/*\n");
    BootModule("", "EXCLUSION");
    ModuleMgr::GetInstance()->ReactToActiveFeatures({"EXCLUSION"});
    PushGlobal(kAm, 1);
    PushVm({});
    EXPECT_EQ(1, Match("/opt/kept"));
    EXPECT_EQ(Strings({"/opt/kept"}), Reports());
    ModuleMgr::GetInstance()->ReactToActiveFeatures({});
    ASSERT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(kExceptionId));
    ASSERT_EQ(1u, held_.size());
    const auto *report = static_cast<const xeld_exclusion_path_report *>(held_[0]->payload);
    EXPECT_EQ(std::set<std::string>({"/opt/kept"}), report->paths);
    xeld_event_release(held_[0]);
    held_.clear();
}

TEST_F(ExceptionModuleTest, ReloadUnderLoadStartsAnewUntilTheReplay) {
    WriteWildcardIni("/opt/*\n");
    BootModule("wildcard_exception_enable=1");
    PushGlobal(kAm, 0);
    PushVm({});
    EXPECT_EQ(1, Match("/opt/a"));

    std::atomic<bool> stop{false};
    std::atomic<long> matches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (long i = 0; !stop.load(); i++) {
                Match(("/opt/r" + std::to_string((t * 31 + i) % 50)).c_str());
                matches++;
            }
        });
    // Matches before the reload and after it, however the threads are scheduled.
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return matches.load() >= 100; }));
    EXPECT_TRUE(ModuleMgr::GetInstance()->ReloadModule(kExceptionId));
    const long after_reload = matches.load();
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return matches.load() >= after_reload + 100; }));
    stop = true;
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(2u, log_.Count(LOG_ERR, "[Except] ExceptionCore is inited"));
    EXPECT_EQ(2u, log_.Count(LOG_NOTICE, "[ExceptConfig] wildcard_exception_enable=1"));
    match_wildcard_test_reset();
    const size_t reports = Reports().size();
    EXPECT_EQ(0, Match("/opt/a"));  // no configuration yet: nothing is evaluated
    EXPECT_EQ(0u, match_wildcard_test_calls());

    SendToDispatcher(XELD_EVENT_DISPATCHER_MODULE_LOADED);
    EXPECT_EQ(1, Match("/opt/a"));
    EXPECT_EQ(1u, match_wildcard_test_calls());
    const Strings after = Reports();
    EXPECT_EQ(Strings({"/opt/a"}), Strings(after.begin() + reports, after.end()));
}

// ---- bad input

TEST_F(ExceptionMatchTest, BadRequestsGetAClearAnswer) {
    BootWithOpt();
    xeld_event *unknown = xeld_event_alloc(0);
    unknown->src = XELD_MODULE_ID_MAIN;
    unknown->dst = kExceptionId;
    unknown->event_id = kExceptionId + 0xff;
    send_xeld_event_sync(unknown);
    EXPECT_EQ(nullptr, unknown->result);
    xeld_event_release(unknown);
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[Except] Received unexpected event type 0x0024B0FF"));

    xeld_event *empty = xeld_event_alloc(0);
    empty->src = XELD_MODULE_ID_SCANCTRL;
    empty->dst = kExceptionId;
    empty->event_id = XELD_EVENT_EXCEPTION_WILDCARD_MATCH;
    send_xeld_event_sync(empty);
    ASSERT_NE(nullptr, empty->result);
    EXPECT_EQ(1u, empty->result_size);
    EXPECT_EQ(0, *(const uint8_t *)empty->result);
    xeld_event_release(empty);

    // A configuration event without a record changes nothing.
    xeld_event *config = ToDispatcher(XELD_EVENT_DISPATCHER_VM_CONFIG);
    send_xeld_event_sync(config);
    xeld_event_release(config);
    EXPECT_EQ(1, Match("/opt/a"));
}

// What a careless ini file leaves excluded once the module has read it: only what one of its lines
// names. The piece "*" of a line over 4095 characters, or of one a NUL made look short, excluded
// every process; a FIFO hung the module's init. "/usr/bin/ls" is never excluded.
struct IniRow {
    const char *name;
    enum { kText, kFifo, kFolder } kind;
    std::string text;
    int opt, srv;     // the replies for "/opt/a" and "/srv/a"
    std::string log;  // the severity-3 line after the file's path, empty for none
};

std::string Utf16(const std::string &text) {
    std::string out;
    for (char c : text) out += std::string{c, '\0'};
    return out;
}

const std::string kNul(1, '\0');

const IniRow kIniRows[] = {
    {"Plain", IniRow::kText, "/opt/*\n/srv/*\n", 1, 1, ""},
    {"Overlong", IniRow::kText, std::string(4095, 'a') + "*\n/opt/*\n", 1, 0,
     " line 1 is longer than 4095 characters: skipped"},
    {"NulBefore4095", IniRow::kText, "/opt/*\nx" + kNul + std::string(4093, 'a') + "*\n", 1, 0,
     " line 2 is longer than 4095 characters: skipped"},
    {"NulAfter4095", IniRow::kText, "/opt/*\n" + std::string(4096, 'a') + kNul + "*\n", 1, 0,
     " line 2 is longer than 4095 characters: skipped"},
    {"NulInTheFirstLine", IniRow::kText, "x" + kNul + std::string(4093, 'a') + "*\n/opt/*\n", 0, 0,
     " is not a text file: skipped"},
    {"Utf16WithMark", IniRow::kText, "\xff\xfe" + Utf16("/opt/*\n" + std::string(4093, 'u') + "*\n"), 0, 0,
     " is not a text file: skipped"},
    {"Utf16WithoutMark", IniRow::kText, Utf16("/opt/*\n" + std::string(4093, 'u') + "*\n"), 0, 0,
     " is not a text file: skipped"},
    {"CrOnly", IniRow::kText, "/opt/*\r/srv/*\r", 1, 1, ""},
    {"Fifo", IniRow::kFifo, "", 0, 0, " is not a regular file: skipped"},
    {"Folder", IniRow::kFolder, "", 0, 0, " is not a regular file: skipped"},
};

void PrintTo(const IniRow &row, std::ostream *os) { *os << row.name; }

class ExceptionIniTest : public ExceptionMatchTest, public ::testing::WithParamInterface<IniRow> {};

TEST_P(ExceptionIniTest, ExcludesOnlyWhatALineNames) {
    const IniRow &row = GetParam();
    const std::string ini = XELDPrefix::GetInstance()->GetProcExceptWildcardIni();
    std::filesystem::remove_all(ini);  // the install root is the first case's in every case
    if (row.kind == IniRow::kText) WriteWildcardIni(row.text);
    if (row.kind == IniRow::kFifo) {
        ASSERT_EQ(0, mkfifo(ini.c_str(), 0644));
    }
    if (row.kind == IniRow::kFolder) {
        ASSERT_EQ(0, mkdir(ini.c_str(), 0755));
    }
    {
        Watchdog watchdog(60, std::string("the module's init with the ini file of row ") + row.name);
        BootModule();
    }
    PushGlobal(kAm, 1);
    PushVm({});
    EXPECT_EQ(0, Match("/usr/bin/ls"));
    EXPECT_EQ(row.opt, Match("/opt/a"));
    EXPECT_EQ(row.srv, Match("/srv/a"));
    Strings reports;
    if (row.opt) reports.push_back("/opt/a");
    if (row.srv) reports.push_back("/srv/a");
    Strings got = Reports();  // sent asynchronously: in any order
    std::sort(got.begin(), got.end());
    EXPECT_EQ(reports, got);
    if (!row.log.empty()) {
        EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] " + ini + row.log));
    }
    EXPECT_EQ(0u, log_.Count(LOG_ERR, "[Except] " + ini + " line 1 holds"));
    std::filesystem::remove_all(ini);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExceptionIniTest, ::testing::ValuesIn(kIniRows),
                         [](const ::testing::TestParamInfo<IniRow> &info) { return std::string(info.param.name); });

// A path over PATH_MAX is answered "not excluded" at once and matched against nothing; one of
// PATH_MAX bytes is still evaluated, and the module answers as before.
TEST_F(ExceptionMatchTest, PathOverPathMaxIsAnsweredAtOnce) {
    BootWithOpt();
    const std::string huge = "/opt/" + std::string(16 << 20, 'x');
    match_wildcard_test_reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Match(huge.c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(0u, match_wildcard_test_calls());
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] Path longer than 4096 bytes not evaluated"));

    const std::string at_limit = "/opt/" + std::string(4091, 'y'), past_limit = at_limit + "y";
    ExpectRows({
        {"/opt/a", 1, 1, 1, {"/opt/a"}},
        {past_limit.c_str(), 1, 0, 0, {}},
        {at_limit.c_str(), 1, 1, 1, {at_limit}},
    });
    EXPECT_EQ(2u, log_.Count(LOG_ERR, "[Except] Path longer than 4096 bytes not evaluated"));
}

TEST(ExceptCacheLockTest, WaitWithoutPredicateAndTheSetsPredicate) {
    ExceptCacheSet set;
    bool waited = false;
    CondWaitCallbacks_t none = {};
    EXPECT_EQ(EXCEPT_CACHE_WAIT_INVALID, set.lock.Wait(waited, none));
    const std::string path = "/opt/a";
    ExceptCacheSet::Query query = {&set, &path};
    CondWaitCallbacks_t no_data = {ExceptCacheSet::PredicateFunc, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(EXCEPT_CACHE_WAIT_INVALID, set.lock.Wait(waited, no_data));
    CondWaitCallbacks_t free_path = {ExceptCacheSet::PredicateFunc, nullptr, nullptr, &query, nullptr, nullptr};
    EXPECT_EQ(0, set.lock.Wait(waited, free_path));
    EXPECT_FALSE(waited);

    bool owner = false;
    set.WaitOrJoin(0, path, waited, owner);
    EXPECT_TRUE(owner);
    EXPECT_TRUE(ExceptCacheSet::PredicateFunc(&query));
    set.Deactivate();  // an inactive set holds nothing and lets everyone through
    EXPECT_FALSE(ExceptCacheSet::PredicateFunc(&query));
    set.WaitOrJoin(0, path, waited, owner);
    EXPECT_FALSE(owner);
    EXPECT_FALSE(waited);
}

// The owner's leave ends the waits on its path, every one of them, and a waiter on another path
// keeps waiting through it: a lost or a missed wake-up leaves a thread here for good.
TEST(ExceptCacheLockTest, LeaveWakesEveryWaiterOfItsPathAndOnlyThose) {
    LogCapture capture;
    ExceptCacheSet set;
    const std::string a = "/opt/a", b = "/opt/b";
    bool waited = false, owner = false;
    set.WaitOrJoin(0, a, waited, owner);
    ASSERT_TRUE(owner);
    set.WaitOrJoin(0, b, waited, owner);
    ASSERT_TRUE(owner);

    const int kWaiters = 4;  // the last one waits on b
    struct Outcome {
        bool waited = false, owner = true;
        std::atomic<bool> done{false};
    } outcomes[kWaiters + 1];
    std::vector<std::thread> threads;
    for (int i = 0; i <= kWaiters; i++)
        threads.emplace_back([&, i] {
            set.WaitOrJoin(0, i < kWaiters ? a : b, outcomes[i].waited, outcomes[i].owner);
            outcomes[i].done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((capture.Count("wait for signal: " + a) < kWaiters || capture.Count("wait for signal: " + b) < 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    set.Leave(0, a);
    for (int i = 0; i < kWaiters; i++) {
        threads[i].join();
        EXPECT_TRUE(outcomes[i].waited) << i;
        EXPECT_FALSE(outcomes[i].owner) << i;
    }
    EXPECT_FALSE(outcomes[kWaiters].done);
    set.Leave(0, b);
    threads[kWaiters].join();
    EXPECT_TRUE(outcomes[kWaiters].waited);
    EXPECT_FALSE(outcomes[kWaiters].owner);
    EXPECT_EQ(1u, capture.Count("Erase m_cacheWaitVector(0) succeed: " + a));

    set.WaitOrJoin(0, a, waited, owner);  // a free path is joined again without waiting
    EXPECT_TRUE(owner);
    EXPECT_FALSE(waited);
    set.Leave(0, a);
}

// The context's destroy ends every wait at once: each waiter leaves without owning the path, and
// the owner's later leave finds an empty set. A destroy that wakes without ending the waits would
// put the waiters back to sleep here.
TEST(ExceptCacheLockTest, DeactivateReleasesEveryWaiter) {
    LogCapture capture;
    ExceptCacheSet set;
    const std::string path = "/opt/a";
    bool waited = false, owner = false;
    set.WaitOrJoin(0, path, waited, owner);
    ASSERT_TRUE(owner);

    const int kWaiters = 3;
    struct Outcome {
        bool waited = false, owner = true;
    } outcomes[kWaiters];
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++)
        threads.emplace_back([&, i] { set.WaitOrJoin(0, path, outcomes[i].waited, outcomes[i].owner); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.Count("wait for signal: " + path) < kWaiters && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    set.Deactivate();
    for (int i = 0; i < kWaiters; i++) {
        threads[i].join();
        EXPECT_TRUE(outcomes[i].waited) << i;
        EXPECT_FALSE(outcomes[i].owner) << i;
    }
    set.Leave(0, path);
    EXPECT_EQ(1u, capture.Count("Erase m_cacheWaitVector(0) failed: " + path));
}

// One Signal with two threads whose wait it ends and a third whose predicate still holds: each of
// the three wakes, the first two leave and the third waits again. Ending a wait without waking
// its thread leaves that thread here for good.
TEST(ExceptCacheLockTest, SignalWakesEveryWaitItEnds) {
    struct Waiter {
        bool blocked = true;  // the predicate, under the lock's mutex
        bool waited = false;
        std::atomic<int> sleeps{0}, wakes{0};
    };
    ExceptCachePThreadCondLock lock;
    Waiter waiters[3];
    auto blocked = [](void *w) { return static_cast<Waiter *>(w)->blocked; };
    auto sleeps = [](void *w, pthread_mutex_t *) { static_cast<Waiter *>(w)->sleeps++; };
    auto wakes = [](void *w) { static_cast<Waiter *>(w)->wakes++; };
    Watchdog watchdog(60, "the waiters of one Signal");
    std::vector<std::thread> threads;
    for (Waiter &w : waiters)
        threads.emplace_back([&] {
            CondWaitCallbacks_t callbacks = {blocked, sleeps, wakes, &w, &w, &w};
            EXPECT_EQ(0, lock.Wait(w.waited, callbacks));
        });
    // A waiter counts its sleep and starts it under one hold of the mutex that Signal takes.
    for (Waiter &w : waiters)
        while (w.sleeps.load() < 1) std::this_thread::yield();

    ASSERT_EQ(0, lock.Lock());
    waiters[0].blocked = waiters[1].blocked = false;
    ASSERT_EQ(0, lock.Unlock());
    EXPECT_EQ(0, lock.Signal());
    for (int i = 0; i < 2; i++) {
        threads[i].join();
        EXPECT_TRUE(waiters[i].waited) << i;
        EXPECT_EQ(1, waiters[i].wakes.load()) << i;
    }
    while (waiters[2].sleeps.load() < 2) std::this_thread::yield();  // woken, and asleep again
    EXPECT_EQ(1, waiters[2].wakes.load());

    ASSERT_EQ(0, lock.Lock());
    waiters[2].blocked = false;
    ASSERT_EQ(0, lock.Unlock());
    EXPECT_EQ(0, lock.SignalAll());
    threads[2].join();
    EXPECT_EQ(2, waiters[2].wakes.load());
}

}  // namespace
