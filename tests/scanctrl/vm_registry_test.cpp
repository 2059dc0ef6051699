// The per-VM registry over real configuration records and engines: the VM configuration with its
// replay rule, indexes, reference counts and sweep; deletion and lookup with their letter-case
// rules and the hour of the week; the module-wide process-chain values; the real-time scan filter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "config_fixture.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "scanctrl_options.h"
#include "xeld_log_capture.h"

namespace {

using config_test::NewConfig;

constexpr const char *kVm = "5e0c-11aa-77f2";
// The Unix epoch fell on a Thursday, so three days of 86400 seconds reach the first Sunday
// midnight. That is hour 0 of the week under the UTC zone SetUp selects, and the lookup test
// builds its times as offsets from it.
constexpr time_t kSunday = 3 * 86400;  // 1970-01-04 00:00 UTC

time_t g_now = kSunday;
// Has the shape of time(), down to filling the optional out pointer, so it can stand in the
// sctrl_am_vm_clock hook. A test moves the clock by assigning g_now.
time_t FixedClock(time_t *out) {
    if (out) *out = g_now;
    return g_now;
}

// Puts a per-VM registry on top of the engine fixture and replaces the registry's clock. The
// helpers cover one round trip: Vm builds a configuration, Apply hands it over and frees it, and
// Lookup, First and Ref read back what the registry kept.
class RegistryTest : public config_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        WritePattern("zuk$bel.", 175);
        manager_.m_pvm_manager = scanctrl_am_vm_manager_new();
        manager_.m_pvm_manager->owner = &manager_;
        object_ = Restart();
        ASSERT_NE(nullptr, object_);
        // The real-time entry is chosen by local hour, so the zone is fixed and tzset makes the C
        // library take it up. With the machine's own zone the expected entries would shift by its
        // offset from UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        sctrl_am_vm_clock = FixedClock;
    }
    void TearDown() override {
        // The hook is a global that outlives the fixture, so the real clock goes back in before
        // anything else is torn down.
        sctrl_am_vm_clock = time;
        scanctrl_am_vm_manager_delete(manager_.m_pvm_manager);
        EngineTest::TearDown();
    }

    // A VM configuration of `count` scan configurations with config ids 100, 101, ...; every index
    // none unless set.
    static xeld_vm_config *Vm(int32_t count, int32_t conf_from_agent = 1, const char *id = kVm) {
        xeld_vm_config *vm = xeld_event_new_vm_config(id, count);
        vm->conf_from_agent = conf_from_agent;
        for (int32_t i = 0; i < count; i++) {
            vm->am_config[i] = NewConfig();
            vm->am_config[i]->config_id = 100 + i;
            vm->am_config[i]->cfg_product_id = i;  // makes each distinct
        }
        return vm;
    }
    // Frees the configuration whatever the result, so a caller must not touch vm afterwards.
    // Whatever a test reads later has to come from the registry's own records.
    int Apply(xeld_vm_config *vm) {
        int rc = scanctrl_xeld_module_handle_am_assignment_event(&manager_, vm);
        xeld_event_free_vm_config(vm);
        return rc;
    }
    size_t VmCount() const { return g_list_length(manager_.m_pvm_manager->m_vmlist); }
    // Needs at least one VM in the list: an empty GList is a null pointer, and this reads through
    // its head.
    scanctrl_vm *First() const { return static_cast<scanctrl_vm *>(manager_.m_pvm_manager->m_vmlist->data); }
    // The config id the lookup gives (its reference dropped), -1 for none.
    int32_t Lookup(const char *id, uint32_t profile) {
        // The buffer starts zeroed and takes at most 47 characters, so the id stays terminated
        // even when a longer one is cut.
        char vm_id[48] = {};
        strncpy(vm_id, id, sizeof vm_id - 1);
        scanctrl_am_config_info *info = sctrl_am_get_config_info_by_uuid(object_, vm_id, profile);
        if (info == nullptr) return -1;
        int32_t config_id = info->config->config_id;
        // The lookup hands out a reference, and giving it back here keeps the counts that tests
        // compare unaffected by lookups. The id is read first because the record need not outlive
        // the reference.
        am_config_info_ref_dec(info);
        return config_id;
    }
    static int32_t Ref(const scanctrl_am_config_info *info) { return __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST); }

    sctrl_obj *object_ = nullptr;
    LogCapture log_;
};

