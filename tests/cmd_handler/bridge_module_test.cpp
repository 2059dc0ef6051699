// The bridge's face towards the daemon: its argument string, its dispatcher rows while it is
// loaded, the routing of every event id, and the state-ready event that starts its server.
#include <sys/stat.h>

#include "bridge_fixture.h"
#include "xeld_module.h"

namespace {

const char kRoute[] = "cmd_handler_module_receive_event() - ";

std::string Hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%.08x", id);
    return text;
}

}  // namespace

// init parses the string without the module manager: the library is opened directly.
TEST(BridgeArguments, TimeoutKeyAsTheTokenizerFindsIt) {
    void *library = dlopen(LibraryPath("xeld_cmd_handler").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library) << dlerror();
    auto get_operations = (get_xeld_operations_func)dlsym(library, "get_xeld_operations");
    uint32_t *timeout = (uint32_t *)dlsym(library, "custom_ipc_conn_timeout");
    ASSERT_TRUE(get_operations && timeout);
    xeld_operations *ops = get_operations();

    // The key's value straddles the 511th character: only "12" of "123456" is read.
    std::string long_args = "x=" + std::string(482, 'y') + ",";
    long_args += "custom_ipc_conn_timeout=123456";
    long_args += "," + std::string(600 - long_args.size() - 1, 'z');
    ASSERT_EQ(600u, long_args.size());

    const struct {
        const char *args;   // NULL: no argument string at all
        uint32_t before, after;
    } rows[] = {
        {"custom_ipc_conn_timeout=30", 0, 30},
        {"a=1,custom_ipc_conn_timeout=30", 0, 30},
        {"a,custom_ipc_conn_timeout=30", 0, 0},           // no value: the parse ends there
        {"=5,custom_ipc_conn_timeout=30", 0, 0},          // "5" is the key and there is no value
        {"custom_ipc_conn_timeout=30x", 0, 30},
        {"custom_ipc_conn_timeout=abc", 9, 0},            // set, to 0
        {"custom_ipc_conn_timeout=10,custom_ipc_conn_timeout=20", 0, 20},
        {"custom_ipc_conn_timeout==40", 0, 40},           // separators skipped as a tokenizer does
        {"custom_ipc_conn_timeout=40=50", 0, 40},
        {"a=1,,custom_ipc_conn_timeout=30", 0, 30},       // an empty piece is no piece
        {"Custom_ipc_conn_timeout=30", 0, 0},
        {" custom_ipc_conn_timeout=30", 0, 0},            // no trimming
        {"custom_ipc_conn_timeout=-5", 9, 0},
        {"custom_ipc_conn_timeout=99999999999", 7, 7},  // past 32 bits: kept
        {"custom_ipc_conn_timeout=4294967295", 0, UINT32_MAX},
        {long_args.c_str(), 0, 12},
        {nullptr, 7, 7},
    };
    for (const auto &row : rows) {
        *timeout = row.before;
        void *ctx = ops->init(row.args);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(row.after, *timeout) << (row.args ? row.args : "NULL");
        ops->destroy(ctx);
    }
    EXPECT_EQ(nullptr, ops->crash);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_CMD_HANDLER, ops->module_id());
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_CMD_HANDLER, ops->interested_event());
    dlclose(library);
}

TEST_F(BridgeTest, RegistersItsTwoRowsWhileLoadedAndWithdrawsThemAll) {
    LoadBridge("", "BRIDGE");
    EventDispatchDump();
    WaitIdle();
    const std::string bridge_rows = "moduleID=0x00132000 priority=";
    EXPECT_EQ(1u, log_.Count("[DISPATCHER] eventID=0x0011900c moduleID=0x00132000 priority=2 mode=1 flag=0"));
    EXPECT_EQ(1u, log_.Count("[DISPATCHER] eventID=0x00119016 moduleID=0x00132000 priority=1 mode=1 flag=0"));
    EXPECT_EQ(2u, log_.Count(bridge_rows));

    ModuleMgr::GetInstance()->ReactToActiveFeatures({});
    ASSERT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(XELD_MODULE_ID_CMD_HANDLER));
    EventDispatchDump();
    WaitIdle();
    EXPECT_EQ(2u, log_.Count(bridge_rows));   // none in the second dump
    EXPECT_TRUE(log_.Contains("[DISPATCHER] 0 event ids registered"));
}

