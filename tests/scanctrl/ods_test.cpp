// The on-demand scan stand-in driving the loaded scan control module: a VM scan of the configured
// folders, what reaches the agent bridge's place and in which order, and a scan cancelled midway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "recorder.h"
#include "xeld_scan.h"

using namespace module_test;

namespace {

// One event at the bridge's place: its id and flags, the status record or the result's path.
struct Seen {
    uint32_t event;
    uint32_t flags;
    xeld_scan_vm_status status;
    std::string path;
};

class OdsTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        recorder_set_hook([this](uint32_t module, xeld_event *e, void **, uint64_t *) {
            if (module != XELD_MODULE_ID_CMD_HANDLER) return 0;
            Seen seen{e->event_id, e->flags, {}, ""};
            if ((e->event_id == XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED || e->event_id == XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED) &&
                e->payload_size == sizeof(xeld_scan_vm_status))
                seen.status = *static_cast<const xeld_scan_vm_status *>(e->payload);
            else if (e->event_id == XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT)
                seen.path = static_cast<const xeld_scan_result *>(e->payload)->path;
            else
                return 0;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
            changed_.notify_all();
            return 0;
        });
        scan_dir_ = dir_.path() + "/scan";
        ASSERT_EQ(0, g_mkdir_with_parents((scan_dir_ + "/skipped").c_str(), 0755));
    }

    // The module, the stand-in and one configuration scanning scan_dir_ without its "skipped" folder.
    void Configure(const std::string &args = "") {
        AddLibrary(XELD_MODULE_ID_ODS, "xeld_ods", args);
        Load();
        ASSERT_EQ(0, SendGlobal(Global()));
        xeld_vm_config *vm = Vm(kVm);
        vm->am_config[0]->scan_dir_list = strdup(scan_dir_.c_str());
        vm->am_config[0]->exception_dir_list = strdup((scan_dir_ + "/skipped").c_str());
        ASSERT_EQ(0, SendVm(vm));
    }

    static int SendToOds(uint32_t event_id, void *payload, uint64_t size) {
        xeld_event *e = EventTo(XELD_MODULE_ID_ODS, event_id, payload, size, XELD_MODULE_ID_CMD_HANDLER);
        int status = ModuleMgr::GetInstance()->HandleEvent(e, nullptr, nullptr);
        xeld_event_release(e);
        return status;
    }
    static int Start(uint32_t type) {
        xeld_amscan_start *start = static_cast<xeld_amscan_start *>(calloc(1, sizeof *start));
        memcpy(start->vm_id, kVm, sizeof kVm);
        start->scan_type = type;
        start->scan_kind = 2;
        return SendToOds(XELD_EVENT_AMSCAN_START, start, sizeof *start);
    }

    // Waits for the finished record; what the bridge's place saw until then.
    std::vector<Seen> WaitFinished() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return !seen_.empty() && seen_.back().event == XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED;
        });
        return seen_;
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !seen_.empty(); });
    }

    std::string scan_dir_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

TEST_F(OdsTest, ScanOfTheConfiguredFoldersIsStartedReportedAndFinishedInOrder) {
    const std::string bad = scan_dir_ + "/eicar.com";
    xeld_test::WriteFile(bad, "head ZZ-EICAR-ZZ tail");
    xeld_test::WriteFile(scan_dir_ + "/clean.txt", "nothing to see");
    xeld_test::WriteFile(scan_dir_ + "/skipped/also.com", "ZZ-EICAR-ZZ");  // excluded folder
    ASSERT_EQ(0, symlink(bad.c_str(), (scan_dir_ + "/link.com").c_str()));  // not a regular file
    Configure();

    EXPECT_EQ(-1, Start(4));  // only manual and scheduled scans
    EXPECT_EQ(0, Start(2));
    const std::vector<Seen> seen = WaitFinished();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED, seen[0].event);
    EXPECT_EQ(XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT, seen[1].event);
    EXPECT_EQ(bad, seen[1].path);
    for (const Seen *status : {&seen[0], &seen[2]}) {
        EXPECT_STREQ(kVm, status->status.vm_id);
        EXPECT_EQ(XELD_SCAN_PROFILE_MANUAL, status->status.profile);
        EXPECT_EQ(2, status->status.request_kind);
        EXPECT_EQ(XELD_SCAN_VM_RC_COMPLETED, status->status.reason);
        EXPECT_EQ(XELD_EVENT_FLAG_SINGLE_THREAD, status->flags);  // in order and never dropped
    }
    EXPECT_EQ(2u, seen[2].status.c1);
    EXPECT_EQ(1u, seen[2].status.c2);
    EXPECT_EQ(0u, seen[2].status.c3 + seen[2].status.c4 + seen[2].status.c5);
    EXPECT_TRUE(Logged(LOG_INFO, "XELD_EVENT_COMMON_STOP_ODS"));
}

