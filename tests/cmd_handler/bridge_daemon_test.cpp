// The real xeld with the stand-in dispatcher and the bridge: the bridge's start-up and stop in the
// daemon, the agent stand-in, library and program, answered on the real command socket, and what a
// runaway agent can cost the worker there (memory of a push, caps, deadlines, connection threads).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "agent_documents.h"
#include "daemon_fixture.h"
#include "xeld_agent.h"

using namespace xeld_test;

namespace {

const char kRoute[] = "cmd_handler_module_receive_event() - ";

// The clock of the server's deadlines.
typedef std::chrono::steady_clock Clock;

// A figure of /proc/<pid>/status in kilobytes ("VmHWM", "VmRSS"); -1 when it is missing.
long StatusKb(pid_t pid, const std::string &key) {
    for (const std::string &line : ReadLines("/proc/" + std::to_string(pid) + "/status"))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

class BridgeDaemonTest : public DaemonTest {
protected:
    // At level 8 the debug lines are logged too.
    void StartBridge(const char *level = "7") {
        WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                         {"libxeld_cmd_handler.so", 0x132000, "custom_ipc_conn_timeout=30"}});
        Start({"-v", level});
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

    // The daemon still answers a new connection.
    void ExpectServing() {
        xeld_agent::Client client;
        Connect(client);
        xeld_agent::Reply reply;
        ASSERT_TRUE(client.Request(10, reply));
        EXPECT_EQ(0, reply.hdr.result);
    }
    // With -n the worker is the program itself.
    pid_t Worker() const { return daemon_->pid(); }

    // The worker's peak resident size, reset to its current size (clear_refs 5), in kilobytes.
    long ResetPeak() {
        std::ofstream reset("/proc/" + std::to_string(Worker()) + "/clear_refs");
        reset << "5";
        reset.close();
        EXPECT_FALSE(reset.fail()) << "the peak cannot be reset";
        return StatusKb(Worker(), "VmHWM");
    }
};

std::string HeaderBytes(uint32_t seq, int32_t code, uint32_t data_len) {
    const KvAmRqHdr hdr = xeld_agent::MakeHeader(seq, code, "", data_len);
    return std::string((const char *)&hdr, sizeof hdr);
}

// A global configuration of about n bytes of many small elements (suspicious objects).
std::string ManyElementsPush(size_t n) {
    std::string doc = "<AmGlobalConfig agentVersion=\"20.0.1.1234\"><SuspiciousObjects>";
    const std::string tail =
        "</SuspiciousObjects><Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
    for (unsigned i = 0; doc.size() + tail.size() < n; i++) {
        char sha1[41];
        snprintf(sha1, sizeof sha1, "%040x", i);
        doc += "<SuspiciousObject id=\"" + std::to_string(i) + "\" name=\"so\" ruleName=\"r" + std::to_string(i) +
               "\" filterCRC=\"0x1\" sha1=\"" + sha1 + "\" detectedAction=\"2\" sourceType=\"0\" expireTime=\"-1\"/>";
    }
    return doc + tail;
}

// A secret of about n bytes: stored, it is "$crypto$" and twice its bytes in hex.
std::string LongSecretPush(size_t n) {
    std::string doc = LongTextPush(n);
    doc.replace(doc.find("sysRootCA"), 9, "databaseKey");
    return doc;
}

// Proxy entries of 128 bytes with a secret of 90 characters, each stored as "$crypto$" and hex.
std::string SecretProxiesPush(size_t n) {
    const std::string secret(90, 's');
    return ListPush(n, "<ProxyConfigurations>",
                    "<ProxyConfiguration id=\"1\" address=\"10.0.0.1\" password=\"" + secret + "\"/>",
                    "</ProxyConfigurations>");
}

// Empty features as many as the reader's element bound takes (n 0), or one more (n 1).
std::string EmptyFeaturesPush(size_t n) {
    std::string doc = "<AmGlobalConfig><Features>";
    for (size_t i = 0; i + 2 < (1u << 19) + n; i++) doc += "<Feature/>";
    return doc + "</Features></AmGlobalConfig>";
}

// A VM configuration of about n bytes: command-line exceptions of about 130 bytes.
std::string VmListPush(size_t n) {
    std::string doc = "<AmSecurityConfig tenantId='7'><BehaviorMonitoringSetting><CmdLineExceptions>";
    const std::string tail = "</CmdLineExceptions></BehaviorMonitoringSetting></AmSecurityConfig>";
    for (unsigned i = 0; doc.size() + tail.size() < n; i++)
        doc += "<CmdLineException subjectImg='/usr/lib/agent/bin/tool-" + std::to_string(i) +
               "' cmd='/usr/lib/agent/bin/tool --config=/etc/agent/tool.conf --mode=scan'/>";
    return doc + tail;
}

struct PushShape {
    const char *name;
    std::string (*make)(size_t n);
    size_t size;
    int at_once;   // pushes on as many connections at the same time (at most 4 under the sanitizers)
    int32_t result;
    const char *refusal;   // the line of a refused push
    double most = 12;      // the peak's raise, in bodies
    int32_t code = 1;      // 2: a VM configuration, to "vm-1"
};

class PushMemoryTest : public BridgeDaemonTest, public ::testing::WithParamInterface<PushShape> {};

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

// The largest real lists are taken, each raising the worker's peak by at most 12 times its body,
// and replayed from their stored files at the next start: VM pushes of command line exceptions,
// certificates by SHA-1 and one-entry file lists (stored as pushed), global pushes of compact
// suspicious objects, of suspicious objects with an attribute the reader does not know (stored
// without it), of proxies with passwords (stored enciphered, one at a time) and of features up to
// the reader's element bound, whose stored form writes out the embedded children the push left
// implicit and so holds more elements than a push may.
TEST_F(BridgeDaemonTest, TheLargestRealListsAreTakenAndReplayedAtTheNextStart) {
    // The sanitizers' runs read a tenth and leave out the largest.
    const size_t scale = *XELD_SANITIZE_MODE ? 10 : 1;
    const struct {
        const char *name;
        std::string body;
    } vms[] = {
        {"10,000 command line exceptions", CmdLineExceptionsPush(10000 / scale)},
        {"50,000 command line exceptions", CmdLineExceptionsPush(50000 / scale)},
        {"50,000 certificates by SHA-1", ExclusionCertsPush(50000 / scale)},
        {"10,000 one-entry file lists", ScanFileListsPush(10000 / scale)},
    };
    std::string proxies = "<AmGlobalConfig agentVersion=\"20.0.1.1234\"><ProxyConfigurations>";
    for (size_t i = 0; i < 20000 / scale; i++)
        proxies += "<ProxyConfiguration id=\"" + std::to_string(i) + "\" address=\"10.0.0.1\" port=\"3128\" " +
                   "user=\"u\" password=\"secret-" + std::to_string(i) + "\"/>";
    proxies += "</ProxyConfigurations></AmGlobalConfig>";
    std::string features = "<AmGlobalConfig><Features>";
    for (size_t i = 0; i + 2 < (1u << 19); i++) features += "<Feature name=\"AM\" state=\"1\"/>";
    features += "</Features></AmGlobalConfig>";
    const size_t last = 50000 / scale - 1;
    const struct {
        const char *name;
        std::string body;
        const char *stored;   // in the stored file
        const char *left_out;
        double most = 12;     // the peak's raise, in bodies
    } globals[] = {
        {"50,000 compact suspicious objects", SuspiciousObjectsPush(50000 / scale), "<SuspiciousObject id=", ""},
        {"50,000 suspicious objects with an unknown attribute",
         SuspiciousObjectsPush(50000 / scale, " reviewedBy=\"analyst-team-7\""), "<SuspiciousObject id=",
         "reviewedBy"},
        {"20,000 proxies with passwords", proxies, "password=\"$crypto$", "secret-1"},
        // Past any real list: the densest list of items the reader knows.
        {"2^19 elements of features", scale == 1 ? features : std::string(), "<Feature name=\"AM\"", "", 15},
    };
    StartBridge();
    for (size_t v = 0; v < sizeof vms / sizeof vms[0]; v++) {
        const std::string guest = root_ / ("var/opt/kv_agent/guests/vm-" + std::to_string(v));
        ASSERT_EQ(0, g_mkdir_with_parents(guest.c_str(), 0755));
    }
    for (const auto &global : globals) {
        if (global.body.empty()) continue;
        {
            xeld_agent::Client client;
            Connect(client);
            xeld_agent::Reply reply;
            std::vector<std::pair<std::string, std::string>> pushes;
            if (&global == &globals[0])
                for (size_t v = 0; v < sizeof vms / sizeof vms[0]; v++)
                    pushes.emplace_back("vm-" + std::to_string(v), vms[v].body);
            pushes.emplace_back("", global.body);
            for (const auto &push : pushes) {
                const double most = push.first.empty() ? global.most : 12;
                const long before = ResetPeak();
                ASSERT_TRUE(client.Request(push.first.empty() ? 1 : 2, reply, push.first, push.second)) << push.first;
                EXPECT_EQ(0, reply.hdr.result) << global.name << push.first;
                const double raise = (double)(StatusKb(Worker(), "VmHWM") - before) * 1024;
                printf("%s %s: %zu bytes raised the worker's peak %.1fx the body\n", push.first.c_str(),
                       push.first.empty() ? global.name : vms[push.first.back() - '0'].name, push.second.size(),
                       raise / (double)push.second.size());
                if (!*XELD_SANITIZE_MODE) {
                    EXPECT_LE(raise, most * (double)push.second.size()) << global.name << push.first;
                }
            }
        }
        Signal(SIGTERM);
        ASSERT_EQ(0, Finish(30).status) << global.name;
        const std::string stored = ReadFile(work_dir_ + "amgblcfg.xml");
        EXPECT_NE(std::string::npos, stored.find(global.stored)) << global.name;
        if (*global.left_out) {
            EXPECT_EQ(std::string::npos, stored.find(global.left_out)) << global.name;
        }
        if (&global == &globals[0]) {
            EXPECT_NE(std::string::npos, stored.find(Sha1Of(last))) << global.name;
        }
        if (global.body == features) {
            // Start tags: every '<' but the declaration's and the end tags'.
            size_t ends = 0;
            for (size_t at = stored.find("</"); at != std::string::npos; at = stored.find("</", at + 2)) ends++;
            EXPECT_GT((size_t)std::count(stored.begin(), stored.end(), '<') - ends - 1, 1u << 19);
        }
        ASSERT_EQ(0, rename(LogFile().c_str(), (LogFile() + ".1").c_str()));
        StartBridge();
        ExpectLogOrder({std::string(kRoute) + "reload all config: doing", "cmd_handler - am_set_global_config()",
                        std::string(kRoute) + "reload all config: done"});
        for (size_t v = 0; v < sizeof vms / sizeof vms[0]; v++)
            EXPECT_TRUE(LogHas("cmd_handler - am_set_vm_config('vm-" + std::to_string(v) + "')"))
                << global.name << " " << vms[v].name;
        EXPECT_FALSE(LogHas("could not load")) << global.name << "\n" << ReadFile(LogFile());
        EXPECT_FALSE(LogHas("unreadable")) << global.name;
    }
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

// A push raises the worker's peak resident size by at most 12 times its body; pushes at once by at
// most that and the other bodies waiting their turn (within the 64 MiB budget), all answered, since
// one is parsed at a time (measured from /proc); a push of more elements than the reader takes is refused
// before its tree is built. The peak is reset to the current size right before (clear_refs 5),
// after a small push has paid what the first push costs once. The body is made before the
// connections, which the server would close as idle meanwhile on a loaded machine.
TEST_P(PushMemoryTest, APushRaisesTheWorkersPeakByAtMostTwelveTimesItsBody) {
    const PushShape &shape = GetParam();
    const std::string body = shape.make(shape.size);
    const int at_once = *XELD_SANITIZE_MODE ? std::min(shape.at_once, 4) : shape.at_once;
    ASSERT_EQ(0, g_mkdir_with_parents((root_ / "var/opt/kv_agent/guests/vm-1").c_str(), 0755));
    StartBridge();
    std::vector<xeld_agent::Client> clients(at_once);
    for (xeld_agent::Client &client : clients) Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(clients[0].Request(1, reply, "", kGlobalConfig));
    ASSERT_EQ(0, reply.hdr.result);
    const std::string small = ReadFile(work_dir_ + "amgblcfg.xml");

    const long before = ResetPeak();
    std::vector<std::thread> pushes;
    std::vector<int32_t> results(at_once, -100);
    // The pushes start together, once every thread runs (or after 10 s).
    std::atomic<int> ready{0};
    for (int i = 0; i < at_once; i++)
        pushes.emplace_back([&, i] {
            ready++;
            WaitUntil([&] { return ready.load() == at_once; }, std::chrono::seconds(10));
            xeld_agent::Reply answer;
            if (clients[i].Request(shape.code, answer, shape.code == 2 ? "vm-1" : "", body))
                results[i] = answer.hdr.result;
        });
    for (std::thread &push : pushes) push.join();
    for (int32_t result : results) EXPECT_EQ(shape.result, result);
    const double raise = (double)(StatusKb(Worker(), "VmHWM") - before) * 1024;
    printf("%s: %d x %zu bytes raised the worker's peak by %.1f MiB, %.1fx the body\n", shape.name, at_once,
           body.size(), raise / (1 << 20), raise / (double)body.size());
    // One parse at a time, beside the other bodies held for their turn: at most the budget.
    const double others = at_once > 1 ? 64.0 * (1 << 20) : 0;
    // The sanitizers' allocators keep freed memory and shadow what is used.
    if (!*XELD_SANITIZE_MODE) {
        EXPECT_LE(raise, shape.most * (double)body.size() + others);
    }
    if (shape.code == 2) {
        EXPECT_EQ(body, ReadFile(root_ / "var/opt/kv_agent/guests/vm-1/amvmcfg.xml"));
        ExpectServing();
        return;
    }
    if (shape.result == 0) {
        // What the reader does not know is not stored.
        if (shape.make != UnknownElementsPush) {
            EXPECT_GE(ReadFile(work_dir_ + "amgblcfg.xml").size(), body.size() / 2);
        }
    } else {
        EXPECT_EQ(small, ReadFile(work_dir_ + "amgblcfg.xml"));
        EXPECT_FALSE(FileExists(work_dir_ + "amgblcfg.xml.tmp"));
        EXPECT_TRUE(WaitForLog(shape.refusal));
    }
    ExpectServing();
}

// The shapes of the reader's costs at a few MiB: one long value; unknown elements of 10 bytes
// (passed over at no cost); real lists (suspicious objects compact or with an attribute the
// reader does not know, proxies with long secrets); a list of 170-byte elements at 30 MiB; a secret
// whose stored form would be over the 32 MiB of a push (refused, nothing stored). Past every real
// list, what an object costs against its element shows: 30-byte features and 41-byte proxies at
// most 15 times their size, and the densest document the reader takes, 2^19 empty features of 10
// bytes, about 260 bytes an element (at most 30 times); one element more is refused before any
// object is made. Pushes at once, large and small, take their turns: one is parsed at a time.
INSTANTIATE_TEST_SUITE_P(Shapes, PushMemoryTest,
                         ::testing::Values(PushShape{"one long text", LongTextPush, 30u << 20, 1, 0, nullptr},
                                           PushShape{"one long text of 4 MiB", LongTextPush, 4u << 20, 1, 0, nullptr},
                                           PushShape{"many small elements", ManyElementsPush, 30u << 20, 1, 0, nullptr},
                                           PushShape{"two long texts at once", LongTextPush, 30u << 20, 2, 0, nullptr},
                                           PushShape{"sixteen long texts at once", LongTextPush, 30u << 20, 16, 0,
                                                     nullptr},
                                           PushShape{"twenty VM lists of 4 MiB at once", VmListPush, 4u << 20, 20, 0,
                                                     nullptr, 12, 2},
                                           PushShape{"sixty-three lists of 1000 KiB at once", ManyElementsPush, 1000u << 10,
                                                     63, 0, nullptr},
                                           PushShape{"unknown 10-byte elements", UnknownElementsPush, 4u << 20, 1, 0, nullptr},
                                           PushShape{"30-byte features", FeaturesPush, 4u << 20, 1, 0, nullptr, 15},
                                           PushShape{"41-byte proxies", ProxiesPush, 4u << 20, 1, 0, nullptr, 15},
                                           PushShape{"compact suspicious objects",
                                                     [](size_t n) { return SuspiciousObjectsPush(n / 113); },
                                                     5u << 20, 1, 0, nullptr},
                                           PushShape{"suspicious objects with an unknown attribute",
                                                     [](size_t n) {
                                                         return SuspiciousObjectsPush(n / 141, " reviewedBy=\"a-7\"");
                                                     },
                                                     7u << 20, 1, 0, nullptr},
                                           PushShape{"128-byte proxies with a 90-character secret", SecretProxiesPush,
                                                     4u << 20, 1, 0, nullptr},
                                           PushShape{"empty features up to the element bound", EmptyFeaturesPush, 0,
                                                     1, 0, nullptr, 30},
                                           PushShape{"one element past the bound", EmptyFeaturesPush, 1, 1, -1,
                                                     "bytes refused: unreadable (2): malformed document: more than "
                                                     "524288 elements"},
                                           PushShape{"secret over the cap once stored", LongSecretPush, 17u << 20, 1,
                                                     -1,
                                                     "[AMCMDIPC] global configuration refused: stored, it would be "
                                                     "over the limit of 33554432 bytes"}),
                         [](const ::testing::TestParamInfo<PushShape> &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A configuration push announcing more than 32 MiB is answered -1 and its connection ended at
// once, before its body is allocated or waited for (it would be due 35 s later); 32 MiB itself is
// read and answered.
TEST_F(BridgeDaemonTest, ConfigurationPushesOverTheirCapAreRefusedBeforeTheirBody) {
    StartBridge();
    const uint32_t cap = 32u << 20;
    for (int32_t code : {1, 2}) {
        xeld_agent::Client client;
        Connect(client);
        const std::string header = HeaderBytes(9, code, cap + 1);
        ASSERT_TRUE(client.SendRaw(header.data(), header.size()));
        xeld_agent::Reply refused;
        ASSERT_TRUE(client.Read(refused)) << code;
        EXPECT_EQ(-1, refused.hdr.result) << code;
        EXPECT_TRUE(client.WaitClosed(10000)) << code;
        EXPECT_TRUE(WaitForLog("[AMCMDIPC] Refused request seq=9 code=" + std::to_string(code) + ": body of " +
                               std::to_string(cap + 1) + " bytes is over the limit of 33554432"))
            << code;
    }
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "", std::string(cap, ' ')));
    EXPECT_EQ(-1, reply.hdr.result);   // no document
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] global configuration of 33554432 bytes refused: unreadable (2)"));
    ASSERT_TRUE(client.Request(10, reply));
    EXPECT_EQ(0, reply.hdr.result);
}

// The reader's attribute check is quadratic in an element's attributes: 200,000 on one element
// are refused as malformed before it runs, and the bridge's line says why.
TEST_F(BridgeDaemonTest, AnElementOfTwoHundredThousandAttributesIsRefusedWithinASecond) {
    StartBridge();
    std::string doc = "<AmGlobalConfig";
    for (int i = 0; i < 200000; i++) doc += " a" + std::to_string(i) + "=\"1\"";
    doc += "/>";
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(client.Request(1, reply, "", doc));
    const Clock::duration took = Clock::now() - start;
    printf("%zu bytes refused in %lld ms\n", doc.size(),
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(-1, reply.hdr.result);
    // The reader's reason, though wx logging is off during a request.
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] global configuration of " + std::to_string(doc.size()) +
                           " bytes refused: unreadable (2): malformed document: an element has more than 128 "
                           "attributes"));
    ASSERT_TRUE(client.Request(1, reply, "", kGlobalConfig));
    EXPECT_EQ(0, reply.hdr.result);
}

