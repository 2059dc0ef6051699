// Fixture of the agent bridge tests: the real libxeld_cmd_handler.so and the stand-in dispatcher
// loaded by the module manager in the test process (private working directory, captured log),
// the request dispatcher replaced by this file's TestRequest (or the bridge's own, RequestTest),
// and the agent stand-in as client on the real "am_cmd_socket".
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <wx/mstream.h>

#include "am_cmd_server.h"
#include "dispatch_fixture.h"
#include "xeld_agent.h"
#include "xeld_cmd_handler.h"
#include "xeld_event_ctx.h"

// Request codes that TestRequest answers; any other code is answered like an unknown one.
enum : int32_t {
    kKvvaStatus = 10,     // as the agent's code 10 does, asks the module manager: "ready=<0|1>"
    kEchoText = 101,      // reply text: the body
    kEchoBinary = 102,    // reply buffer: a copy of the body
    kFailWithText = 103,  // result 7 with reply text "it failed"
    kPhantomBuffer = 104, // result 0, no buffer, a reply length of 100
    kDescribe = 105,      // reply text: "body=<null|set> len=<n> vm=<vm id>"
};

// A body "hold:<gate>" first notes ("enter", code) for the bridge in the probe and waits at that
// gate, then notes ("leave", code); the code's own answer follows (other codes: result 0), so
// codes of the agent's table (3, 18, 30) can be held too.
inline int32_t TestRequest(const KvAmRqHdr *hdr, const void *body, uint32_t len, wxOutputStream &text, void **reply,
                           uint32_t *reply_len) {
    const std::string bytes = body ? std::string((const char *)body, len) : "";
    if (bytes.compare(0, 5, "hold:") == 0) {
        probe_note(XELD_MODULE_ID_CMD_HANDLER, "enter", hdr->code);
        probe_gate_wait(bytes.substr(5).c_str());
        probe_note(XELD_MODULE_ID_CMD_HANDLER, "leave", hdr->code);
    }
    switch (hdr->code) {
    case kKvvaStatus: {
        const std::string answer = ModuleMgr::GetInstance()->ActiveModulesReady() ? "ready=1" : "ready=0";
        text.Write(answer.data(), answer.size());
        return 0;
    }
    case kEchoText:
        text.Write(bytes.data(), bytes.size());
        return 0;
    case kEchoBinary:
        *reply = malloc(len ? len : 1);
        memcpy(*reply, bytes.data(), len);
        *reply_len = len;
        return 0;
    case kFailWithText:
        text.Write("it failed", 9);
        return 7;
    case kPhantomBuffer:
        *reply_len = 100;
        return 0;
    case kDescribe: {
        const std::string answer = std::string("body=") + (body ? "set" : "null") + " len=" + std::to_string(len) +
                                   " vm=" + hdr->vm_id;
        text.Write(answer.data(), answer.size());
        return 0;
    }
    default:
        return bytes.compare(0, 5, "hold:") == 0 ? 0 : -1;
    }
}

// The bridge's own limits, for the codes of its table that TestRequest is sent (3, 18, 30).
inline cmd_handler_body_limit_func &BridgeBodyLimit() {
    static cmd_handler_body_limit_func limit = nullptr;
    return limit;
}

// Limits of TestRequest's codes: 64 KiB for the echo of text, 16 MiB for the other codes of its own.
const uint32_t kEchoTextLimit = 64u << 10;
const uint32_t kTestCodeLimit = 16u << 20;

inline cmd_body_limit TestBodyLimit(int32_t code) {
    if (code == kEchoText) return {kEchoTextLimit, 1};
    if (code > kEchoText && code <= kDescribe) return {kTestCodeLimit, 1};
    return BridgeBodyLimit()(code);
}

// A symbol of the loaded bridge, found without taking a reference that would keep it mapped.
template <typename T>
T *BridgeSymbol(const char *name) {
    void *library = dlopen(LibraryPath("xeld_cmd_handler").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        ADD_FAILURE() << "the bridge is not loaded";
        return nullptr;
    }
    T *symbol = (T *)dlsym(library, name);
    dlclose(library);
    EXPECT_NE(nullptr, symbol) << name;
    return symbol;
}

class BridgeTest : public DispatchTest {
protected:
    // Loads the dispatcher and the bridge; the bridge in its own feature when one is named, which
    // is then switched on.
    void LoadBridge(const std::string &args = "", const char *feature = "CORE") {
        AddDispatcher();
        AddLibrary(XELD_MODULE_ID_CMD_HANDLER, "xeld_cmd_handler", args, feature);
        ASSERT_TRUE(Boot());
        if (strcmp(feature, "CORE") != 0) ModuleMgr::GetInstance()->ReactToActiveFeatures({feature});
        ASSERT_TRUE(ModuleMgr::GetInstance()->IsModuleStarted(XELD_MODULE_ID_CMD_HANDLER));
    }