TEST_F(RegistryTest, EachEntryHoldsOneReferenceAndAReapplyChangesNothing) {
    // The second round applies equal content again. The same counts must come out, which holds
    // only if the references of the replaced entries are given back; a leak would show as 335
    // instead of 168 for the manual record.
    for (int round = 0; round < 2; round++) {
        xeld_vm_config *vm = Vm(2);
        vm->manual_scan_index = 0;
        vm->schedule_scan_index = 1;
        // All 168 hours first point at configuration 0. Hour 167 then moves to configuration 1 and
        // hour 5 to none, which leaves the 166 hours counted below.
        memset(vm->realtime_scan_index, 0, sizeof vm->realtime_scan_index);
        vm->realtime_scan_index[167] = 1;
        vm->realtime_scan_index[5] = -1;
        ASSERT_EQ(0, Apply(vm));
        ASSERT_EQ(1u, VmCount());
        ASSERT_EQ(2u, RecordCount());
        const scanctrl_vm *record = First();
        // The engine's reference, then one per entry: manual and 166 hours; schedule and one hour.
        EXPECT_EQ(1 + 1 + 166, Ref(record->manual_config)) << round;
        EXPECT_EQ(1 + 1 + 1, Ref(record->schedule_config)) << round;
        EXPECT_EQ(nullptr, record->realtime_config[5]);
        EXPECT_EQ(2u, EngineCount(object_));
    }
    // Logged once for two rounds, since the first finds no record of this VM and the second does.
    EXPECT_EQ(1u, log_.Count(LOG_DEBUG, "[SCAN] pvm is found. [5e0c-11aa-77f2]"));
}

TEST_F(RegistryTest, ReplayDoesNotOverrideTheAgent) {
    // The first configuration offers id 100 and the second selects id 101, so the id found
    // afterwards tells which one stands. Only a configuration from the agent followed by one that
    // is not, the row 1,0, keeps the first.
    const struct {
        int32_t first, second;  // -1: no first configuration
        int32_t manual_after;   // config id of the manual entry after both
        bool skipped;
    } rows[] = {{1, 0, 100, true}, {0, 0, 101, false}, {0, 1, 101, false}, {1, 1, 101, false}, {-1, 0, 101, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + "," + std::to_string(row.second));
        const size_t skips = log_.Count(LOG_CRIT, "is configured by agent, so skip the configuration");
        // The registry lives through the whole loop, so each row gets a VM id of its own;
        // otherwise a row would start with the record the one before it left.
        char id[16];
        snprintf(id, sizeof id, "vm-%d-%d", row.first, row.second);
        if (row.first >= 0) {
            xeld_vm_config *vm = Vm(1, row.first, id);
            vm->manual_scan_index = 0;
            ASSERT_EQ(0, Apply(vm));
        }
        xeld_vm_config *vm = Vm(2, row.second, id);
        vm->manual_scan_index = 1;
        // A skipped configuration also returns 0, so the return value cannot tell it from an
        // applied one. The log count and the lookup do that.
        EXPECT_EQ(0, Apply(vm));
        EXPECT_EQ(row.manual_after, Lookup(id, SCTRL_PROFILE_MANUAL));
        EXPECT_EQ(skips + (row.skipped ? 1 : 0), log_.Count(LOG_CRIT, "is configured by agent, so skip the configuration"));
    }
}