// What a folder may hold besides regular files: a FIFO nobody writes and a folder link are left
// out, a sparse file of a terabyte is refused by the engine without being read whole, and the
// scan goes on to the files after them.
TEST_F(OdsTest, FifosLinksAndHugeFilesNeitherStopNorHangTheScan) {
    ASSERT_EQ(0, mkfifo((scan_dir_ + "/a.fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink(scan_dir_.c_str(), (scan_dir_ + "/b.loop").c_str()));
    xeld_test::WriteFile(scan_dir_ + "/c.sparse", "ZZ-EICAR-ZZ");
    ASSERT_EQ(0, truncate((scan_dir_ + "/c.sparse").c_str(), 1ll << 40));
    const std::string bad = scan_dir_ + "/d.com";
    xeld_test::WriteFile(bad, "ZZ-EICAR-ZZ");
    Configure();

    ASSERT_EQ(0, Start(2));
    const std::vector<Seen> seen = WaitFinished();
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED, seen.back().event);
    EXPECT_EQ(XELD_SCAN_VM_RC_COMPLETED, seen.back().status.reason);
    EXPECT_EQ(2u, seen.back().status.c1);  // the sparse file and d.com
    EXPECT_EQ(1u, seen.back().status.c2);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Seen &s) { return s.path == bad; }));
}

// Each file's line says what became of it: only a file the engine found nothing in is "clean".
TEST_F(OdsTest, EachFileIsLoggedAsWhatBecameOfIt) {
    const std::string clean = scan_dir_ + "/a.txt", bad = scan_dir_ + "/b.com", empty = scan_dir_ + "/c.txt";
    xeld_test::WriteFile(clean, "nothing to see");
    xeld_test::WriteFile(bad, "ZZ-EICAR-ZZ");
    xeld_test::WriteFile(empty, "");
    Configure();
    ASSERT_EQ(0, Start(2));
    WaitFinished();
    // Again with an engine that fails every scan.
    setenv("XELD_SK_FAIL", "SKScanResource=-8", 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }
    // The stopped record goes out just before the first scan lets go of its running flag, and a
    // start in between is refused as one while a scan runs.
    ASSERT_TRUE(xeld_test::WaitUntil([] { return Start(2) == 0; }));
    WaitFinished();
    unsetenv("XELD_SK_FAIL");
    struct Row {
        std::string line;
        size_t count;
    } rows[] = {
        {"[ODS] " + clean + " clean", 1},
        {"[ODS] " + bad + " detected", 1},
        {"[ODS] " + empty + " skipped: status 8", 2},  // size 0: never sent to the engine
        {"[ODS] " + clean + " failed: status 3", 1},
    };
    for (const Row &row : rows) EXPECT_EQ(row.count, log_.Count(LOG_DEBUG, row.line)) << row.line;
}

// "scan_option=<bits>" sets the options of every request: 0x4 has scan control inspect the page.
TEST_F(OdsTest, ScanOptionArgumentReachesEachRequest) {
    xeld_test::WriteFile(scan_dir_ + "/active.html", xeld_test::ScriptHtml());
    Configure("scan_option=0x4");
    ASSERT_EQ(0, Start(2));
    const std::vector<Seen> seen = WaitFinished();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(1u, seen.back().status.c1);
    EXPECT_TRUE(Logged(LOG_NOTICE, "am_engine_scanfile_local(): found active content in HTML = 1"));
}