// A character reference to U+0000 would cut the text short; the attribute keeps its default, so
// the stored file leaves it out, and the rest of the push is taken.
TEST_F(BridgeDaemonTest, ANulCharacterReferenceLeavesItsAttributeAtItsDefault) {
    StartBridge();
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "",
                               "<AmGlobalConfig agentVersion=\"20.0.1.1234\" hostName=\"host&#0;-1\" "
                               "tenantName=\"t&#65;\"/>"));
    EXPECT_EQ(0, reply.hdr.result);
    const std::string stored = ReadFile(work_dir_ + "amgblcfg.xml");
    EXPECT_EQ(std::string::npos, stored.find("hostName=")) << stored;
    EXPECT_NE(std::string::npos, stored.find("tenantName=\"tA\"")) << stored;
}

// A request trickled a byte a second is closed at its deadline, measured on the server's clock
// from the byte that starts it: 3 s for a header, 3 s plus 1 s per MiB for a body (its bytes keep
// it from the 3 s of silence that end a body sooner); meanwhile another agent is served.
TEST_F(BridgeDaemonTest, RequestsTrickledPastTheirDeadlineAreClosedWhileOthersAreServed) {
    StartBridge();
    const struct {
        const char *name;
        std::string sent_at_once;   // before the trickle
        std::string trickled;
        Clock::duration deadline;
        std::string line;
    } rows[] = {
        {"header", "", HeaderBytes(1, 10, 0), std::chrono::seconds(3),
         "request header not complete 3 s after its first byte"},
        {"body of 1 MiB", HeaderBytes(2, 26, 1u << 20), std::string(1u << 20, 'b'), std::chrono::seconds(4),
         "request seq=2 code=26: body not complete 4000 ms after its read began"},
    };
    // Past five times either deadline (a loaded machine never needs that much) the trickle stops.
    const size_t kMostBytes = 20;
    for (const auto &row : rows) {
        xeld_agent::Client slow;
        Connect(slow);
        // Before the first byte the server's deadline can count from.
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(slow.SendRaw(row.sent_at_once.data(), row.sent_at_once.size())) << row.name;
        std::atomic<size_t> sent{0};
        std::atomic<bool> over{false};
        bool answered = false;
        Clock::time_point end;
        std::thread trickle([&] {
            struct pollfd wait = {slow.fd(), POLLIN, 0};
            for (size_t i = 0; i < kMostBytes && !answered; i++) {
                // A close that came just after a poll's second ran out fails the next byte's send.
                if (!slow.SendRaw(&row.trickled[i], 1)) {
                    answered = poll(&wait, 1, 0) > 0;
                    break;
                }
                sent = i + 1;
                answered = poll(&wait, 1, 1000) > 0;
            }
            end = Clock::now();
            over = true;
        });
        while (sent.load() < 2 && !over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ExpectServing();
        trickle.join();
        ASSERT_TRUE(answered) << row.name << ": still open after " << sent.load() << " bytes";
        EXPECT_TRUE(slow.WaitClosed(0)) << row.name;   // closed, nothing written
        EXPECT_GE(end - start, row.deadline) << row.name;
        EXPECT_TRUE(WaitForLog(row.line)) << row.name;
    }
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] request read body failed"));   // logged after the line above
    ExpectServing();
}

