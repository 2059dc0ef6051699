// The real xeld with the stand-in dispatcher and the bridge: the bridge's start-up and stop in the
// daemon, and the agent stand-in, library and program, answered on the real command socket.
#include <signal.h>
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "xeld_agent.h"

using namespace xeld_test;

namespace {

const char kRoute[] = "cmd_handler_module_receive_event() - ";

class BridgeDaemonTest : public DaemonTest {
protected:
    void StartBridge() {
        WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                         {"libxeld_cmd_handler.so", 0x132000, "custom_ipc_conn_timeout=30"}});
        Start({"-v", "7"});
        ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
        ASSERT_TRUE(WaitForLog("Create cmd_handler_main_thread to accept IPC commands")) << ReadFile(LogFile());
    }
    std::string Socket() const { return work_dir_ + XELD_CMD_SOCKET_NAME; }
    static constexpr const char *kGlobalConfig =
        "<AmGlobalConfig agentVersion=\"20.0.1.1234\" databaseKey=\"db-secret\">"
        "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";

    // The server binds right after its thread starts; connecting tells when it listens.
    void Connect(xeld_agent::Client &client) {
        for (int i = 0; i < 1000 && !client.Connect(Socket()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(client.fd(), 0) << strerror(errno);
    }
};

}  // namespace

TEST_F(BridgeDaemonTest, AnswersTheAgentOnItsSocketAndStopsInOrder) {
    StartBridge();
    xeld_agent::Client idle, client;
    Connect(idle);
    Connect(client);
    struct stat st;
    ASSERT_EQ(0, stat(Socket().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // Every module is started.
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(10, reply));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_NE(std::string::npos, reply.body.find("<KvvaStatus kvamModulesReady=\"true\"")) << reply.body;

    // The program, two requests on one connection: the VM status that nobody but the bridge
    // filled, and a code the bridge does not know.
    RunResult agent = RunProgram(XELD_BUILD_BIN_DIR "/xeld-agent",
                                 {"xeld-agent", "-s", Socket(), "-v", "0000-0000-0000", "request", "7", "50"});
    EXPECT_EQ(0, agent.status) << agent.err;
    EXPECT_EQ(0u, agent.out.find("seq=1 result=0 length=")) << agent.out;
    EXPECT_NE(std::string::npos, agent.out.find("<AmStatus scanStatus=\"4\" scanType=\"2\"")) << agent.out;
    EXPECT_NE(std::string::npos, agent.out.find("\nseq=2 result=-1 length=0\n")) << agent.out;

    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("cmd_handler_module_start()\n"));
    EXPECT_NE(std::string::npos, run.out.find("cmd_handler_module_stop()\n"));
    EXPECT_TRUE(idle.WaitClosed(0));   // the stop did not wait for the idle agent's time-out
    ExpectLogOrder({"Start module " + lib_dir_ + "libxeld_cmd_handler.so successfully",
                    std::string(kRoute) + "reload all config: doing", std::string(kRoute) + "reload all config: done",
                    "Reload all config done", std::string(kRoute) + "get state ready event",
                    "Create cmd_handler_main_thread to accept IPC commands",
                    "am_scan_get_status('0000-0000-0000') doing", "[AMCMDIPC] unexpected type code 50",
                    "Notify stop module " + lib_dir_ + "libxeld_cmd_handler.so",
                    "Stop module " + lib_dir_ + "libxeld_cmd_handler.so successfully",
                    "Unload module " + lib_dir_ + "libxeld_cmd_handler.so successfully", "| end |"});
    EXPECT_TRUE(LogHas("cmd_handler_main_thread()"));   // from the thread, before or after its creator's line
    EXPECT_FALSE(LogHas("agent/log disconnect"));
}