TEST_F(BridgeTest, RoutesEveryEventIdThroughItsTable) {
    LoadBridge();
    // No agent listens: the pass-through reports are tried and given up.
    const std::string kNoAgent = "[AMEVENTIPC] amsocket connect failed errno=2 No such file or directory";
    const struct {
        uint32_t id;
        const char *text;   // NULL: ignored without a line
        int level;
        std::vector<std::string> then = {};   // the handler's lines for an event without payload
    } rows[] = {
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED, "scan vm started", 6, {"handle_agent_event: event 0x132001 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_PAUSED, "scan vm paused", 6, {"handle_agent_event: event 0x132002 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_RESUMED, "scan vm resumed", 6, {"handle_agent_event: event 0x132003 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED, "scan vm stopped", 6, {"handle_agent_event: event 0x132004 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_STALLED, "scan vm stalled", 6, {"handle_agent_event: event 0x132005 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT, "scan vm result", 6},
        {XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED, "scan direcotory depth exceeded", 6,
         {"handle_agent_event: event 0x132009 without its 104-byte record"}},
        {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, "scan quarantine full", 6,
         {"handle_qtn_full_event: event 0x13200A without its 80-byte record"}},
        {XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON, "health check category common event", 6,
         {"handle_hc_cat_common_event: event 0x13200B without its 16-byte record"}},
        {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, "pelk connection event", 6,
         {"handle_pelk_connection_event: event 0x13200C without its 24-byte record"}},
        {XELD_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, "get notifications event", 6,
         {"handle_kvam_get_notification_event: event 0x13200D without a VM id and a list"}},
        {XELD_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, "get ac notifications event", 6,
         {"calling kvam_acEvent", kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 7, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_AC_INV_REPORT, "get ac inv report event", 6,
         {"handle_ac_inv_report: event 0x132010 without its 32-byte record"}},
        {XELD_EVENT_CMD_HANDLER_RTIM_REPORT, "get rtim report event", 6,
         {kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 15, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_BM_REPORT, "get bm report event", 6, {"Receive BM report error: invalid event format"}},
        {XELD_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, "get ImBaselineScanCompleted event", 6,
         {"calling kvam_imEvent2", kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 18, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, "get ImScanForChangesComplete event", 6,
         {"calling kvam_imEvent2", kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 19, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_IM_EVENT_FQ, "get IMEventFQ event", 6,
         {"calling kvam_imEvent2", kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 20, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, "get ImPartialBaselineScanCompleted event", 6,
         {"calling kvam_imEvent2", kNoAgent, "[AMEVENTIPC] Could not send event - event_code: 21, seq: 0, uuid: 0"}},
        {XELD_EVENT_CMD_HANDLER_SUSPICIOUS, "get suspicious event", 6, {"Invalid event or event data"}},
        {XELD_EVENT_CMD_HANDLER_ADC_REPORT, "get adc report event", 6, {"Receive ADC report error: invalid event format"}},
        {XELD_EVENT_DISPATCHER_MODULE_LOADED, "reload all config: doing", 5},
        {XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG, "reload all config: doing", 5},
        {XELD_EVENT_COMMON_RELOAD_CONFIG, "reload all config: doing", 5},
        {0x132007, nullptr, 0},   // the id after the scan result
        {0x132008, nullptr, 0},
        {0x13201a, nullptr, 0},
        {0x0ffffc03, nullptr, 0},   // a common id other than the reload
        {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr, 0},
    };
    for (const auto &row : rows) {
        const std::string line = kRoute + std::string(row.text ? row.text : "");
        const size_t lines = log_.lines().size(), at_level = row.text ? LogCount(row.level, line) : 0;
        EXPECT_EQ(0, Deliver(row.id)) << Hex(row.id);
        const std::vector<std::string> all = log_.lines();
        const std::vector<std::string> added(all.begin() + lines, all.end());
        if (!row.text) {
            EXPECT_TRUE(added.empty()) << Hex(row.id) << ": " << added[0];
            continue;
        }
        EXPECT_EQ(at_level + 1, LogCount(row.level, line)) << Hex(row.id);
        // The reload runs between its two lines; with nothing stored it only says so.
        std::vector<std::string> expected =
            row.level == 5 ? std::vector<std::string>{line, "[AMCMDIPC] could not load global config",
                                                      kRoute + std::string("reload all config: done")}
                           : std::vector<std::string>{line};
        expected.insert(expected.end(), row.then.begin(), row.then.end());
        EXPECT_EQ(expected, added) << Hex(row.id);
    }
    EXPECT_EQ(3u, LogCount(5, std::string(kRoute) + "reload all config: done"));
}

TEST_F(BridgeTest, CheckEventAnswersOnlyIntoAnAttachedResult) {
    LoadBridge();
    const struct {
        const char *name;
        size_t attached;   // bytes of the result buffer; 0: none
        int rc;
    } rows[] = {
        {"no result", 0, -1},
        {"a result too small for the word", 2, -1},
        {"a result of 4 bytes", 4, 0},
        {"a larger result", 16, 0},
    };
    for (const auto &row : rows) {
        std::vector<unsigned char> result(row.attached + 1, 0xee);
        const int rc = Deliver(XELD_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, row.attached ? result.data() : nullptr,
                               row.attached);
        EXPECT_EQ(row.rc, rc) << row.name;
        // Answered: the word 0 (no connection), nothing after it.
        for (size_t i = 0; i < result.size(); i++)
            EXPECT_EQ(row.rc == 0 && i < 4 ? 0 : 0xee, result[i]) << row.name << " byte " << i;
    }
    EXPECT_EQ(4u, LogCount(6, std::string(kRoute) + "get check cmd thread status event"));
    EXPECT_EQ(0u, log_.Count("[CmdHandler]"));   // no connection: nothing to report
}

TEST_F(BridgeTest, StateReadyStartsOneServerOnA0600Socket) {
    StartServer();
    EXPECT_EQ(1u, LogCount(6, std::string(kRoute) + "get state ready event"));
    EXPECT_EQ(1u, LogCount(2, "Create cmd_handler_main_thread to accept IPC commands"));
    EXPECT_TRUE(WaitFor([&] { return LogCount(6, "cmd_handler_main_thread()\n") == 1; }));
    // The file exists from the bind; its mode is final once the server listens, which a connect
    // that succeeds shows. The connection is the one the test uses below.
    xeld_agent::Client client;
    Connect(client);

    struct stat st;
    ASSERT_EQ(0, stat(XELD_CMD_SOCKET_NAME, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // A second state-ready event changes nothing: the first server still answers.
    SendToDispatcher(XELD_EVENT_DISPATCHER_STATE_READY);
    EXPECT_EQ(2u, LogCount(6, std::string(kRoute) + "get state ready event"));
    EXPECT_EQ(1u, LogCount(4, "cmd_handler_main_thread is already running: state ready event ignored"));
    EXPECT_EQ(1u, log_.Count("Create cmd_handler_main_thread"));
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(kEchoText, reply, "", "still here"));
    EXPECT_EQ("still here", reply.body);
}