    // The bridge with TestRequest as its request dispatcher, serving once the daemon's
    // state-ready event has reached it through the dispatcher.
    void StartServer(const std::string &args = "") {
        LoadBridge(args);
        cmd_handler_do_rq_func *slot = BridgeSymbol<cmd_handler_do_rq_func>("cmd_handler_do_rq");
        ASSERT_NE(nullptr, slot);
        *slot = TestRequest;
        cmd_handler_body_limit_func *limit = BridgeSymbol<cmd_handler_body_limit_func>("cmd_handler_body_limit");
        ASSERT_NE(nullptr, limit);
        BridgeBodyLimit() = *limit;
        *limit = TestBodyLimit;
        Serve();
    }

    // The loaded bridge serves its socket once the state-ready event has reached it.
    void Serve() {
        SendToDispatcher(XELD_EVENT_DISPATCHER_STATE_READY);
        ASSERT_TRUE(WaitFor([] { return xeld_test::FileExists(XELD_CMD_SOCKET_NAME); }));
    }

    // The server listens once the file exists but may not have called listen yet.
    void Connect(xeld_agent::Client &client) {
        ASSERT_TRUE(WaitFor([&] { return client.Connect(); })) << strerror(errno);
    }

    // A receive_event of the bridge: its result, with the out-parameters checked untouched.
    static int Deliver(uint32_t event_id, void *result = nullptr, uint64_t result_size = 0) {
        xeld_event *e = ToDispatcher(event_id, nullptr, 0, XELD_MODULE_ID_MAIN);
        e->dst = XELD_MODULE_ID_CMD_HANDLER;
        e->result = result;
        e->result_size = result_size;
        void *out = (void *)0x1;
        uint64_t out_size = 77;
        const int rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &out_size);
        EXPECT_EQ((void *)0x1, out) << std::hex << event_id;
        EXPECT_EQ(77u, out_size) << std::hex << event_id;
        e->result = nullptr;   // the caller's
        xeld_event_release(e);
        return rc;
    }

    // The request dispatcher called as the server calls it, here on the calling thread; its reply
    // text in *reply when asked for.
    static int32_t Direct(int32_t code, const std::string &vm = "", const std::string &body = "",
                          std::string *reply = nullptr) {
        cmd_handler_do_rq_func *slot = BridgeSymbol<cmd_handler_do_rq_func>("cmd_handler_do_rq");
        if (!slot) return -100;
        const KvAmRqHdr hdr = xeld_agent::MakeHeader(1, code, vm, (uint32_t)body.size());
        wxMemoryOutputStream text;
        void *buffer = nullptr;
        uint32_t buffer_len = 0;
        const int32_t rc = (*slot)(&hdr, body.empty() ? nullptr : body.data(), (uint32_t)body.size(), text, &buffer,
                                   &buffer_len);
        free(buffer);
        if (reply) {
            reply->resize(text.GetLength());
            if (!reply->empty()) text.CopyTo(&(*reply)[0], reply->size());
        }
        return rc;
    }

    // An event for the daemon core: the transport queues it for the main loop, which is not
    // running here.
    static xeld_event *PopCoreEvent(int timeout_ms = 5000) {
        return (xeld_event *)g_async_queue_timeout_pop(get_xeld_ctx()->main_queue, (guint64)timeout_ms * 1000);
    }

    size_t LogCount(int severity, const std::string &text) const { return log_.Count(severity, text); }

    template <typename Condition>
    static bool WaitFor(Condition condition, int timeout_ms = 10000) {
        return xeld_test::WaitUntil(condition, std::chrono::milliseconds(timeout_ms));
    }
};

// The bridge with its own request dispatcher and the daemon's events without a main loop.
class RequestTest : public BridgeTest {
protected:
    void TearDown() override {
        while (xeld_event *e = PopCoreEvent(0)) xeld_event_release(e);
        BridgeTest::TearDown();
    }

    void StartBridge() {
        LoadBridge();
        Serve();
        Connect(client_);
    }

    xeld_agent::Reply Request(int32_t code, const std::string &vm = "", const std::string &body = "") {
        xeld_agent::Reply reply;
        EXPECT_TRUE(client_.Request(code, reply, vm, body)) << code;
        return reply;
    }

    xeld_agent::Client client_;
};