TEST_F(RegistryTest, BadIndexOrCountLeavesThePreviousRecord) {
    xeld_vm_config *good = Vm(1);
    good->manual_scan_index = 0;
    ASSERT_EQ(0, Apply(good));
    // An index may run from -1, meaning none, to the count less one. With two scan configurations
    // that is -1 to 1, so -2 and 2 are the nearest values outside it.
    const struct {
        const char *field;
        int8_t index;
        const char *line;
    } rows[] = {
        {"manual", -2, "[SCAN] ERROR manual_scan_index >= pset_am_vm_config->n_am_config index[-2] [2]"},
        {"manual", 2, "[SCAN] ERROR manual_scan_index >= pset_am_vm_config->n_am_config index[2] [2]"},
        {"schedule", 2, "[SCAN] ERROR schedule_scan_index >= pset_am_vm_config->n_am_config index[2] [2]"},
        {"realtime", -2, "[SCAN] ERROR realtime_scan_index >= pset_am_vm_config->n_am_configindex[-2] [2]"},
        {"realtime", 2, "[SCAN] ERROR realtime_scan_index >= pset_am_vm_config->n_am_configindex[2] [2]"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.field) + " " + std::to_string(row.index));
        const size_t failures = log_.Count(LOG_ERR, "[SCAN] ERROR scanctrl_xeld_module_handle_am_assignment_event()");
        xeld_vm_config *vm = Vm(2);
        // A valid manual entry accompanies the bad schedule or real-time one. If the handler
        // stored entries before checking them all, the lookup below would give 101 instead of 100.
        vm->manual_scan_index = 1;
        if (strcmp(row.field, "manual") == 0) vm->manual_scan_index = row.index;
        if (strcmp(row.field, "schedule") == 0) vm->schedule_scan_index = row.index;
        if (strcmp(row.field, "realtime") == 0) vm->realtime_scan_index[40] = row.index;
        EXPECT_EQ(-1, Apply(vm));
        EXPECT_EQ(1u, log_.Count(LOG_ERR, row.line));
        EXPECT_EQ(failures + 1, log_.Count(LOG_ERR, "[SCAN] ERROR scanctrl_xeld_module_handle_am_assignment_event()"));
        EXPECT_EQ(100, Lookup(kVm, SCTRL_PROFILE_MANUAL));
    }
    xeld_vm_config *vm = Vm(1);
    vm->n_am_config = SCTRL_MAX_AM_CONFIGS + 1;  // the entries past the first are never read
    // Calls the handler directly because Apply would free the configuration while it still claims
    // too many entries. The true count is put back first, so that the free sees the one entry that
    // exists.
    EXPECT_EQ(-1, scanctrl_xeld_module_handle_am_assignment_event(&manager_, vm));
    vm->n_am_config = 1;
    xeld_event_free_vm_config(vm);
    EXPECT_EQ(100, Lookup(kVm, SCTRL_PROFILE_MANUAL));
}

TEST_F(RegistryTest, UnusedConfigurationIsSweptWithItsEngine) {
    xeld_vm_config *vm = Vm(1);
    vm->manual_scan_index = 0;
    ASSERT_EQ(0, Apply(vm));
    // Kept for its address, which the log line must show. The record is gone after the second
    // Apply, so the pointer must not be followed from then on.
    const scanctrl_am_config_info *old_record = First()->manual_config;
    // The new configuration still carries the first scan configuration, but no entry points at it.
    // Being listed does not keep a record alive; being used does, so one record and one engine
    // remain.
    xeld_vm_config *next = Vm(2);
    next->manual_scan_index = 1;  // the first one is no longer used
    ASSERT_EQ(0, Apply(next));
    EXPECT_EQ(1u, RecordCount());
    EXPECT_EQ(1u, EngineCount(object_));
    EXPECT_EQ(101, Lookup(kVm, SCTRL_PROFILE_MANUAL));
    char line[64];
    snprintf(line, sizeof line, "[SCAN] delete am_config_info [%p]", (const void *)old_record);
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, line));
    EXPECT_EQ(1u, log_.Count(LOG_DEBUG, "[SCAN] done remove engine(1)"));
}