// 100 agents at once, each idle after its answer: 64 are served, the others wait in connect or in
// the backlog until an idle connection is closed for each, without waiting for the 3-second
// receive time-out, and all are answered in turn.
TEST_F(BridgeDaemonTest, AHundredClientsOverTheThreadCapAreAllAnsweredInTurn) {
    StartBridge("8");
    ExpectServing();
    const int kClients = 100;
    std::vector<int32_t> results(kClients, -100);
    std::atomic<int> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++)
        clients.emplace_back([&, i] {
            xeld_agent::Client client;
            // A blocking connect: past the backlog it waits until the server takes a connection.
            if (!client.Connect(Socket())) return;
            xeld_agent::Reply reply;
            if (!client.Request(10, reply)) return;
            results[i] = reply.hdr.result;
            answers++;
            client.WaitClosed(30000);
        });
    auto wait_for_answers = [&](int n) {
        for (int i = 0; i < 6000 && answers.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return answers.load() >= n;
    };
    EXPECT_TRUE(wait_for_answers(kClients));
    for (std::thread &client : clients) client.join();

    for (int i = 0; i < kClients; i++) EXPECT_EQ(0, results[i]) << i;
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] 64 connections are being served: a new one waits until one ends or an idle "
                           "one is closed for it"));
    // Each of the last 36 had an idle connection closed for it.
    EXPECT_TRUE(WaitForLog(", idle for ", 60, kClients - 64));
    ExpectServing();
}

