// Scan requests from several threads at once through the loaded module, while the configurations
// are pushed again and changed, the module restarts its object and queries come in: every request
// gets the answer its file asks for.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "scan_request_fixture.h"

using namespace module_test;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 12;

TEST_F(ScanRequestTest, ThreadsScanWhileConfigurationsChangeAndQueriesComeIn) {
    Configure();
    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0}, queries{0};
    // The global record unchanged (no restart) and the VM's configuration changed each time, so
    // that a new configuration record and its engines come and the unused one goes; every third
    // time a restart replaces the object in use while requests still pin the old one.
    std::thread pusher([&] {
        for (int i = 0; !stop; i++) {
            EXPECT_EQ(0, SendGlobal(Global()));
            xeld_vm_config *vm = Vm(kVm, 1, 7 + i % 2);
            vm->am_config[0]->scan_mode = 3;
            EXPECT_EQ(0, SendVm(vm));
            if (i % 3 == 2) Send(XELD_EVENT_SCANENGINE_RESTART);  // 11 while the table is full
            pushes++;
        }
    });
    // Queries on the object in use meanwhile: the statistics dump, the configuration id and a
    // clone of the real-time engine context into the sender's slot.
    const std::string out = dir_.path() + "/topn.txt";
    auto quit = Function<int (*)(int64_t)>("SKQuit");  // the engine the module links
    std::thread querier([&] {
        while (!stop) {
            auto call = [](uint32_t id, const void *payload, uint64_t size, void *slot, uint64_t slot_size) {
                xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, id, const_cast<void *>(payload), size,
                                        XELD_MODULE_ID_CMD_HANDLER);
                e->result = slot;
                e->result_size = slot_size;
                void *reply = nullptr;
                uint64_t reply_size = 0;
                const int status = ModuleMgr::GetInstance()->HandleEvent(e, &reply, &reply_size);
                int32_t value = -100;
                if (reply_size == sizeof value) memcpy(&value, reply, sizeof value);
                free(reply);
                e->payload = nullptr;
                e->result = nullptr;
                xeld_event_release(e);
                return std::make_pair(status, value);
            };
            EXPECT_EQ(0, call(XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, out.c_str(), out.size() + 1, nullptr, 0).first);
            xeld_scan_query query = {};
            memcpy(query.vm_id, kVm, sizeof kVm);
            query.profile = XELD_SCAN_PROFILE_MANUAL;
            const auto id = call(XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG, &query, sizeof query, nullptr, 0);
            EXPECT_TRUE(id.second == 7 || id.second == 8) << id.second;
            int64_t slot = 0;
            EXPECT_EQ(0, call(XELD_EVENT_SCANENGINE_CLONE_SKC, kVm, sizeof kVm, &slot, sizeof slot).first);
            EXPECT_NE(0, slot);
            if (slot != 0) quit(slot);
            queries++;
        }
    });

    // The scanners go on past their rounds until a restart and a query have happened beside
    // them: on a loaded host the pusher may not get its first turn before they are done.
    auto overlapped = [&] { return pushes >= 3 && queries >= 1; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> wrong{0}, detections{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < kThreads; t++) {
        scanners.emplace_back([&, t] {
            for (int round = 0; round < kRounds || (!overlapped() && std::chrono::steady_clock::now() < deadline);
                 round++) {
                const bool infected = round % 2 == 0;
                if (infected) detections++;
                const std::string path =
                    File("f" + std::to_string(t) + "-" + std::to_string(round) + (infected ? ".com" : ".txt"),
                         infected ? Infected() : "clean " + std::to_string(round));
                // Manual requests, and real-time opens that the statistics count.
                const bool realtime = round % 4 < 2;
                xeld_scan_request *q = Request(path, realtime ? XELD_SCAN_PROFILE_REALTIME : XELD_SCAN_PROFILE_MANUAL);
                q->event_type = realtime ? 1 : 0;
                const Reply r =
                    Scan(realtime ? XELD_EVENT_DISPATCHER_SCAN_FILE : XELD_EVENT_SCANENGINE_SCAN_SYNC, q);
                const bool ok = r.status == 0 && r.has_dispatch && r.data.engine_scanned == 1 &&
                                r.data.scan_status == (infected ? 2 : 1);
                if (!ok) {
                    wrong++;
                    ADD_FAILURE() << path << ": status " << r.status << " scan_status " << r.data.scan_status
                                  << " engine_scanned " << r.data.engine_scanned;
                }
            }
        });
    }
    for (std::thread &t : scanners) t.join();
    stop = true;
    pusher.join();
    querier.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(overlapped()) << pushes << " pushes, " << queries << " queries";
    // Every detection reached the bridge's place.
    EXPECT_EQ((size_t)detections, WaitReported(detections).size());
    EXPECT_GT(Restarts(), 1u);
}

}  // namespace
