// The log through the real writer thread: mask, line format, cuts, queue bound, guest logs,
// lifetime, GLib messages inside the writer, direct and supervisor lines, profiling.
#include <regex>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "xeld_profiling.h"

using xeld_test::FileExists;
using xeld_test::Grep;
using xeld_test::ReadLines;
using xeld_test::WriteFile;

TEST(LogMask, DebugLevelTable) {
    struct {
        int level, mask;
    } rows[] = {{-3, 0}, {0, 0}, {1, 0x1}, {2, 0x3}, {5, 0x1f}, {7, 0x7f}, {8, 0xff}, {9, 0xff}};
    for (auto &r : rows) EXPECT_EQ(r.mask, xeld_log_mask_from_level(r.level)) << r.level;
    EXPECT_EQ(0x1f, xeld_log_mask);
}

TEST_F(LogTest, MaskedSeveritiesMakeNoRecordAndEnabledOnesAreWritten) {
    xeld_log_init();
    for (int sev = LOG_EMERG; sev <= LOG_DEBUG; sev++) XELD_LOG(sev, "default-mask sev=%d", sev);
    xeld_log_mask = xeld_log_mask_from_level(8);
    for (int sev = LOG_EMERG; sev <= LOG_DEBUG; sev++) XELD_LOG(sev, "full-mask sev=%d", sev);
    xeld_log_fini();

    // With no writer the handler builds and discards a record for an enabled call: the created
    // counter shows that a masked call builds nothing at all.
    xeld_log_mask = 0x1f;
    int before = xeld_log_read_counters().created;
    XELD_LOG(LOG_NOTICE, "masked");
    XELD_LOG(LOG_DEBUG, "masked");
    EXPECT_EQ(before, xeld_log_read_counters().created);
    XELD_LOG(LOG_WARNING, "enabled");
    EXPECT_EQ(before + 1, xeld_log_read_counters().created);

    for (int sev = LOG_EMERG; sev <= LOG_DEBUG; sev++) {
        std::string n = std::to_string(sev);
        EXPECT_EQ(sev <= LOG_WARNING ? 1u : 0u, Grep(MainLog(), "default-mask sev=" + n + " ").size()) << sev;
        EXPECT_EQ(1u, Grep(MainLog(), "[kv_am/" + n + "] | full-mask sev=" + n + " ").size()) << sev;
    }
}

TEST_F(LogTest, LineFormatInFileAndOnStandardOutput) {
    testing::internal::CaptureStdout();
    xeld_log_init();
    XELD_LOG(LOG_ERR, "hello %d", 42);
    int line = __LINE__ - 1;
    xeld_log_fini();
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> lines = Grep(MainLog(), "hello 42");
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: \[kv_am/3\] \| hello 42 \| log_test\.cpp:(\d+):TestBody \| ([0-9A-F]+):([0-9A-F]+):(\d+)::$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(std::to_string(line), m[1].str());
    EXPECT_EQ(getpid(), (pid_t)std::stoul(m[2].str(), nullptr, 16));
    EXPECT_EQ(get_thread_ID(), (unsigned)std::stoul(m[3].str(), nullptr, 16));
    EXPECT_NE(std::string::npos, out.find(lines[0] + "\n"));
}