// A ".tmp" left by a store that a crash cut short is removed before the server takes the first
// connection; the stored files stay.
TEST_F(BridgeDaemonTest, StaleTemporaryFilesOfInterruptedStoresAreRemovedAtStart) {
    const std::string guest = root_ / "var/opt/kv_agent/guests/vm-1/";
    ASSERT_EQ(0, g_mkdir_with_parents(guest.c_str(), 0755));
    WriteFile(root_ / "var/opt/kv_agent/guests/plain-file", "not a guest");
    WriteFile(work_dir_ + "amgblcfg.xml.tmp", "<AmGlobalConfig cut");
    WriteFile(guest + "amvmcfg.xml.tmp", "<AmSecurityConfig cut");
    WriteFile(guest + "amvmcfg.xml", "<AmSecurityConfig tenantId=\"7\"/>");
    StartBridge();
    xeld_agent::Client client;
    Connect(client);
    EXPECT_FALSE(FileExists(work_dir_ + "amgblcfg.xml.tmp"));
    EXPECT_FALSE(FileExists(guest + "amvmcfg.xml.tmp"));
    EXPECT_EQ("<AmSecurityConfig tenantId=\"7\"/>", ReadFile(guest + "amvmcfg.xml"));
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] removed amgblcfg.xml.tmp left by an interrupted store"));
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] removed ../guests/vm-1/amvmcfg.xml.tmp left by an interrupted store"));
    EXPECT_TRUE(WaitForLog("cmd_handler - am_set_vm_config('vm-1')"));  // the replay read the stored file
}

