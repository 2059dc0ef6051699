// The worker's daemon-state record shows the caches' statistics: bound at the worker's start, in
// the file itself, and unbound again before the record is unmapped.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scancache_fixture.h"
#include "xeld_prefix.h"
#include "xeld_states.h"
#include "xeld_test_util.h"

namespace scancache_test {
namespace {

xeld_states_record RecordInFile(const std::string &path) {
    xeld_states_record record{};
    const std::string bytes = xeld_test::ReadFile(path);
    EXPECT_EQ(sizeof record, bytes.size());
    memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

TEST(ScanCacheStates, WorkerRecordCountsEveryCache) {
    xeld_test::TempDir root;
    setenv("XELD_ROOT", root.path().c_str(), 1);
    const std::string path = XELDPrefix::GetInstance()->GetUnixSHMPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    internal_scancache_set_clock_for_test(kT0);
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
        scancache_vm_cfg_set(kVm, kind, kPolicy, kTenant, "cfg");

    XELDStates *states = XELDStates::GetInstance();
    states->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(states->InitStates());
    const xeld_file_attr_basic a = Attributes();
    scancache_add(kVm, SCANCACHE_TYPE_AM_S, "f", 10, &a, nullptr, 0, Blob("b"), 1);
    scancache_add(kVm, SCANCACHE_TYPE_IM, "f", 10, &a, nullptr, 0, Blob("b"), 1);
    EXPECT_EQ(1, scancache_get(kVm, SCANCACHE_TYPE_AM, "f", &a, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, scancache_get(kVm, SCANCACHE_TYPE_AM_RT, "f", &a, nullptr, 0, nullptr, nullptr));

    const xeld_states_record record = RecordInFile(path);
    const scancache_stats expected[SCANCACHE_TYPE_COUNT] = {
        // max, size, add, expire, evict, collision, query, hit, miss
        {100000, 1, 1, 0, 0, 0, 1, 1, 0},
        {100000, 0, 0, 0, 0, 0, 0, 0, 0},
        {100000, 0, 0, 0, 0, 0, 1, 0, 1},
        {100000, 1, 1, 0, 0, 0, 0, 0, 0},
    };
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
        EXPECT_EQ(0, memcmp(&expected[kind], &record.scancache[kind], sizeof expected[kind]))
            << kind;

    // Unmapped: the caches stop counting instead of writing into a mapping that is gone.
    states->DeinitStates();
    EXPECT_EQ(1, scancache_get(kVm, SCANCACHE_TYPE_AM, "f", &a, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, RecordInFile(path).scancache[SCANCACHE_TYPE_AM].hit);
    internal_scancache_set_clock_for_test(0);
}

}  // namespace
}  // namespace scancache_test