// A value that is not a 32-bit number fails the load, naming the key.
TEST(OdsArgs, BadScanOptionFailsInit) {
    void *library = dlopen(LibraryPath("xeld_ods").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    const xeld_operations *ops = reinterpret_cast<get_xeld_operations_func>(dlsym(library, "get_xeld_operations"))();
    LogCapture log;
    for (const char *good : {"scan_option=0x4", "scan_option=132", "other=1"}) {
        void *ctx = ops->init(good);
        EXPECT_NE(nullptr, ctx) << good;
        if (ctx) ops->destroy(ctx);
    }
    for (const char *bad : {"scan_option=x4", "scan_option=4k", "scan_option=-1", "scan_option=0x100000000"}) {
        EXPECT_EQ(nullptr, ops->init(bad)) << bad;
        EXPECT_EQ(1u, log.Count(std::string("[ODS] Invalid argument ") + bad)) << bad;
    }
    dlclose(library);
}

// A VM without configuration gives no filter: started, then finished with reason 2 and nothing scanned.
TEST_F(OdsTest, NoFilterFinishesAsNotStarted) {
    AddLibrary(XELD_MODULE_ID_ODS, "xeld_ods");
    Load();
    ASSERT_EQ(0, SendGlobal(Global()));
    EXPECT_EQ(0, Start(3));
    const std::vector<Seen> seen = WaitFinished();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(XELD_SCAN_PROFILE_SCHEDULED, seen[1].status.profile);
    EXPECT_EQ(XELD_SCAN_VM_RC_START_FAILED, seen[1].status.reason);
    EXPECT_EQ(0u, seen[1].status.c1);
}

// The first file is held by the engine long enough for the cancel to come while it is scanned:
// the files after it are left, and the finished record gives reason 1.
TEST_F(OdsTest, CancelEndsTheScanWithReasonOne) {
    xeld_test::WritePatternFile(".", "zuk$bel.", 177,
                                Signature() + "sig SLOW_X " + xeld_test::HexOf("ZZ-SLOW-ZZ") + " Trojan 3 4 0 delay=1500\n");
    xeld_test::WriteFile(scan_dir_ + "/a.com", "ZZ-SLOW-ZZ");
    for (const char *name : {"b.txt", "c.txt", "d.txt"}) xeld_test::WriteFile(scan_dir_ + "/" + name, "clean");
    Configure();
    ASSERT_EQ(0, Start(2));
    WaitStarted();
    xeld_amscan_cancel *cancel = static_cast<xeld_amscan_cancel *>(calloc(1, sizeof *cancel));
    memcpy(cancel->vm_id, kVm, sizeof kVm);
    cancel->scan_kind = 2;
    EXPECT_EQ(0, SendToOds(XELD_EVENT_AMSCAN_STOP, cancel, sizeof *cancel));
    const std::vector<Seen> seen = WaitFinished();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(XELD_SCAN_VM_RC_CANCELLED, seen.back().status.reason);
    EXPECT_LT(seen.back().status.c1, 4u);
}

// The module's stop, here through a reload, ends a running scan before it returns.
TEST_F(OdsTest, ModuleStopEndsARunningScan) {
    xeld_test::WritePatternFile(".", "zuk$bel.", 177,
                                Signature() + "sig SLOW_X " + xeld_test::HexOf("ZZ-SLOW-ZZ") + " Trojan 3 4 0 delay=1000\n");
    for (const char *name : {"a.com", "b.com", "c.com"}) xeld_test::WriteFile(scan_dir_ + "/" + name, "ZZ-SLOW-ZZ");
    Configure();
    ASSERT_EQ(0, Start(2));
    WaitStarted();
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(XELD_MODULE_ID_ODS));
    EXPECT_TRUE(Logged(LOG_INFO, "[ODS] Scan of VM 0000-0000-0000 finished: reason 1"));
}

// The daemon's stop stops scan control before this module (the reverse of the id order), but
// tells every module first: the scan is cancelled then, so that the files after the held one are
// never sent to a stopped scan control and counted as scanned.
TEST_F(OdsTest, DaemonStopCancelsTheScanBeforeScanControlStops) {
    xeld_test::WritePatternFile(".", "zuk$bel.", 177,
                                Signature() + "sig SLOW_X " + xeld_test::HexOf("ZZ-SLOW-ZZ") + " Trojan 3 4 0 delay=1000\n");
    const std::string held = scan_dir_ + "/a.com";
    xeld_test::WriteFile(held, "ZZ-SLOW-ZZ");
    for (const char *name : {"b.txt", "c.txt"}) xeld_test::WriteFile(scan_dir_ + "/" + name, "clean");
    Configure();
    ASSERT_EQ(0, Start(2));
    ASSERT_TRUE(WaitForLine("[" + held + "] target_size(10) do SKARV scan:"));
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_TRUE(Logged(LOG_INFO, "[ODS] Scan of VM 0000-0000-0000 finished: reason 1, 1 files, 1 detections"));
    EXPECT_EQ(-1, LineIndex("sctrl_do_scan  target:[" + scan_dir_ + "/b.txt]"));
}

// A start that comes after the daemon's notify_stop, here while scan control's stop waits for a
// pinned event, is refused: no scan begins during the shutdown, and none outlives it.
TEST_F(OdsTest, StartAfterNotifyStopIsRefused) {
    xeld_test::WriteFile(scan_dir_ + "/a.txt", "clean");
    Configure();
    std::thread pinned = PinnedEvent();
    Pin().WaitHeld(1);
    std::thread stopper([] { ModuleMgr::GetInstance()->StopAllModules(); });
    EXPECT_TRUE(WaitForLine("[SCAN] SCTRL module stop pending..."));  // every notify_stop has run
    EXPECT_EQ(-1, Start(2));
    Pin().Release();
    pinned.join();
    stopper.join();
    EXPECT_TRUE(Logged(LOG_ERR, "[ODS] Refused scan start: the module is stopping"));
    EXPECT_FALSE(Logged(LOG_INFO, "[ODS] Scan of VM"));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
