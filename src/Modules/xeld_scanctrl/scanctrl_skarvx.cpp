// The extended engine component's settings and telemetry service: what a global configuration
// sets (written under sctrl_mutex by the global configuration handler, read by scans without a
// lock, hence atomics), and the engine-wide service the module starts at init and stops at
// destroy. The telemetry workers are the engine library's own threads.
#include <stdlib.h>
#include <string.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_options.h"
#include "xeld_log.h"
#include "xeld_process.h"

std::atomic<int32_t> sctrl_skarvx_scan_config(0);
std::atomic<int32_t> sctrl_skarvx_white_parent_process(0);
std::atomic<int32_t> final_hypersensitive_mode_enabled(1);
std::atomic<uint32_t> final_suspicious_trigger_type(0);

namespace {

constexpr uint32_t kEngineTelemetry = 0xff000046u;  // SKCFG_ENGINE_TLM_CFG

// A copy of one engine text into *out; false after logging.
bool GetGenericText(int32_t kind, const char *what, char **out) {
    char *buffer = static_cast<char *>(calloc(1, SCTRL_TELEMETRY_TEXT_SIZE));
    if (buffer == nullptr) return false;
    SKGenericData data = {0, SCTRL_TELEMETRY_TEXT_SIZE, buffer};
    int rc = SKGetGenericData(kind, 0, &data);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SKARVX] SKGetGenericData(%s) failed: %d", what, rc);
        XELD_LOG(LOG_ERR, "[SKARVX] max_len=%d len=%d", data.gd_Capacity, data.gd_Length);
        free(buffer);
        return false;
    }
    buffer[SCTRL_TELEMETRY_TEXT_SIZE - 1] = '\0';  // whatever length the engine reported
    *out = strdup(buffer);
    free(buffer);
    return *out != nullptr;
}

}  // namespace

int on_skarvx_config_change(const xeld_global_config *config) {
    if (config == nullptr) return 0;
    if (xeld_running_on_kvva) {
        sctrl_skarvx_scan_config = 0;
        sctrl_skarvx_white_parent_process = 0;
        return 0;
    }
    int changed = 0;
    if (sctrl_skarvx_enable == -1) {
        int32_t value = config->skarvx_scan_enabled;
        if ((value & SCTRL_SKARVX_SCAN) && config->skarvx_assessment_mode != 0) value |= SCTRL_SKARVX_ASSESSMENT_MODE;
        const int32_t old = sctrl_skarvx_scan_config.load();
        // Only the two bits that are kept can differ from what is kept: another bit in the
        // agent's value would otherwise ask for new engines at every configuration.
        changed = (value & 3) != old ? 1 : 0;
        sctrl_skarvx_scan_config = value & 3;
        XELD_LOG(LOG_DEBUG, "[SKARVX] new global skarvx scan config=%d, old config=%d", value & 3, old);
    } else {
        sctrl_skarvx_scan_config = sctrl_skarvx_enable & 3;
    }
    sctrl_skarvx_white_parent_process = config->skarvx_white_parent_process;
    XELD_LOG(LOG_DEBUG, "[SKARVX] global skarvx whiteParentProcess=%d", config->skarvx_white_parent_process);
    return changed;
}

int on_suspicious_event_config_change(const xeld_global_config *config) {
    if (config == nullptr) return 0;
    if (xeld_running_on_kvva) {
        final_hypersensitive_mode_enabled = 0;
        final_suspicious_trigger_type = 0;
        return 0;
    }
    int changed = 0;
    if (sctrl_hypersensitive_mode_enabled != -1 &&
        sctrl_hypersensitive_mode_enabled != final_hypersensitive_mode_enabled.load()) {
        final_hypersensitive_mode_enabled = sctrl_hypersensitive_mode_enabled;
        changed = 1;
    }
    final_suspicious_trigger_type = sctrl_suspicious_trigger_type != 0 ? (uint32_t)sctrl_suspicious_trigger_type
                                                                       : (uint32_t)config->suspicious_trigger_type;
    return changed;
}

int am_engine_start_telemetry_service(int32_t threads, int32_t enable) {
    int rc = SKStartService(threads);
    if (rc < 1) {
        XELD_LOG(LOG_ERR, "am_engine_start_telemetry_service(): SKStartService() failed. Telemetry data might be missing!");
        return rc;
    }
    XELD_LOG(LOG_NOTICE, "%d worker threads for Telemetry.", rc);
    rc = SKSetConfig(0, kEngineTelemetry, enable ? 1 : 0);
    if (rc != 0) {
        if (enable)
            XELD_LOG(LOG_ERR, "[SKARVX] SKSetConfig() failed - SKCFG_ENGINE_TLM_CFG - SKARVX_SCAN_TELEMETRY_ENABLE");
        else
            XELD_LOG(LOG_ERR, "[SKARVX] SKSetConfig() failed - SKCFG_ENGINE_TLM_CFG - SKARVX_SCAN_TELEMETRY_DISABLE");
        return rc;
    }
    return 0;
}

int am_engine_stop_telemetry_service(int32_t timeout) {
    int rc = SKStopService(timeout);
    if (rc != 0) XELD_LOG(LOG_ERR, "am_engine_stop_telemetry_service(): SKStopService() failed. Error: %d.", rc);
    return rc;
}

uint32_t am_engine_get_telemetry(uint32_t *scan_config, uint32_t *reserved, int32_t *enabled, char **metrics,
                                 char **telemetry) {
    uint32_t result = 0;
    if (scan_config != nullptr) *scan_config = (uint32_t)sctrl_skarvx_scan_config.load();
    if (reserved != nullptr) *reserved = 0;
    int32_t value = 0;
    int rc = enabled != nullptr ? SKGetConfig(0, kEngineTelemetry, &value) : -1;
    if (enabled == nullptr || rc != 0) {
        XELD_LOG(LOG_ERR, "[SKARVX] SKGetConfig() failed - SKCFG_ENGINE_TLM_CFG: %d", rc);
        result |= SCTRL_TELEMETRY_NO_ENABLED;
    } else {
        *enabled = value != 0 ? 1 : 0;
    }
    if (metrics == nullptr || !GetGenericText(SK_GENERIC_METRICS, "metrics", metrics)) result |= SCTRL_TELEMETRY_NO_METRICS;
    if (telemetry == nullptr || !GetGenericText(SK_GENERIC_TELEMETRY, "telemetry", telemetry))
        result |= SCTRL_TELEMETRY_NO_TELEMETRY;
    return result;
}