TEST_F(LogTest, LongFieldsAreCutAndLineBreaksBecomeBlanks) {
    std::string long_text(3000, 'a'), long_domain(60, 'd');
    xeld_log_set_uuid(std::string(60, 'u').c_str());
    xeld_log_init();
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "%s", long_text.c_str());
    g_log(long_domain.c_str(), G_LOG_LEVEL_MESSAGE, "long domain");
    XELD_LOG(LOG_ERR, "one\ntwo\r\nthree");
    xeld_log_fini();

    auto run_of = [](const std::string &line, char c) {
        size_t start = line.find(std::string(8, c));
        if (start == std::string::npos) return size_t(0);
        size_t end = line.find_first_not_of(c, start);
        return (end == std::string::npos ? line.size() : end) - start;
    };
    std::vector<std::string> text = Grep(MainLog(), "aaaaaaaa");
    ASSERT_EQ(1u, text.size());
    EXPECT_EQ(2048u, run_of(text[0], 'a'));
    EXPECT_EQ(47u, run_of(text[0], 'u'));  // the thread's 48-byte uuid buffer
    std::vector<std::string> domain = Grep(MainLog(), "long domain");
    ASSERT_EQ(1u, domain.size());
    EXPECT_EQ(48u, run_of(domain[0], 'd'));
    EXPECT_EQ(1u, Grep(MainLog(), "| one two  three |").size());

    FILE *direct = fopen(Path("direct.log").c_str(), "w");
    ASSERT_NE(nullptr, direct);
    EXPECT_EQ(direct, xeld_log_log(direct, "%s", long_text.c_str()));
    fclose(direct);
    std::vector<std::string> cut = Grep(Path("direct.log"), "aaaaaaaa");
    ASSERT_EQ(1u, cut.size());
    EXPECT_EQ(2047u, run_of(cut[0], 'a'));
    EXPECT_NE(std::string::npos, cut[0].find(":log"));  // direct lines carry the domain "log"
}

TEST_F(LogTest, FullQueueDropsAndCountsTheRecord) {
    xeld_log_queue_size = 10;
    gate_.Hold();
    xeld_log_init();
    gate_.WaitHeld(1);
    for (int i = 0; i < 11; i++) XELD_LOG(LOG_ERR, "queued %d", i);
    EXPECT_EQ(1, xeld_log_read_counters().dropped);
    gate_.Release();
    gate_.WaitArrived(2);  // the whole batch is written before the stop marker is queued
    xeld_log_fini();

    EXPECT_EQ(10u, Grep(MainLog(), "queued ").size());
    EXPECT_TRUE(Grep(MainLog(), "queued 10").empty());
    // The writer took the first record and 9 more in one batch: at least half the bound.
    EXPECT_EQ(1u, Grep(MainLog(), "[kv_am/5] | >>log queue = 9/0/10 drop:1 ").size());
}

TEST_F(LogTest, NothingIsWrittenBeforeInitOrAfterFini) {
    XELD_LOG(LOG_ERR, "before init");
    xeld_log_init();
    XELD_LOG(LOG_ERR, "while running");
    xeld_log_fini();
    EXPECT_EQ(nullptr, xeld_log_path);
    XELD_LOG(LOG_ERR, "after fini");
    xeld_log_path = strdup(dir_.path().c_str());
    xeld_log_init();
    XELD_LOG(LOG_ERR, "second run");
    xeld_log_fini();

    EXPECT_TRUE(Grep(MainLog(), "before init").empty());
    EXPECT_TRUE(Grep(MainLog(), "after fini").empty());
    EXPECT_EQ(1u, Grep(MainLog(), "while running").size());
    EXPECT_EQ(1u, Grep(MainLog(), "second run").size());
}

TEST_F(LogTest, GuestListRoutesLinesOfListedThreads) {
    // A line ending in CR LF names "2222\r", which matches no uuid.
    WriteFile(Path("kv_am-guest.ini"), "0000-0000-0000\n2222\r\n");
    struct Row {
        const char *uuid;
        const char *text;
        bool guest_file;      // a kv_am-guest-<uuid>.log holds the line
        bool bug;             // the ">> BUG" line precedes it
        const char *field;    // the uuid field of the main log line
    } rows[] = {
        {"0000-0000-0000", "listed guest", true, false, "0000-0000-0000"},
        {"1111", "unlisted guest", false, false, "1111"},
        {"2222", "crlf listed guest", false, false, "2222"},
        {"a b", "blank in uuid", false, false, ""},
        {"a.b", "dot in uuid", false, false, ""},
        {"", "empty uuid", false, true, ""},
        {"-x", "dash first", false, true, "-x"},
    };
    xeld_log_init();
    for (const Row &r : rows) {
        std::thread t([&] {
            xeld_log_set_uuid(r.uuid);
            XELD_LOG(LOG_ERR, "%s", r.text);
        });
        t.join();
    }
    xeld_log_fini();

    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<std::string> main = Grep(MainLog(), std::string("| ") + r.text + " |");
        ASSERT_EQ(1u, main.size());
        std::string tail = std::string(":") + r.field + ":";
        EXPECT_EQ(main[0].size() - tail.size(), main[0].rfind(tail)) << main[0];
        std::string guest_log = Path(std::string("kv_am-guest-") + r.uuid + ".log");
        EXPECT_EQ(r.guest_file, FileExists(guest_log));
        if (r.guest_file) {
            EXPECT_EQ(1u, Grep(guest_log, r.text).size());
        }
        EXPECT_EQ(r.bug ? 1u : 0u,
                  Grep(MainLog(), std::string(">> BUG below message should be fixed: (") + r.uuid + ")  |").size());
    }
    EXPECT_EQ(1u, Grep(MainLog(), ">>create log for kv_am-guest-0000-0000-0000 |").size());
}