// Every code's body one byte over its limit is answered -1 and its connection ended before the
// body is allocated: the worker's peak does not move by a MiB over all of them.
TEST_F(BridgeDaemonTest, EveryCodeOverItsLimitIsRefusedBeforeItsBodyIsAllocated) {
    StartBridge();
    ExpectServing();
    const struct {
        uint32_t limit;
        std::vector<int32_t> codes;
    } groups[] = {
        {4u << 10, {3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 22, 23, 29, 33, 39, 48}},
        {4u << 10, {21, 50, -1}},   // unknown codes
        {4u << 10, {20, 41, 24}},   // a number or the inventory request at the front of a record
        {1024, {17, 49}},
        {4u << 10, {36, 37, 38}},
        {1398101, {5}},   // the bodies' budget at the synchronous scan's cost of 48 bytes a byte
        {1u << 20, {18}},
        {64u << 10, {19}},
        {32u << 20, {1, 2, 25, 26, 27, 28, 30, 31, 32, 34, 35, 40, 42, 43, 44, 45, 46, 47}},
    };
    const long before = ResetPeak();
    for (const auto &group : groups)
        for (int32_t code : group.codes) {
            xeld_agent::Client client;
            Connect(client);
            const std::string header = HeaderBytes(7, code, group.limit + 1);
            ASSERT_TRUE(client.SendRaw(header.data(), header.size())) << code;
            xeld_agent::Reply reply;
            ASSERT_TRUE(client.Read(reply)) << code;
            EXPECT_EQ(-1, reply.hdr.result) << code;
            EXPECT_EQ(0u, reply.hdr.data_len) << code;
            EXPECT_TRUE(client.WaitClosed(10000)) << code;
            EXPECT_TRUE(WaitForLog("[AMCMDIPC] Refused request seq=7 code=" + std::to_string(code) + ": body of " +
                                   std::to_string(group.limit + 1) + " bytes is over the limit of " +
                                   std::to_string(group.limit)))
                << code;
        }
    const long raise_kb = StatusKb(Worker(), "VmHWM") - before;
    printf("every refusal raised the worker's peak by %ld KiB\n", raise_kb);
    // The sanitizers' allocators keep freed memory and shadow what is used.
    if (!*XELD_SANITIZE_MODE) {
        EXPECT_LT(raise_kb, 1024);
    }
    ExpectServing();
}