// The agent's stop request ends the daemon in order, and it exits with status 0.
TEST_F(BridgeDaemonTest, StopRequestStopsTheDaemonInOrder) {
    StartBridge();
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(33, reply));
    EXPECT_EQ(0, reply.hdr.result);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    // The main loop may take the event before the command's line.
    EXPECT_TRUE(LogHas("[CmdHandler] Stop IPC channel, XELD is going to shutdown"));
    ExpectLogOrder({"event is received. exit application",
                    "Notify stop module " + lib_dir_ + "libxeld_cmd_handler.so",
                    "Stop module " + lib_dir_ + "libxeld_cmd_handler.so successfully",
                    "Unload module " + lib_dir_ + "libxeld_dispatcher.so successfully", "| end |"});
}

// The engine update reloads the module at the scan control id through the daemon's main loop.
TEST_F(BridgeDaemonTest, EngineUpdateReloadsScanControl) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""}, {"libxeld_cmd_handler.so", 0x132000, ""},
                     TestModule(0x47d000)});
    Start({"-v", "7"});
    ASSERT_TRUE(WaitForLog("Create cmd_handler_main_thread to accept IPC commands")) << ReadFile(LogFile());
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(8, reply));
    EXPECT_EQ(0, reply.hdr.result);
    ASSERT_TRUE(WaitForLog("[MODULE] Reload module(")) << ReadFile(LogFile());
    // The reply follows the command's last line, but the main loop may log the reload first, so
    // the writer can have written the reload line without it yet.
    EXPECT_TRUE(WaitForLog("cmd_handler - am_update_engine() done")) << ReadFile(LogFile());
    ExpectLogOrder({"cmd_handler - am_update_engine() doing", "event is received. reload module", "[TESTMOD 0x47d000] stop", "[TESTMOD 0x47d000] destroy",
                    "[TESTMOD 0x47d000] init", "[TESTMOD 0x47d000] start",
                    "[MODULE] Reload module(" + lib_dir_ + "libxeld_testmod_47d000.so"});
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
}

// Restore and delete reach the scan control module itself, which looks only inside the VM's
// quarantine.
TEST_F(BridgeDaemonTest, QuarantineRequestsReachScanControl) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""}, {"libxeld_cmd_handler.so", 0x132000, ""},
                     {"libxeld_scanctrl.so", 0x47d000, ""}});
    const std::string quarantine = root_ / "var/opt/kv_agent/guests/vm-1/quarantined";
    ASSERT_EQ(0, g_mkdir_with_parents(quarantine.c_str(), 0700));
    WriteFile(quarantine + "/ABCDEF.qtn", "not a backup");
    // Scan control answers both only while a scan-control object is in use: the engine's main
    // pattern family in its working directory and the agent's global configuration build it.
    WriteFile(work_dir_ + "zuk$bel.175", "version 117501\n");
    Start({"-v", "7"});
    ASSERT_TRUE(WaitForLog("Create cmd_handler_main_thread to accept IPC commands")) << ReadFile(LogFile());
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "", "<AmGlobalConfig><Features><Feature name=\"AM\" state=\"1\"/></Features>"
                                             "</AmGlobalConfig>"));
    ASSERT_EQ(0, reply.hdr.result);
    ASSERT_TRUE(WaitForLog("<<Receive Event: XELD_EVENT_DISPATCHER_GLOBAL_CONFIG")) << ReadFile(LogFile());
    ASSERT_TRUE(client.Request(17, reply, "vm-1", "NOSUCH.qtn"));
    EXPECT_NE(0, reply.hdr.result);
    ASSERT_TRUE(client.Request(49, reply, "vm-1", "ABCDEF"));   // the entry: its files without suffix
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_FALSE(xeld_test::FileExists(quarantine + "/ABCDEF.qtn"));
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
}