TEST_F(LogTest, ChangingAThreadUuidIsLoggedWhenNoticesAreEnabled) {
    xeld_log_mask = 0x3f;
    xeld_log_init();
    xeld_log_set_uuid("first");
    xeld_log_set_uuid("first");
    xeld_log_set_uuid("second");
    xeld_log_fini();
    EXPECT_EQ(1u, Grep(MainLog(), "] | thread uuid change '").size());
    EXPECT_EQ(1u, Grep(MainLog(), "[kv_am/5] | thread uuid change 'first' -> 'second' |").size());
}

namespace {
// Raises one GLib warning inside the writer thread.
void RaiseGLibWarning(void *done) {
    if (*static_cast<bool *>(done)) return;
    *static_cast<bool *>(done) = true;
    g_log("GLib", G_LOG_LEVEL_WARNING, "raised inside the writer");
}
}  // namespace

TEST_F(LogTest, GLibMessageInsideTheWriterIsWrittenAtOnce) {
    bool done = false;
    xeld_log_set_writer_hook(RaiseGLibWarning, &done);
    xeld_log_init();
    g_log("GLib", G_LOG_LEVEL_WARNING, "raised by a caller");
    xeld_log_fini();

    std::vector<std::string> inside = Grep(MainLog(), "raised inside the writer");
    ASSERT_EQ(1u, inside.size());
    EXPECT_NE(std::string::npos, inside[0].find("[kv_am/5] | >> Log from log module: raised inside the writer | "));
    EXPECT_EQ(inside[0].size() - 4, inside[0].rfind(":log"));
    // Outside the writer a GLib message is queued like any other (the mask is not asked).
    std::vector<std::string> outside = Grep(MainLog(), "raised by a caller");
    ASSERT_EQ(1u, outside.size());
    EXPECT_EQ(outside[0].size() - 5, outside[0].rfind(":GLib"));
}

// Standard output and error on a pipe that is full and never read (as with `xeld -n 2>&1 | ...`
// whose reader stalls): the writer goes on into the file, and the lines standard output could not
// take are counted in the rotation status line.
TEST_F(LogTest, StandardStreamsThatTakeNothingNeverHoldTheWriter) {
    xeld_test::FullPipe unread;
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(unread.write_fd(), 1);
    dup2(unread.write_fd(), 2);
    xeld_log_init();
    for (int i = 0; i < 50; i++) XELD_LOG(LOG_ERR, "unread %d", i);
    XELD_LOG_DIRECT(NULL, "direct while running");
    xeld_log_fini();
    XELD_LOG_DIRECT(NULL, "direct without a writer");
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);

    // Every line of the file went to standard output as well, and none got there.
    const size_t written = ReadLines(MainLog()).size();
    EXPECT_EQ(50u, Grep(MainLog(), "unread ").size());
    xeld_log_path = strdup(dir_.path().c_str());
    xeld_log_info *info = xeld_log_info_new(NULL);
    ASSERT_NE(nullptr, info);
    xeld_log_rotate(info);
    xeld_log_info_delete(info);
    const std::string lost = " stdout lost:" + std::to_string(written + 2) + " | ";
    EXPECT_EQ(1u, Grep(MainLog(), lost).size()) << lost;
}

