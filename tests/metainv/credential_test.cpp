// The credential cache: on its real resolver thread against the host's databases, and pass by pass
// with a clock and databases of the test's own (counted lookups, unknown ids, buffers too small).
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "metainv_credential.h"
#include "xeld_log_capture.h"
#include "xeld_run.h"
#include "xeld_test_util.h"

namespace {

// The test's databases: ids 1 to 99 are users "user<id>" and groups "group<id>"; lookups are
// counted per id; an entry needs `need` bytes of buffer (ERANGE below), and a gate may hold the
// resolver inside a lookup.
struct FakeHost {
    std::mutex mutex;
    std::map<int32_t, int> lookups;
    size_t need = 0;
    xeld_test::HoldGate gate;
    time_t clock = 1000;
    std::function<void()> during_lookup;
} g_host;

time_t FakeTime(time_t *) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    return g_host.clock;
}

// Counts the call and passes the gate; false when the buffer is too small.
bool Enter(int32_t id, size_t size) {
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        g_host.lookups[id]++;
    }
    g_host.gate.Pass();
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        during = g_host.during_lookup;
        if (size < g_host.need) return false;
    }
    if (during) during();
    return true;
}

int FakeGetpwuid(uid_t id, struct passwd *entry, char *buffer, size_t size, struct passwd **result) {
    *result = nullptr;
    if (!Enter((int32_t)id, size)) return ERANGE;
    if (id < 1 || id > 99) return 0;
    snprintf(buffer, size, "user%u", id);
    entry->pw_name = buffer;
    *result = entry;
    return 0;
}

int FakeGetgrgid(gid_t id, struct group *entry, char *buffer, size_t size, struct group **result) {
    *result = nullptr;
    if (!Enter(1000000 + (int32_t)id, size)) return ERANGE;  // groups counted apart from users
    if (id < 1 || id > 99) return 0;
    snprintf(buffer, size, "group%u", id);
    entry->gr_name = buffer;
    *result = entry;
    return 0;
}

int Lookups(int32_t id) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    return g_host.lookups[id];
}

void SetClock(time_t now) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    g_host.clock = now;
}

const CredentialSystem kFake = {FakeTime, FakeGetpwuid, FakeGetgrgid};

// The name the system gives, e.g. getent("passwd", 0) is root's.
std::string Getent(const char *database, int id) {
    xeld_test::RunResult run = xeld_test::RunProgram("/usr/bin/getent", {"getent", database, std::to_string(id)}, {});
    return run.out.substr(0, run.out.find(':'));
}

// Queries until the resolver has filled the name in.
std::string ResolvedName(CredentialCache &cache, int type, int32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string name;
    while ((name = cache.QueryCredentialByType(type, id)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return name;
}

TEST(CredentialCacheThread, ResolvesHostNamesInTheBackground) {
    LogCapture log;
    CredentialCache cache;
    ASSERT_TRUE(cache.Init());
    EXPECT_EQ("", cache.QueryCredentialByType(CREDENTIAL_USER, 0)) << "never looked up by the query";
    EXPECT_EQ(Getent("passwd", 0), ResolvedName(cache, CREDENTIAL_USER, 0));
    EXPECT_EQ(Getent("group", 0), ResolvedName(cache, CREDENTIAL_GROUP, 0));

    std::map<int32_t, std::string> users = {{0, "stale"}, {-7, "stale"}};
    MetaUtilQueryCredentialOption_t option = {&users, nullptr};
    EXPECT_TRUE(cache.QueryCredential(&option));
    EXPECT_EQ(Getent("passwd", 0), users[0]);
    EXPECT_EQ("", users[-7]) << "an id the database does not know";
    EXPECT_FALSE(cache.QueryCredential(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "[METACRED] Invalid parameter"));

    cache.Deinit();
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[METACRED] Async query credential thread init successfully"));
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[METACRED] Exit async query credential thread"));
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[METACRED] Async query credential thread stopped ..."));
    EXPECT_EQ("", cache.QueryCredentialByType(CREDENTIAL_USER, 0)) << "emptied";
}

// The resolver is inside a lookup when Deinit clears the flag and signals, so the signal is lost;
// Deinit still returns once the resolver's pass is over.
TEST(CredentialCacheThread, DeinitReturnsWithoutTheSignal) {
    LogCapture log;
    g_host.gate.Hold();
    CredentialCache cache(kFake);
    ASSERT_TRUE(cache.Init());
    cache.QueryCredentialByType(CREDENTIAL_USER, 5);
    g_host.gate.WaitHeld(1);
    std::thread deinit([&] { cache.Deinit(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.Contains("[METACRED] Waiting for async query credential thread to stop") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_host.gate.Release();
    deinit.join();
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[METACRED] Exit async query credential thread"));
    EXPECT_EQ(1, Lookups(5));
}

// Ids the host does not know are queued by every query. With the list full (1,000,000 queries,
// 65,536 kept) and each lookup taking a millisecond, the pass would last over a minute; the stop
// ends it between two ids.
TEST(CredentialCacheThread, DeinitEndsAFullPassBetweenIds) {
    LogCapture log;
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        g_host.lookups.clear();
        g_host.during_lookup = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    }
    CredentialCache cache(kFake);
    for (int i = 0; i < 1000000; i++) cache.QueryCredentialByType(CREDENTIAL_USER, 500);
    ASSERT_TRUE(cache.Init());  // its first pass takes the whole list
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Lookups(500) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(Lookups(500), 0);

    const auto start = std::chrono::steady_clock::now();
    cache.Deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_LT(Lookups(500), 60000);
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[METACRED] Exit async query credential thread"));
    std::lock_guard<std::mutex> lock(g_host.mutex);
    g_host.during_lookup = nullptr;
}

class CredentialCachePass : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        g_host.lookups.clear();
        g_host.need = 0;
        g_host.clock = 1000;
        g_host.during_lookup = nullptr;
    }
    CredentialCache cache_{kFake};  // no resolver thread: the test runs the passes
};

TEST_F(CredentialCachePass, NameFreshUpToItsExpirySecond) {
    EXPECT_EQ("", cache_.QueryCredentialByType(CREDENTIAL_USER, 5));
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);  // resolved at 1000: fresh until 1600
    const struct {
        time_t now;
        int lookups_after_pass;
    } cases[] = {{1000, 1}, {1600, 1}, {1601, 2}};
    for (const auto &c : cases) {
        SetClock(c.now);
        EXPECT_EQ("user5", cache_.QueryCredentialByType(CREDENTIAL_USER, 5)) << c.now;
        cache_.QueryPendingNamesByType(CREDENTIAL_USER);
        EXPECT_EQ(c.lookups_after_pass, Lookups(5)) << c.now;
    }
}

TEST_F(CredentialCachePass, DuplicatesAndUnknownIds) {
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ("", cache_.QueryCredentialByType(CREDENTIAL_USER, 7));
        EXPECT_EQ("", cache_.QueryCredentialByType(CREDENTIAL_USER, 500));
    }
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ(1, Lookups(7)) << "a known id queued five times";
    EXPECT_EQ(5, Lookups(500)) << "an unknown id is looked up each time";
    EXPECT_EQ("user7", cache_.QueryCredentialByType(CREDENTIAL_USER, 7));
    EXPECT_EQ("", cache_.QueryCredentialByType(CREDENTIAL_USER, 500));
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ(1, Lookups(7));
    EXPECT_EQ(6, Lookups(500)) << "queued again by its query";
}

