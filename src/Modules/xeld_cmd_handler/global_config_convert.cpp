// The global configuration conversion: CAmGlobalConfig into xeld_global_config, with its side
// effects (scan-cache sizes, custom detection list files, command-thread time-out, CPU label) made
// in that order under amConfigConvertLock. The record's passwords and keys are never logged.
#include <limits.h>
#include <string.h>

#include "am_config_convert.h"
#include "cmd_handler_globals.h"
#include "vasken_list.h"
#include "xeld_alloc.h"
#include "xeld_event_ctx.h"
#include "xeld_log.h"
#include "xeld_scancache.h"

using namespace KvaPluginAm;

namespace {

// Fills proxy from the proxy list's entry with that id: user and password only with a user name.
// False, with proxy untouched, when no entry has the id.
bool FillProxy(const KvaCore::CProxyConfigurations &proxies, int id, xeld_proxy_config &proxy) {
    // The lookup and the cast share one test: dynamic_cast gives null both for a null result and
    // for an object that is no CProxyConfiguration. proxy is first written after that test, which
    // is what keeps it untouched on failure.
    const KvaCore::CProxyConfiguration *entry =
        dynamic_cast<const KvaCore::CProxyConfiguration *>(find_idobject(id, proxies));
    if (!entry) return false;
    proxy.enable = 1;
    proxy.type = entry->type;
    proxy.port = entry->port;
    proxy.address = copy_text(entry->address);
    // Without a non-empty user name, auth, user and password keep whatever the caller had in
    // proxy, and a password stored in the entry is not copied. The caller therefore has to hand in
    // a structure whose fields already hold usable defaults.
    std::string user;
    if (utf8_text(entry->user, user) && !user.empty()) {
        proxy.auth = 1;
        proxy.user = copy_text(entry->user);
        proxy.password = copy_text(entry->password);
    }
    return true;
}

// The cloud-scan proxy lives in the record's own fields, without a type.
void FillPelkProxy(const CAmGlobalConfig &config, xeld_global_config *g) {
    // Zeroed first because FillProxy leaves auth, user and password alone for an entry without a
    // user name, while all three are copied into g below.
    xeld_proxy_config proxy;
    memset(&proxy, 0, sizeof proxy);
    if (!FillProxy(config.proxyConfigurations, config.pelkSetting.veltProxyIDForGlobal, proxy)) {
        // An unknown proxy id is only logged: g keeps its proxy fields as they were and the
        // conversion goes on.
        XELD_LOG(LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
        return;
    }
    // The texts made by copy_text change owner here. g takes over the pointers themselves, so the
    // local structure must not release them.
    g->proxy_enable = proxy.enable;
    g->proxy_addr = proxy.address;
    g->proxy_port = proxy.port;
    g->proxy_auth_enable = proxy.auth;
    g->proxy_auth_user = proxy.user;
    g->proxy_auth_pass = proxy.password;
}

// Combines the bits of the active features by name. A name missing from xeld_feature_bits adds
// nothing, and a repeated name sets the same bit again: names with the bits 0x1 and 0x4 give 0x5,
// in whatever order they come.
uint16_t ActiveFeatureMask(const KvaCore::CFeatures &features) {
    std::vector<std::string> names;
    get_active_features(features, names);
    uint16_t mask = 0;
    for (const std::string &name : names)
        for (const xeld_feature_bit &feature : xeld_feature_bits)
            if (name == feature.name) mask |= feature.bit;
    return mask;
}

// The module argument wins; the configuration's value is taken even when it is 0.
void SetCommandThreadTimeout(const CAmGlobalConfig &config) {
    // A non-zero argument is capped before the cast to int32_t, so 3000000000 is stored as
    // 2147483647 and does not turn negative.
    if (custom_ipc_conn_timeout != 0)
        xeld_ipc_conn_timeout = custom_ipc_conn_timeout > INT32_MAX ? INT32_MAX : (int32_t)custom_ipc_conn_timeout;
    else
        xeld_ipc_conn_timeout = config.timeoutKvamCommandChannel;
}

// The label text and the level are set apart. "EL" gives level 3, "L" gives 2, and any other text
// gives 1 but is still copied to cpu_usage as it stands. When utf8_text yields no text, cpu_usage
// is not assigned, and only the level and the shared cpuLabel get the default.
void SetCpuLabel(const CAmGlobalConfig &config, xeld_global_config *g) {
    std::string label;
    if (utf8_text(config.cpuUsage, label)) {
        g->cpu_usage = xeld_strdup(label.c_str());
        g->cpu_usage_level = label == "EL" ? 3 : label == "L" ? 2 : 1;
    } else {
        label = "UL";
        g->cpu_usage_level = 1;
    }
    // cpuLabel lives outside the record, so it changes here even if the caller later drops the
    // record.
    cpuLabel.Set(label);
    XELD_LOG(LOG_DEBUG, "copy global cpu usage to cpuLabel = %s ", label.c_str());
}

}  // namespace

// Splits the comma-separated text into record->pelk_servers. "a,b," has two commas, so the count
// goes to 3 and back to 2, giving "a" and "b"; "a,,b" gives three pieces with an empty one in the
// middle. NULL or empty text returns 0 with the record untouched, and a failed allocation returns
// -1.
int parse_pelk_servers(xeld_global_config *record, const char *text) {
    if (!text || !*text) return 0;
    const size_t length = strlen(text);
    int32_t count = 1;
    for (size_t i = 0; i < length; i++)
        if (text[i] == ',') count++;
    if (text[length - 1] == ',') count--;  // a trailing comma opens no piece
    record->n_pelk_server = count;
    // One slot more than the count: the zero-filled array then ends in a NULL entry. The copies
    // below rely on the same zero fill for their terminating NUL, since memcpy brings only the
    // piece's bytes.
    record->pelk_servers = static_cast<char **>(xeld_calloc((size_t)count + 1, sizeof(char *)));
    if (!record->pelk_servers) return -1;
    const char *piece = text;
    for (int32_t i = 0; i < count; i++) {
        const char *comma = strchr(piece, ',');
        const size_t size = comma ? (size_t)(comma - piece) : strlen(piece);
        char *server = static_cast<char *>(xeld_calloc(size + 1, 1));
        // n_pelk_server already holds the full count here while the slots from i on are still
        // NULL. The pieces copied so far stay with the record, and convert_global_config releases
        // them by freeing the record.
        if (!server) return -1;
        memcpy(server, piece, size);
        record->pelk_servers[i] = server;
        piece = comma ? comma + 1 : piece + size;
    }
    return 0;
}

// Appends to names without clearing it, in the order of the children. Children of another type,
// with a state other than 1 or without a text name are passed over; the result is true even when
// nothing was added.
bool get_active_features(const KvaCore::CFeatures &features, std::vector<std::string> &names) {
    for (const KvaCore::XMLObject *item : features.Children()) {
        const KvaCore::CFeature *feature = dynamic_cast<const KvaCore::CFeature *>(item);
        std::string name;
        if (feature && feature->state == 1 && utf8_text(feature->name, name)) names.push_back(name);
    }
    return true;
}

// Builds a new record that the caller owns. nullptr comes back when the record or the global
// server's name cannot be allocated, when the server list is missing but needed, or when splitting
// it fails; a record already begun is freed first. A bad proxy id is not such a failure. updated
// is only passed on to convert_vasken_list_config.
xeld_global_config *convert_global_config(const CAmGlobalConfig &config, int conf_from_agent, int *updated) {
    // Held until return, so two conversions cannot mix their changes to the shared settings. The
    // mutex is recursive, so a thread that already holds it can enter.
    std::lock_guard<std::recursive_mutex> converting(amConfigConvertLock);
    const CAmPELKSetting &pelk = config.pelkSetting;

    xeld_global_config *g = xeld_event_new_global_config(0);
    if (!g) {
        XELD_LOG(LOG_CRIT, "xeld_event_new_global_config() failed\n");
        return nullptr;
    }
    g->conf_from_agent = conf_from_agent;
    g->agent_hardening = config.agentHardening;
    g->agent_harden_password = copy_text(config.agentHardenPassword);
    g->kvn_guid = copy_text(config.kvnGUID);
    g->agent_guid = copy_text(config.agentGUID);
    g->database_key = copy_text(config.databaseKey);
    g->agent_version = copy_text(config.agentVersion);
    g->host_guid = copy_text(config.hostGuid);
    g->host_name = copy_text(config.hostName);
    g->host_id = config.hostId;
    g->tenant_guid = copy_text(config.tenantGuid);
    g->tenant_name = copy_text(config.tenantName);
    g->tenant_id = config.tenantId;
    g->company_id = copy_text(config.companyId);

    g->global_server_enable = pelk.useGlobalScanServer;
    g->pelk_enable = pelk.veltEnabled;
    // The name is copied only when the global server is switched on and its text is not empty;
    // global_server_enable keeps the configured value either way.
    std::string global_server;
    if (pelk.useGlobalScanServer && utf8_text(pelk.globalScanServer, global_server) && !global_server.empty()) {
        g->pelk_global_server = xeld_strdup(global_server.c_str());
        if (!g->pelk_global_server) {
            XELD_LOG(LOG_CRIT, "strdup() pelk_global_server failed\n");
            xeld_event_free_global_config(g);
            return nullptr;
        }
    }

    std::string servers;
    // A missing list is accepted only when global_server_enable is exactly 1. A list that is
    // present but empty takes the other branch, where parse_pelk_servers returns 0 and leaves no
    // servers.
    if (!utf8_text(pelk.veltServers, servers)) {
        if (g->global_server_enable != 1) {
            XELD_LOG(LOG_CRIT, "invalid global_config: no velt servers\n");
            xeld_event_free_global_config(g);
            return nullptr;
        }
    } else {
        const int rc = parse_pelk_servers(g, servers.c_str());
        if (rc != 0) {
            XELD_LOG(LOG_CRIT, "convert_pelk_servers() failed: %d\n", rc);
            xeld_event_free_global_config(g);
            return nullptr;
        }
    }

    // Id 0 stands for no proxy here and for the two proxies below, so it is neither looked up nor
    // logged.
    if (pelk.veltProxyIDForGlobal != 0) FillPelkProxy(config, g);

    const CAmQuarantineSetting &quarantine = config.quarantineSetting;
    g->max_quarantined_space_mb = quarantine.maxQuarantinedSpaceMB;
    g->max_guest_quarantined_space_mb = quarantine.maxGuestQuarantinedSpaceMB;
    g->max_quarantined_file_size_b = quarantine.maxQuarantinedFileSizeBytes;
    g->auto_purge_quarantine = quarantine.enableAutoPurgeQuarantinedFolder;
    const CAmScanLimitationSetting &limits = config.scanLimitationSetting;
    g->max_file_scan_size_mb = limits.maxFileScanSize;
    g->multi_thread_scan = limits.multiThreadScan;
    g->multi_thread_scan_count = limits.multiThreadScanCount;

    // The failing returns all lie above this point. A step that can still reject the configuration
    // belongs before it, or a rejected configuration would already have changed the scan-cache
    // sizes.
    const CAmScanCacheSetting &cache = config.scanCacheSetting;
    const scancache_config_s sizes = {(uint32_t)cache.maxEntriesIM, (uint32_t)cache.maxEntriesAM,
                                      (uint32_t)cache.maxEntriesAMRT};
    scancache_cfg(&sizes);

    g->max_concurrent_scans = cache.maxConcurrentScans;
    g->verify_peer_disabled = pelk.disableVerifyPeer;
    g->sap_feature_on = config.sapFeatureOn;

    convert_vasken_list_config(config.suspiciousObjects, updated);

    const CAmSkarvXSetting &skarvx = config.skarvXSetting;
    g->skarvx_scan_enabled = skarvx.scanEnabled;
    g->skarvx_assessment_mode = skarvx.enableSkarvxAssessmentMode;
    g->skarvx_white_parent_process = skarvx.whiteParentProcessEnabled;
    g->skarvx_fetch_pattern_new_auid = skarvx.fetchPatternWithNewAuid;
    g->wildcard_exclusion_enabled = config.enableWildcardExclusion;

    // FillProxy writes straight into the record's nested structure, so the proxy type is kept
    // here, unlike for the cloud-scan proxy. The && skips the lookup for id 0.
    if (config.kvnProxyIDForGlobal != 0 && !FillProxy(config.proxyConfigurations, config.kvnProxyIDForGlobal, g->kvn_proxy))
        XELD_LOG(LOG_ERR, "ERROR %s() invalid KVN proxy setting", "convert_global_config");
    g->wenlo_server = copy_text(config.wenloServer);
    if (config.wenloProxyIDForGlobal != 0 &&
        !FillProxy(config.proxyConfigurations, config.wenloProxyIDForGlobal, g->wenlo_proxy))
        XELD_LOG(LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");

    g->feature_mask = ActiveFeatureMask(config.features);

    const CAmScanOptionSetting &options = config.scanOptionSetting;
    g->write_deferred_scan = options.enableWriteDeferredScan;
    g->im_realtime = config.enableImRealtime;
    g->container_file_on_access_scan = config.enableContainerFileOnAccessScan;

    SetCommandThreadTimeout(config);

    // An invalid mode does not fail the conversion. The fallbacks differ: 0 for the thread pool,
    // -1 for the event source further down.
    g->thread_pool_mode = xeld_thread_pool_mode_valid(config.threadPoolMode) ? config.threadPoolMode : 0;
    g->driver_fallback = config.enableDriverFallback;
    g->pattern_ring_paused = config.patternRingPaused;
    g->event_source_mode = xeld_event_source_mode_valid(config.eventSourceMode) ? config.eventSourceMode : -1;

    g->qel_host_guid = copy_text(config.qelHostGUID);
    g->qel_tenant_guid = copy_text(config.qelTenantGUID);
    g->qel_inv_url = copy_text(config.qelInvUrl);
    g->qel_hardcode_device_key = copy_text(config.qelHardcodeDeviceKey);
    g->qel_device_key = copy_text(config.qelDeviceKey);
    g->qel_backend_url = copy_text(config.qelBackendUrl);
    g->qel_device_id = copy_text(config.qelDeviceID);
    g->qel_server_key = copy_text(config.qelServerKey);
    const CFastTrackSetting &fast_track = config.fastTrackSetting;
    g->fast_track_status = copy_text(fast_track.status);
    g->fast_track_duration = fast_track.durationSecond;
    g->fast_track_upload_interval = fast_track.uploadIntervalSecond;
    g->fast_track_start_time = fast_track.startTime;

    SetCpuLabel(config, g);

    g->rts_skip_fs_types = copy_text(options.skipFileSystemTypeListForRTScan);
    g->qel_is_spc = config.qelIsSPC;
    g->sys_root_ca = copy_text(config.sysRootCA);
    g->hypersensitive_mode = config.hyperSensitiveModeSetting.hyperSensitiveModeEnabled;
    g->suspicious_trigger_type = config.hyperSensitiveModeSetting.suspiciousTriggerType;
    g->filter_driver_ver = copy_text(config.filterDriverVer);
    g->vfs_filter_driver_ver = copy_text(config.vfsFilterDriverVer);
    return g;
}