// The bounded flush of a stop that must end on time: it waits for the writer no longer than told.
TEST_F(LogTest, FlushWaitsForTheWriterOnlyAsLongAsItIsTold) {
    EXPECT_EQ(1, xeld_log_flush(0));  // no writer: nothing to wait for
    gate_.Hold();
    xeld_log_init();
    gate_.WaitHeld(1);
    XELD_LOG(LOG_ERR, "before the flush");
    EXPECT_EQ(0, xeld_log_flush(50));
    EXPECT_TRUE(Grep(MainLog(), "before the flush").empty());
    gate_.Release();
    EXPECT_EQ(1, xeld_log_flush(60000));
    EXPECT_EQ(1u, Grep(MainLog(), "before the flush").size());
    xeld_log_fini();
}

TEST_F(LogTest, DirectAndSupervisorLinesNeedNoWriter) {
    std::string supervisor = Path("supervisor.log");
    XELD_LOG_SUPERVISOR(LOG_ERR, "no path yet");
    xeld_watchdog_log_path = (char *)supervisor.c_str();
    XELD_LOG_SUPERVISOR(LOG_ERR, "first %d", 1);
    XELD_LOG_SUPERVISOR(LOG_DEBUG, "masked");
    xeld_log_supervisor(LOG_DEBUG, "[kv_am-M/%d] | masked too", 7);
    XELD_LOG_SUPERVISOR(LOG_CRIT, "second");
    xeld_watchdog_log_path = NULL;

    std::vector<std::string> lines = ReadLines(supervisor);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(": [kv_am-M/3] | first 1 | log_test.cpp:"));
    EXPECT_NE(std::string::npos, lines[0].find(":TestBody | "));
    EXPECT_NE(std::string::npos, lines[1].find(": [kv_am-M/2] | second | "));
}

TEST(Profiling, TimeArithmeticCarriesAndBorrows) {
    profiling_t p;
    profilingInit(&p, "a name longer than thirty-one characters");
    EXPECT_STREQ("a name longer than thirty-one c", p.name);
    EXPECT_EQ(0.0, profilingGetAverageTimeNS(&p));
    EXPECT_EQ(0.0, profilingGetAverageTimeMS(&p));

    p.start = {10, 900000000};
    p.stop = {12, 100000000};  // 1.2 s: the nanoseconds borrow a second
    profilingTimeDiff(&p);
    profileTimeAdd(&p, 0, 900000000);  // 2.1 s: the nanoseconds carry a second
    EXPECT_EQ(2, p.total.tv_sec);
    EXPECT_EQ(100000000, p.total.tv_nsec);
    EXPECT_EQ(2100000000LL, profilingGetEscapedTimeNS(&p));
    EXPECT_DOUBLE_EQ(2100.0, profilingGetEscapedTimeMS(&p));
    EXPECT_EQ(1, p.count);
    EXPECT_DOUBLE_EQ(2100000000.0, profilingGetAverageTimeNS(&p));

    profilingInit(&p, NULL);
    EXPECT_STREQ("", p.name);
    profilingTimeStart(&p);
    profilingTimeStop(&p);
    profilingTimeDiff(&p);
    EXPECT_GE(profilingGetEscapedTimeNS(&p), 0);
}

TEST_F(LogTest, ScopeTimerLogsOnlyWhenEnabledAndMaskHasBit0x20) {
    xeld_log_init();
    xeld_log_mask = 0xff;
    { ScopeTimer quiet("disabled"); }
    ScopeTimer::ScopeTimerEnabled = true;
    xeld_log_mask = 0x1f;
    { ScopeTimer quiet("masked"); }
    xeld_log_mask = 0x3f;
    { ScopeTimer timed("timed"); }
    ScopeTimer::ScopeTimerEnabled = false;
    xeld_log_fini();

    std::vector<std::string> lines = Grep(MainLog(), "[PROFILING]");
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[kv_am/5\] \| \[PROFILING\] timed used \d+ ns, \d+\.\d{3} ms \| )")))
        << lines[0];
}
