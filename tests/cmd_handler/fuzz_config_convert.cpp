// Fuzz target: outside XML read as the global and the per-guest configuration and converted into
// the daemon's records. A record must be whole: servers ended by NULL, every index byte naming a
// kept scan configuration or none, no configuration left past the kept ones.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include "am_config_convert.h"
#include "objmodel_util.h"
#include "xeld_log.h"

namespace {

void CheckGlobal(const uint8_t *data, size_t size) {
    KvaPluginAm::CAmGlobalConfig config;
    wxMemoryInputStream in(data, size);
    if (config.FromXML(in, nullptr) != 0) return;
    int updated = 0;
    xeld_global_config *g = convert_global_config(config, 1, &updated);
    if (!g) return;
    if (g->n_pelk_server < 0 || (g->n_pelk_server > 0 && (!g->pelk_servers || g->pelk_servers[g->n_pelk_server])))
        abort();
    for (int i = 0; i < g->n_pelk_server; i++)
        if (!g->pelk_servers[i]) abort();
    xeld_event_free_global_config(g);
}

void CheckIndex(int8_t index, const xeld_vm_config &vm) {
    if (index != XELD_VM_CONFIG_NO_INDEX && (index < 0 || index >= vm.n_am_config)) abort();
}

void CheckVm(const uint8_t *data, size_t size) {
    KvaPluginAm::CAmVmConfig config;
    wxMemoryInputStream in(data, size);
    if (config.FromXML(in, nullptr) != 0) return;
    const int count = count_idobject(config.configs);
    xeld_vm_config *vm = convert_vm_config("fuzz", config, 1);
    if (!vm) return;
    if (vm->n_am_config < 0 || vm->n_am_config > count) abort();
    for (int i = 0; i < count; i++)
        if ((vm->am_config[i] != nullptr) != (i < vm->n_am_config)) abort();
    CheckIndex(vm->manual_scan_index, *vm);
    CheckIndex(vm->schedule_scan_index, *vm);
    for (int8_t index : vm->realtime_scan_index) CheckIndex(index, *vm);
    xeld_event_free_vm_config(vm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The list files go to a folder of the build tree; logs and the wx log stay quiet.
    static const bool ready = [] {
        wxLog::EnableLogging(false);
        xeld_log_mask = 0;
        mkdir(XELD_FUZZ_WORK_DIR, 0700);
        return chdir(XELD_FUZZ_WORK_DIR) == 0;
    }();
    if (!ready) abort();
    CheckGlobal(data, size);
    CheckVm(data, size);
    return 0;
}