TEST_F(RegistryTest, LookupIsExactWhileDeletionIgnoresCase) {
    xeld_vm_config *vm = Vm(1, 1, "AbCd-0001");
    vm->manual_scan_index = 0;
    ASSERT_EQ(0, Apply(vm));
    EXPECT_EQ(100, Lookup("AbCd-0001", SCTRL_PROFILE_MANUAL));
    EXPECT_EQ(-1, Lookup("abcd-0001", SCTRL_PROFILE_MANUAL));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] ERROR sctrl_am_get_vm_by_uuid(abcd-0001) can not found vm."));
    const scanctrl_am_config_info *record = First()->manual_config;
    // One reference is the engine's and one the manual entry's. The successful lookup above has
    // already returned its own.
    EXPECT_EQ(2, Ref(record));

    // Deleting an unknown VM is logged but still returns 0, the same as a deletion that took
    // place.
    EXPECT_EQ(0, scanctrl_xeld_module_handle_delete_vm_config_event(&manager_, "nobody"));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] vm not found [nobody]"));
    EXPECT_EQ(0, scanctrl_xeld_module_handle_delete_vm_config_event(&manager_, "ABCD-0001"));
    EXPECT_EQ(0u, VmCount());
    // Deletion gives back the VM's reference, 2 down to 1, but does not sweep, which is why the
    // record can still be read here.
    EXPECT_EQ(1, Ref(record));  // the engine's; the next sweep deletes it
    EXPECT_EQ(1u, RecordCount());
}

TEST_F(RegistryTest, RealTimeLookupTakesTheLocalHourOfTheWeek) {
    xeld_vm_config *vm = Vm(3);
    vm->realtime_scan_index[0] = 0;
    vm->realtime_scan_index[167] = 1;
    vm->schedule_scan_index = 2;
    ASSERT_EQ(0, Apply(vm));
    // The entry is the weekday counted from Sunday times 24 plus the hour. Saturday 23:59 gives 6
    // * 24 + 23 = 167, and Sunday 01:00 gives 1, which has no configuration. Schedule and manual
    // lookups do not depend on the hour.
    const struct {
        time_t now;
        uint32_t profile;
        int32_t config_id;
    } rows[] = {
        {kSunday + 30 * 60, SCTRL_PROFILE_REALTIME, 100},
        {kSunday + 6 * 86400 + 23 * 3600 + 59 * 60, SCTRL_PROFILE_REALTIME, 101},
        {kSunday + 3600, SCTRL_PROFILE_REALTIME, -1},
        {kSunday, SCTRL_PROFILE_SCHEDULE, 102},
        {kSunday, SCTRL_PROFILE_MANUAL, -1},
        {kSunday, 4, -1},
        {kSunday, 0, -1},
    };
    for (const auto &row : rows) {
        g_now = row.now;
        EXPECT_EQ(row.config_id, Lookup(kVm, row.profile)) << row.now << " " << row.profile;
    }
    // The log counts both from one, so Saturday, day 6, at hour 23 appears as 7 and 24.
    EXPECT_EQ(1u, log_.Count(LOG_DEBUG, "[SCAN] sctrl_am_get_config_info_by_uuid()weekday:7, hour:24"));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] sctrl_am_get_config_info_by_uuid(): unknown profile type: 4"));
    EXPECT_EQ(nullptr, sctrl_am_get_config_info_by_uuid(nullptr, kVm, SCTRL_PROFILE_MANUAL));
}

