// The scan control module in the real daemon under a private install root: loaded and started
// after its neighbours, reloaded by the daemon core's reload request, stopped and unloaded in order.
#include <signal.h>
#include <unistd.h>

#include "daemon_fixture.h"

using namespace xeld_test;

namespace {

class ScanControlDaemonTest : public DaemonTest {};

TEST_F(ScanControlDaemonTest, LoadsStartsReloadsAndStopsInOrder) {
    // The test module in the bridge's place asks the daemon core to reload scan control.
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                     TestModule(0x132000, "send_event=0x100402,send_payload=0x47d000"),
                     {"libxeld_scanctrl.so", 0x47d000, "max_objs=2"}});
    ASSERT_EQ(0, symlink(XELD_BUILD_LIB_DIR "/libxeld_pelk.so", (lib_dir_ + "libxeld_pelk.so").c_str()));
    Start({"-v", "7"});
    ASSERT_TRUE(WaitForLog("[MODULE] Reload module(")) << ReadFile(LogFile());
    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    const std::string module = lib_dir_ + "libxeld_scanctrl.so";
    ExpectLogOrder({"[SCAN] *** scanctrl_so_loaded() ***", "[SCAN] dlopen(libxeld_pelk.so) success",
                    "Load module " + module + " successfully", "Start module " + lib_dir_ + "libxeld_dispatcher.so",
                    "scanctrl - scanctrl_loaded() ok", "Start module " + module + " successfully",
                    "event is received. reload module", "scanctrl - scanctrl_unloaded() ok",
                    "[SCAN] *** scanctrl_so_unloading() ***", "[SCAN] *** scanctrl_so_loaded() ***",
                    "scanctrl - scanctrl_loaded() ok", "[MODULE] Reload module(" + module,
                    "Notify stop module " + module, "scanctrl - scanctrl_unloaded() ok",
                    "Stop module " + module + " successfully", "[SCAN] *** scanctrl_so_unloading() ***",
                    "Unload module " + module + " successfully", "| end |"});
    EXPECT_EQ(2u, LogCount("[SCAN] *** scanctrl_so_loaded() ***"));
    EXPECT_EQ(0u, LogCount("[SCAN] pElk is not supporterd."));
}

}  // namespace