// Bodies held at once stay within 64 MiB, and none is refused for it: 8 connections sending
// 32 MiB each at once are all answered, their bodies read one at a time (each waits, unread, for
// the large-body read turn), and the worker's peak stays within the budget.
TEST_F(BridgeDaemonTest, BodiesHeldAtOnceStayWithinTheBudget) {
    StartBridge("8");
    ExpectServing();
    const uint32_t big = 32u << 20;
    const std::string body(big, 'r');
    const int kAtOnce = 8;
    std::vector<xeld_agent::Client> clients(kAtOnce);
    for (xeld_agent::Client &client : clients) Connect(client);
    const long before = ResetPeak();
    std::vector<int> answered(kAtOnce, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kAtOnce; i++)
        senders.emplace_back([&, i] {
            xeld_agent::Reply reply;
            answered[i] = clients[i].Request(26, reply, "", body) && reply.hdr.seq != 0;
        });
    for (std::thread &sender : senders) sender.join();
    const long raise_kb = StatusKb(Worker(), "VmHWM") - before;
    for (int i = 0; i < kAtOnce; i++) EXPECT_TRUE(answered[i]) << i;
    printf("8 connections sending 32 MiB at once raised the worker's peak by %ld MiB\n", raise_kb >> 10);
    if (!*XELD_SANITIZE_MODE) {
        EXPECT_LT(raise_kb, (64 + 16) << 10);
    }
    EXPECT_TRUE(WaitForLog("waited", 60, 1));
    EXPECT_TRUE(LogHas("ms for the large-body read turn"));
    EXPECT_FALSE(LogHas("over the budget"));
    EXPECT_FALSE(LogHas("request read body failed"));
}

