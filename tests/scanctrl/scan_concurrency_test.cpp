// Many scans at once on one engine instance, each on its own private context and result: clean
// files, detections passed or quarantined, members cleaned by the engine, files cleaned through
// both procedures, while the SKARVX scan configuration changes under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scan_pass_fixture.h"
#include "xeld_log_capture.h"

using scanpass_test::Marker;
using scanpass_test::ScanPassTest;
using xeld_test::EicarText;
using xeld_test::Tar;

namespace {

constexpr int kThreads = 8;
// 8 threads with 12 rounds of 6 files each make 576 scans.
constexpr int kRounds = 12;

}  // namespace

TEST_F(ScanPassTest, ManyThreadsScanAtOnce) {
    LogCapture log;  // every line formatted, from every thread
    std::atomic<bool> stop(false);
    std::thread flipper([&] {
        for (int i = 0; !stop.load(); i++) {
            // Cycles through 0 to 3 while scans are running. The expected outcomes are the same
            // for each value, so a scan may see any of them.
            sctrl_skarvx_scan_config = i % 4;
            std::this_thread::yield();
        }
    });
    // The threads only count failures, and the total is checked once after they have all ended.
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                // Thread and round, such as "3-7", go into the names and contents, so no two scans
                // share a file.
                std::string tag = std::to_string(t) + "-" + std::to_string(round);
                struct Job {
                    std::string content;
                    uint8_t first, second;
                    uint16_t location;
                    int status;
                    // Left empty for the tar and the SKX_FUTURE file, which are judged by status
                    // and action result alone.
                    std::string after;  // "" : the file is not checked
                };
                const Job jobs[] = {
                    {"clean " + tag, 25, 255, 0, 1, "clean " + tag},
                    {EicarText() + tag, 25, 255, 0, 2, EicarText() + tag},
                    {Tar().Add("m" + tag, Marker("CLEANME")).Bytes(), 3, 2, 0, 2, ""},
                    {tag + Marker("CLEANME"), 3, 2, 0, 2, tag},
                    {tag + Marker("CLEANME"), 3, 2, 1, 2, tag},
                    {Marker("SKX_FUTURE") + tag, 25, 255, 0, 2, ""},
                };
                int n = 0;
                for (const Job &job : jobs) {
                    std::string path = MakeFile("t" + tag + "-" + std::to_string(n++), job.content);
                    xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_MIME_CHECK);
                    r->location_kind = job.location;
                    // Every type gets the job's actions, so a job need not know how its content is
                    // classified. Type 16 is set afterwards because the loop would otherwise
                    // overwrite it.
                    for (int type = 0; type < XELD_MALWARE_TYPE_COUNT; type++) ByType(r, type, job.first, job.second);
                    ByType(r, 16, 25, 25);
                    int rc = Scan(path, r);
                    bool ok = rc == 0 && r->status == job.status && r->action_1st_result == 0;
                    if (!job.after.empty()) ok = ok && xeld_test::ReadFile(path) == job.after;
                    if (!ok) wrong++;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // The flipper is stopped only after all scans have ended, so the setting keeps changing
    // throughout. It is reset once nothing writes to it any more.
    stop = true;
    flipper.join();
    sctrl_skarvx_scan_config = 0;
    EXPECT_EQ(0, wrong.load());
    // Five of the six jobs contain a detection: 8 * 12 * 5 = 480 lines. A lost or doubled line
    // shows up here even if every status was right.
    EXPECT_EQ((size_t)kThreads * kRounds * 5, log.Count("[Virus Found]"));
    // Each clean must have removed its own temporary copy.
    EXPECT_TRUE(Temporaries().empty());
}
