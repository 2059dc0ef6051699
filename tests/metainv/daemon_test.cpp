// The metadata inventory module in the real daemon: loaded from the feature map with its
// arguments, started, and stopped in order on SIGTERM. Read from the daemon's log.
#include <signal.h>

#include "daemon/daemon_fixture.h"

namespace {

using namespace xeld_test;

TEST_F(DaemonTest, MetaInvStartsAndStopsWithTheDaemon) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                     {"libxeld_metainv.so", 0x419000, "pidroll_table_capacity=64,procfs_path=/host/proc"}});
    WriteIni("main=debug_level=7\n");
    Start();
    ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
    EXPECT_EQ(1u, LogCount("[kv_am/5] | [METAINV] Engine initialized successfully |"));
    EXPECT_EQ(1u, LogCount("[kv_am/5] | pidroll_table_capacity=64 |"));
    EXPECT_EQ(1u, LogCount("[kv_am/5] | procfs_path=/host/proc |"));
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    ExpectLogOrder({"[METAINV] Engine initialized successfully", "Start module",
                    "[kv_am/4] | [METAINV] All threads leaves successfully, retry=0 |",
                    "[METACRED] Waiting for async query credential thread to stop ...",
                    "[METACRED] Async query credential thread stopped ...",
                    "[kv_am/5] | [METAINV] Engine de-initialized successfully |", "Notify stop module",
                    "[kv_am/4] | [METAINV] Metainv has stopped |", "Stop module", "Unload module"});
    EXPECT_EQ(1u, LogCount("[METAINV] Engine de-initialized successfully"));
    // The resolver's own last line, before the join that ends the wait for it.
    ExpectLogOrder({"[METACRED] Exit async query credential thread", "[METACRED] Async query credential thread stopped"});
}

}  // namespace
