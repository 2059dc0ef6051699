// The records the scan control module's tests and benchmarks configure it with: a global
// configuration, a VM configuration of one scan configuration, and the stand-in engine's pattern
// lines of one signature. Free functions, outside any fixture class, so that a benchmark's main()
// sends the same records the tests do.
#pragma once

#include <string.h>

#include <string>

#include "xeld_config.h"
#include "xeld_scan_fixtures.h"

namespace module_test {

inline xeld_global_config *GlobalConfig(int32_t conf_from_agent = 1, int32_t pelk_enable = 0) {
    xeld_global_config *g = xeld_event_new_global_config(0);
    g->conf_from_agent = conf_from_agent;
    g->pelk_enable = pelk_enable;
    g->max_quarantined_space_mb = 10;
    g->max_quarantined_file_size_b = 100000;
    return g;
}

// A VM configuration of one scan configuration (config_id given) used for every hour and both
// on-demand profiles.
inline xeld_vm_config *VmConfig(const char *vm_id, int32_t conf_from_agent = 1, int32_t config_id = 7) {
    xeld_vm_config *vm = xeld_event_new_vm_config(vm_id, 1);
    vm->conf_from_agent = conf_from_agent;
    vm->am_config[0] = xeld_event_new_am_config();
    vm->am_config[0]->config_id = config_id;
    vm->manual_scan_index = 0;
    vm->schedule_scan_index = 0;
    memset(vm->realtime_scan_index, 0, sizeof vm->realtime_scan_index);
    return vm;
}

// Pattern lines of the main family: one Trojan signature of the given bytes.
inline std::string SignatureLines(const std::string &bytes) {
    return "major 1 Trojan\nsig EICAR_X " + xeld_test::HexOf(bytes) + " Trojan 3 4 0\n";
}

}  // namespace module_test