TEST_F(RegistryTest, ProcessChainValuesComeFromTheArgumentOrTheLastVmConfiguration) {
    // A module argument wins once it is set; -1 leaves the wave flag unset and 0 the threshold. In
    // the last row the wave argument 0 therefore beats the VM's 1, while the threshold falls to
    // the VM's 16. Rows depend on their order: the second keeps the 64 stored by the first.
    const struct {
        int32_t arg_wave, arg_threshold;    // module arguments
        int32_t vm_wave, vm_threshold;      // the VM configuration's
        int32_t final_wave, final_threshold;
    } rows[] = {
        {-1, 0, 1, 64, 1, 64},
        {-1, 0, 0, 0, 0, 64},   // 0 keeps the threshold
        {1, 256, 0, 32, 1, 256},
        {0, 0, 1, 16, 0, 16},
    };
    for (const auto &row : rows) {
        sctrl_xdr_wave_fields_enabled = row.arg_wave;
        sctrl_process_chain_info_size_threshold_kb = row.arg_threshold;
        xeld_vm_config *vm = Vm(0);
        vm->xdrWaveFieldsEnabled = row.vm_wave;
        vm->processChainInfoSizeThresholdKB = (uint32_t)row.vm_threshold;
        ASSERT_EQ(0, Apply(vm));
        EXPECT_EQ(row.final_wave, final_xdr_wave_fields_enabled.load());
        EXPECT_EQ((uint32_t)row.final_threshold, final_process_chain_info_size_threshold_kb.load());
    }
    // These are module-wide variables, so they return to their unset values for whatever test runs
    // next in the process.
    sctrl_xdr_wave_fields_enabled = -1;
    sctrl_process_chain_info_size_threshold_kb = 0;
}

TEST_F(RegistryTest, RealTimeFilterCopiesFourListsAndTheNetworkFlag) {
    config_test::Lists lists;
    lists.ext_process = "exe,dll";
    lists.scan_dir = "/srv";
    lists.ext_exclude = "txt";
    lists.exception_dir = "/tmp,/proc";
    for (int8_t network : {0, 1}) {
        xeld_am_config *config = NewConfig(lists);
        config->cfg_scan_network_dir = network;
        scanctrl_am_config_info *info = am_config_info_new(config);
        xeld_rtscan_filter *filter = generate_rtscan_filter(info);
        ASSERT_NE(nullptr, filter);
        auto texts = [](const xeld_text_list &list) { return std::vector<std::string>(list.items, list.items + list.count); };
        EXPECT_EQ((std::vector<std::string>{"exe", "dll"}), texts(filter->scan_extensions));
        EXPECT_EQ((std::vector<std::string>{"/srv"}), texts(filter->scan_dirs));
        EXPECT_EQ((std::vector<std::string>{"txt"}), texts(filter->exclude_extensions));
        EXPECT_EQ((std::vector<std::string>{"/tmp", "/proc"}), texts(filter->exclude_dirs));
        EXPECT_EQ(0, filter->extra_list.count);
        EXPECT_EQ(nullptr, filter->extra_list.items);
        // The flag changes sense on the way: the configuration says whether to scan network
        // directories, the filter whether to skip them.
        EXPECT_EQ(network ? 0 : 1, filter->skip_network_dir);
        rtscan_filter_delete(filter);
        am_config_info_delete(info);
    }
}

TEST_F(RegistryTest, WrongTagsAreRefused) {
    // Zeroed, so it lacks the tag of a real manager. It also lives on the stack, so the delete
    // calls below must refuse it before freeing anything.
    scanctrl_am_vm_manager stranger = {};
    scanctrl_vm *vm = scanctrl_am_vm_new();
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(&stranger, vm));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] ERROR xeld_am_vm_add(): pvm_manager type error.\n"));
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(manager_.m_pvm_manager, nullptr));
    EXPECT_EQ(nullptr, scanctrl_am_vm_delete(reinterpret_cast<scanctrl_vm *>(&stranger)));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "ERROR scanctrl_am_vm_delete()"));
    scanctrl_am_vm_manager_delete(&stranger);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] scanctrl_am_vm_manager_check() failed."));
    // The refused add left vm with the caller, so it is deleted here. The result only tells
    // success from refusal, null meaning refused, and must not be followed.
    EXPECT_NE(nullptr, scanctrl_am_vm_delete(vm));
}

}  // namespace
