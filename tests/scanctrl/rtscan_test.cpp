// The real-time scan stand-in in its place beside the loaded scan control module: a file closed
// after writing in a watched folder is scanned as a real-time close request, and the purge
// requests of scan control are taken without calling back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "scan_request_fixture.h"

using namespace module_test;

namespace {

class RtScanTest : public ScanRequestTest {
protected:
    void SetUp() override {
        ScanRequestTest::SetUp();
        watched_ = dir_.path() + "/watched";
        ASSERT_EQ(0, g_mkdir_with_parents(watched_.c_str(), 0755));
        rtscan_recorder_ = false;
        AddLibrary(XELD_MODULE_ID_RTSCAN, "xeld_rtscan", "watch=" + watched_);
        Load();
        ASSERT_EQ(0, SendGlobal(Global()));
        xeld_vm_config *vm = Vm(XELD_LOCAL_VM_ID);
        vm->am_config[0]->scan_mode = 3;  // opens and closes
        ASSERT_EQ(0, SendVm(vm));
    }

    std::string watched_;
};

TEST_F(RtScanTest, ClosedWrittenFileIsScannedAsARealTimeClose) {
    EXPECT_TRUE(WaitForLine("[RTSCAN] XELD_EVENT_RTSCAN_PURGE_ALL_CACHE #1"));  // the VM configuration's purge
    const std::string clean = watched_ + "/clean.txt", bad = watched_ + "/eicar.com";
    xeld_test::WriteFile(clean, "nothing to see");
    xeld_test::WriteFile(bad, "head ZZ-EICAR-ZZ tail");
    const auto got = WaitReported(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(bad, got[0].path);
    EXPECT_EQ(XELD_SCAN_PROFILE_REALTIME, got[0].profile);
    EXPECT_TRUE(WaitForLine("[RTSCAN] " + bad + " closed: action="));
    EXPECT_TRUE(WaitForLine("[RTSCAN] " + clean + " closed: action=1 "));

    // Opened read-only and closed: nothing written, nothing scanned.
    const int fd = open(clean.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    xeld_test::WriteFile(watched_ + "/last.com", "ZZ-EICAR-ZZ");  // barrier: later in the same queue
    const auto after = WaitReported(2);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(watched_ + "/last.com", after[1].path);
}

// The stand-in's own scan opens the file read-write, so its close comes back as another close
// after writing: that one, and the close of a file quarantined meanwhile, are not scanned again. A
// new write is.
TEST_F(RtScanTest, EachWriteIsScannedOnce) {
    const std::string clean = watched_ + "/clean.txt", bad = watched_ + "/eicar.com";
    xeld_test::WriteFile(clean, "nothing to see");
    xeld_test::WriteFile(bad, "head ZZ-EICAR-ZZ tail");
    ASSERT_TRUE(WaitForLine("[RTSCAN] " + clean + " closed: action=1 "));
    ASSERT_TRUE(WaitForLine("[RTSCAN] " + bad + " closed: action="));
    // Each scan's own close is queued before its line; a barrier file behind them.
    xeld_test::WriteFile(watched_ + "/barrier.txt", "clean");
    ASSERT_TRUE(WaitForLine("[RTSCAN] " + watched_ + "/barrier.txt closed: "));
    EXPECT_EQ(1u, log_.Count("[RTSCAN] " + clean + " closed: "));
    EXPECT_EQ(1u, log_.Count("[RTSCAN] " + bad + " closed: "));
    EXPECT_EQ(0u, log_.Count("No GetSizeEx function"));

    xeld_test::WriteFile(clean, "still nothing to see");
    xeld_test::WriteFile(watched_ + "/barrier2.txt", "clean");
    ASSERT_TRUE(WaitForLine("[RTSCAN] " + watched_ + "/barrier2.txt closed: "));
    EXPECT_EQ(2u, log_.Count("[RTSCAN] " + clean + " closed: "));
}

// A FIFO written and closed in the watched folder is no file to scan: nothing is sent for it,
// and the watcher goes on to the next file.
TEST_F(RtScanTest, AFifoClosedAfterWritingIsNotScanned) {
    const std::string fifo = watched_ + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "bytes", 5));
    close(fd);
    xeld_test::WriteFile(watched_ + "/last.com", "ZZ-EICAR-ZZ");  // barrier: later in the same queue
    const auto got = WaitReported(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(watched_ + "/last.com", got[0].path);
    EXPECT_TRUE(WaitForLine("[RTSCAN] " + watched_ + "/last.com closed: "));
    EXPECT_EQ(0u, log_.Count("[RTSCAN] " + fifo));
}

// A reload joins the watcher thread and closes its descriptors; the restarted module watches again.
TEST_F(RtScanTest, ReloadEndsAndRestartsTheWatcher) {
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(XELD_MODULE_ID_RTSCAN));
    xeld_test::WriteFile(watched_ + "/eicar.com", "ZZ-EICAR-ZZ");
    const auto got = WaitReported(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(watched_ + "/eicar.com", got[0].path);
}

}  // namespace
