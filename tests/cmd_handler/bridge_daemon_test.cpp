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

    // No request table yet: every code is unknown.
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(10, reply));
    EXPECT_EQ(-1, reply.hdr.result);
    EXPECT_EQ(0u, reply.hdr.data_len);
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] unexpected type code 10"));

    // The program, two requests on one connection.
    RunResult agent = RunProgram(XELD_BUILD_BIN_DIR "/xeld-agent",
                                 {"xeld-agent", "-s", Socket(), "-v", "0000-0000-0000", "request", "7", "22"});
    EXPECT_EQ(0, agent.status) << agent.err;
    EXPECT_EQ("seq=1 result=-1 length=0\nseq=2 result=-1 length=0\n", agent.out);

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
                    "[AMCMDIPC] unexpected type code 10", "[AMCMDIPC] unexpected type code 7",
                    "[AMCMDIPC] unexpected type code 22", "Notify stop module " + lib_dir_ + "libxeld_cmd_handler.so",
                    "Stop module " + lib_dir_ + "libxeld_cmd_handler.so successfully",
                    "Unload module " + lib_dir_ + "libxeld_cmd_handler.so successfully", "| end |"});
    EXPECT_TRUE(LogHas("cmd_handler_main_thread()"));   // from the thread, before or after its creator's line
    EXPECT_FALSE(LogHas("agent/log disconnect"));
}