// Two connections announcing 32 MiB and trickling a byte every 2 s take the large-body read turn
// one after the other, each cut within its first seconds for reading below 1 MiB/s; a stream of
// small requests with bodies beside them is answered throughout, each one.
TEST_F(BridgeDaemonTest, TricklingLargeBodiesAreCutWhileSmallRequestsAreAnswered) {
    StartBridge();
    ExpectServing();
    std::vector<xeld_agent::Client> trickling(2);
    std::vector<std::thread> trickles;
    for (xeld_agent::Client &client : trickling) {
        Connect(client);
        const std::string header = HeaderBytes(3, 26, 32u << 20);
        ASSERT_TRUE(client.SendRaw(header.data(), header.size()));
        trickles.emplace_back([&] {
            // Bounded: the cut comes within about 3 s of its turn.
            for (int i = 0; i < 15 && !client.WaitClosed(2000); i++) client.SendRaw("t", 1);
        });
    }
    const Clock::time_point start = Clock::now();
    int sent = 0, answered = 0;
    while (Clock::now() - start < std::chrono::seconds(8)) {
        xeld_agent::Client small;
        Connect(small);
        xeld_agent::Reply reply;
        sent++;
        if (small.Request(26, reply, "", std::string(1000, 's')) && reply.hdr.seq != 0) answered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread &trickle : trickles) trickle.join();
    for (xeld_agent::Client &client : trickling) EXPECT_TRUE(client.WaitClosed(0));
    EXPECT_EQ(sent, answered);
    EXPECT_TRUE(WaitForLog("[AMCMDIPC] Closing fd=", 60, 2));
    // The first is cut for its rate (its byte came at 2 s); the second, whose byte waited for its
    // turn, may reach its rate's end and its silence together.
    const size_t slow = LogCount("request seq=3 code=26: body of 33554432 bytes read below 1 MiB/s past its first 3 s");
    EXPECT_GE(slow, 1u);
    EXPECT_EQ(2u, slow + LogCount("request seq=3 code=26: no byte of its body for 3000 ms"));
    EXPECT_FALSE(LogHas("over the budget"));
}