// A pending list holds 65,536 ids; further queries queue nothing until a pass has made room,
// and the other type's list is apart.
TEST_F(CredentialCachePass, PendingListIsBounded) {
    for (int i = 0; i < 1000000; i++) cache_.QueryCredentialByType(CREDENTIAL_USER, 500);
    cache_.QueryCredentialByType(CREDENTIAL_GROUP, 4);
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ((int)CredentialCache::kPendingMax, Lookups(500));
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ((int)CredentialCache::kPendingMax, Lookups(500)) << "nothing left queued";
    cache_.QueryCredentialByType(CREDENTIAL_USER, 500);
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ((int)CredentialCache::kPendingMax + 1, Lookups(500)) << "queued again by a later query";
    cache_.QueryPendingNamesByType(CREDENTIAL_GROUP);
    EXPECT_EQ("group4", cache_.QueryCredentialByType(CREDENTIAL_GROUP, 4));
}

// Ids queued while a pass runs wait for the next pass.
TEST_F(CredentialCachePass, APassTakesTheIdsQueuedWhenItStarts) {
    cache_.QueryCredentialByType(CREDENTIAL_USER, 8);
    g_host.during_lookup = [this] {
        g_host.during_lookup = nullptr;
        cache_.QueryCredentialByType(CREDENTIAL_USER, 9);
    };
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ(1, Lookups(8));
    EXPECT_EQ(0, Lookups(9));
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    EXPECT_EQ("user9", cache_.QueryCredentialByType(CREDENTIAL_USER, 9));
}

// A buffer too small is grown until the entry fits; past the cap the entry reads as unknown.
TEST_F(CredentialCachePass, LookupBufferGrowsOnErange) {
    const struct {
        size_t need;
        std::string name;
    } cases[] = {{40000, "group3"}, {CredentialCache::kLookupBufferMax + 1, ""}};
    for (const auto &c : cases) {
        g_host.need = c.need;
        cache_.QueryCredentialByType(CREDENTIAL_GROUP, 3);
        cache_.QueryPendingNamesByType(CREDENTIAL_GROUP);
        EXPECT_EQ(c.name, cache_.QueryCredentialByType(CREDENTIAL_GROUP, 3)) << c.need;
        cache_.FlushCache();
    }
    EXPECT_LT(Lookups(1000003), 40) << "the buffer doubles";
}

TEST_F(CredentialCachePass, OnlyTheGroupMap) {
    std::map<int32_t, std::string> groups = {{4, ""}, {600, "old"}};
    MetaUtilQueryCredentialOption_t option = {nullptr, &groups};
    EXPECT_TRUE(cache_.QueryCredential(&option));
    cache_.QueryPendingNamesByType(CREDENTIAL_USER);
    cache_.QueryPendingNamesByType(CREDENTIAL_GROUP);
    EXPECT_TRUE(cache_.QueryCredential(&option));
    EXPECT_EQ((std::map<int32_t, std::string>{{4, "group4"}, {600, ""}}), groups);
    EXPECT_EQ(0, Lookups(4)) << "no user looked up";
}

}  // namespace