// A pushed configuration is stored and comes back from the stored files when the daemon starts
// again, before the agent is served.
TEST_F(BridgeDaemonTest, PushedConfigurationIsReplayedAfterARestart) {
    StartBridge();
    const std::string guest = root_ / "var/opt/kv_agent/guests/vm-1";
    ASSERT_EQ(0, g_mkdir_with_parents(guest.c_str(), 0755));
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "", kGlobalConfig));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_EQ("UpdateComponent", reply.body);
    ASSERT_TRUE(client.Request(2, reply, "vm-1", "<AmSecurityConfig tenantId=\"7\"/>"));
    EXPECT_EQ(0, reply.hdr.result);
    client.Close();
    Signal(SIGTERM);
    ASSERT_EQ(0, Finish(30).status);
    const std::string stored = ReadFile(work_dir_ + "amgblcfg.xml");
    EXPECT_NE(std::string::npos, stored.find("databaseKey=\"$crypto$")) << stored;
    EXPECT_EQ(std::string::npos, stored.find("db-secret"));
    EXPECT_EQ("<AmSecurityConfig tenantId=\"7\"/>", ReadFile(guest + "/amvmcfg.xml"));
    ASSERT_EQ(0, rename(LogFile().c_str(), (LogFile() + ".1").c_str()));

    StartBridge();
    ExpectLogOrder({std::string(kRoute) + "reload all config: doing", "cmd_handler - am_set_global_config()",
                    "cmd_handler - am_set_vm_config('vm-1')", std::string(kRoute) + "reload all config: done",
                    "Create cmd_handler_main_thread to accept IPC commands"});
    EXPECT_FALSE(LogHas("could not"));
    EXPECT_FALSE(LogHas("db-secret"));
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
}

// wx's log settings are in place before the agent can be served. The first push makes the
// cipher's key, which the connection thread says through wx, so it reads wx's settings. The
// daemon logs nothing at level 0, so only the start order can tie that read to their writing, and
// ThreadSanitizer stops the daemon when it does not.
TEST_F(BridgeDaemonTest, ACommandAtTheFirstMomentMayLogThroughWx) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""}, {"libxeld_cmd_handler.so", 0x132000, ""}});
    Start({"-v", "0"});
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    if (!client.Request(1, reply, "", kGlobalConfig)) FAIL() << "no reply; the daemon said:\n" << Finish(30).err;
    EXPECT_EQ(0, reply.hdr.result);
    struct stat st;
    ASSERT_EQ(0, stat((lib_dir_ + "kva_core.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    client.Close();
    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
}

// The metrics report and the synchronous scan's report from the worker itself: its own process
// figures and the restart counters of its daemon-state record.
TEST_F(BridgeDaemonTest, MetricsAndSynchronousScanReports) {
    StartBridge();
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(22, reply));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_EQ(0u, reply.body.find("<?xml")) << reply.body.substr(0, 200);
    EXPECT_NE(std::string::npos, reply.body.find("<MetricsEvent ")) << reply.body.substr(0, 200);
    const size_t process = reply.body.find("<ProcessStatus pid=\"");
    ASSERT_NE(std::string::npos, process);
    EXPECT_NE(std::to_string(getpid()), reply.body.substr(process + 20, reply.body.find('"', process + 20) - process - 20));
    EXPECT_NE(std::string::npos, reply.body.find("outOfMemRestartCount=\"0\" cmdThreadHangedRestartCount=\"0\" "
                                                 "threadPoolModeChangedRestartCount=\"0\"", process));
    EXPECT_NE(std::string::npos, reply.body.find("<singleThreadPool minAllowedThreads=\"1\" maxAllowedThreads=\"1\""));
    EXPECT_NE(std::string::npos, reply.body.find("<IPCStatus numOfActiveCmdThreads=\"1\""));

    ASSERT_TRUE(client.Request(5, reply, "vm-1", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[]}"));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_EQ("{\"errorCode\":251,\"batchID\":\"b\",\"traceID\":\"t\",\"numOfFileScanned\":0,\"numOfFileInfected\":0,"
              "\"infectedFiles\":[]}",
              reply.body);
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    EXPECT_TRUE(LogHas("am_get_metrics"));
    EXPECT_TRUE(LogHas("No Sensor Metrics"));
    EXPECT_FALSE(LogHas("Get restart reason count failed"));
    EXPECT_FALSE(LogHas("[XELD_PROC_STATUS] Convert memory metrics failed"));
}
