// Several threads on one stand-in engine at once: scans on private contexts of one instance,
// cleans, encoded backups, while another thread makes and quits contexts and the root loads new
// lists. Each thread's results must be those of a scan alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using xeld_test::EicarText;
using xeld_test::ReadFile;
using xeld_test::Tar;
using xeld_test::WriteFile;

using ConcurrencyTest = EngineTest;

TEST_F(ConcurrencyTest, ScansCleansAndEncodesRunTogether) {
    constexpr int kThreads = 6, kRounds = 8;
    unsetenv("XELD_SK_TRACE");  // many lines; the trace lock is not what is tested here
    std::string inner = Tar().Add("x.exe", "\x7f" "ELF" + EicarText()).Bytes();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::string list(12, '\0');
        SKVaskenListHeader h = {12, 0, 1, 1};
        memcpy(&list[0], &h, sizeof h);
        while (!stop) {
            SKHandle c = 0;
            ASSERT_EQ(0, SKInit(0, "XEL", instance, &c));
            ASSERT_EQ(0, SKReadVirusPattern(c, root, NULL, NULL));
            ASSERT_EQ(0, SKLoadVaskenList(root, list.size(), list.data()));
            ASSERT_EQ(0, SKQuit(c));
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
                std::string tar = dir / (name + ".tar"), dirty = dir / (name + ".txt");
                WriteFile(tar, Tar().Add("inner.tar", inner).Add("c.bin", "aZZCLEANMEZZb").Bytes());
                WriteFile(dirty, "x ZZCLEANMEZZ y");
                Script s;
                s.answers["c.bin"].action = SK_ACTION_CLEAN;
                bool ok = Scan(tar, s) == 0 && s.infos.size() == 2 && s.events.size() == 10;
                ok = ok && SKCleanVirus(instance, dirty.c_str(), 0, 0, 0) == 0 && ReadFile(dirty) == "x  y";
                std::string backup = dirty + ".qtn", restored = dirty + ".back";
                ok = ok && SKEncBackupFile(tar.c_str(), backup.c_str()) == 0 &&
                     SKRestoreFile(backup.c_str(), restored.c_str()) == 0 && ReadFile(restored) == ReadFile(tar);
                if (!ok)
                    failures++;
            }
        });
    for (std::thread &w : workers)
        w.join();
    stop = true;
    churn.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace engine_test