// After a parse over 1 MiB the worker gives its freed memory back: 1 s after the answer to a
// 30 MiB push its resident size is within twice what it was before.
TEST_F(BridgeDaemonTest, MemoryComesBackAfterALargePush) {
    StartBridge();
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "", kGlobalConfig));
    // Many small elements: the parse's nodes are freed into the thread's heap, not unmapped.
    const std::string body = ManyElementsPush(30u << 20);
    const long before = StatusKb(Worker(), "VmRSS");
    ASSERT_TRUE(client.Request(1, reply, "", body));
    EXPECT_EQ(0, reply.hdr.result);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = StatusKb(Worker(), "VmRSS");
    printf("resident %ld KiB before a 30 MiB push, %ld KiB 1 s after its answer\n", before, after);
    // The sanitizers' allocators keep freed memory in quarantine.
    if (!*XELD_SANITIZE_MODE) {
        EXPECT_LE(after, 2 * before);
    }
}

// A header and then silence holds its thread 3 s, however large the body it announces: the body's
// deadline counts from the last byte received.
TEST_F(BridgeDaemonTest, AHeaderFollowedBySilenceIsClosedAfterThreeSeconds) {
    StartBridge();
    xeld_agent::Client silent;
    Connect(silent);
    const Clock::time_point start = Clock::now();
    const std::string header = HeaderBytes(1, 26, 32u << 20);
    ASSERT_TRUE(silent.SendRaw(header.data(), header.size()));
    // The whole body's deadline would be 35 s away.
    EXPECT_TRUE(silent.WaitClosed(20000));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WaitForLog("request seq=1 code=26: no byte of its body for 3000 ms (0 of 33554432 bytes)"));
    EXPECT_FALSE(LogHas("body not complete"));
    ExpectServing();
}

// 70 agents idle on their connections keep every thread and the backlog taken; a legitimate
// request is answered by closing an idle connection for it.
TEST_F(BridgeDaemonTest, ALegitimateRequestIsAnsweredBesideSeventyIdleConnections) {
    StartBridge("8");
    ExpectServing();
    const int kIdle = 70;
    std::atomic<int> connected{0};
    std::vector<std::thread> idle;
    for (int i = 0; i < kIdle; i++)
        idle.emplace_back([&] {
            xeld_agent::Client client;
            if (!client.Connect(Socket())) return;
            connected++;
            client.WaitClosed(30000);
        });
    ASSERT_TRUE(WaitForLog("[AMCMDIPC] 64 connections are being served"));
    xeld_agent::Client client;
    Connect(client);
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(10, reply));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_TRUE(WaitForLog(", idle for "));
    for (std::thread &thread : idle) thread.join();
    EXPECT_EQ(kIdle, connected.load());
}

// A stop with large pushes queued for their turn ends by the bridge's own stop: the waiting ones
// are refused at once, the one being parsed finishes, every push is answered, and the daemon
// exits 0 before its exit countdown would end it. The first push is the largest, so that the
// others' bodies have all come while it is parsed and each of them waits.
TEST_F(BridgeDaemonTest, AStopWithQueuedPushesEndsByItself) {
    StartBridge("8");
    ExpectServing();
    const int kQueued = 11;
    const std::string first = LongTextPush(8u << 20), body = LongTextPush(2u << 20);
    std::vector<xeld_agent::Client> clients(kQueued + 1);
    for (xeld_agent::Client &client : clients) Connect(client);
    std::vector<int32_t> results(kQueued + 1, -100);
    std::atomic<bool> first_sent{false};
    std::vector<std::thread> pushes;
    pushes.emplace_back([&] {
        xeld_agent::Reply reply;
        if (!clients[0].Send(1, "", first)) return;
        first_sent = true;
        if (clients[0].Read(reply)) results[0] = reply.hdr.result;
    });
    ASSERT_TRUE(WaitUntil([&] { return first_sent.load(); }, kWaitBound));
    for (int i = 1; i <= kQueued; i++)
        pushes.emplace_back([&, i] {
            xeld_agent::Reply reply;
            if (clients[i].Request(1, reply, "", body)) results[i] = reply.hdr.result;
        });
    const bool queued =
        WaitForLog("global configuration of " + std::to_string(body.size()) + " bytes waits its turn", 60, kQueued);
    Signal(SIGTERM);
    RunResult run = Finish(30);
    for (std::thread &push : pushes) push.join();
    ASSERT_TRUE(queued);
    EXPECT_EQ(0, run.status) << run.err;
    for (int32_t result : results) EXPECT_TRUE(result == 0 || result == -1) << result;   // answered
    EXPECT_GE(std::count(results.begin() + 1, results.end(), -1), kQueued - 1);
    EXPECT_TRUE(LogHas("global configuration of " + std::to_string(body.size()) +
                       " bytes refused: the bridge is stopping"));
    EXPECT_FALSE(LogHas("<< main_exit"));
    EXPECT_FALSE(LogHas("connection threads still run"));
}
