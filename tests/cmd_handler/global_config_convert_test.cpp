// The global configuration conversion: the sample document field by field with its side effects,
// the failures, the server splitter, proxies, features, the clamped modes, the CPU label and the
// command-thread time-out.
#include <limits.h>

#include "cmd_handler_globals.h"
#include "convert_fixture.h"
#include "xeld_alloc.h"
#include "xeld_scancache.h"

using namespace KvaPluginAm;

namespace {

// The alias gives these tests their own suite name while they run on the shared fixture unchanged.
typedef ConvertTest GlobalConvertTest;

// Collects the record's server array by its count, not by its closing NULL, so the tests check
// that NULL separately. A NULL entry within the count would show up as "(null)".
std::vector<std::string> Servers(const xeld_global_config &g) {
    std::vector<std::string> servers;
    for (int i = 0; i < g.n_pelk_server; i++) servers.push_back(Text(g.pelk_servers[i]));
    return servers;
}

// Reads a capacity back from the scan cache itself, since the conversion applies these settings
// there and the test has no record field to look at. The statistics start zeroed, so a type that
// fills nothing in reads as 0.
int32_t CacheCapacity(scancache_type_t type) {
    scancache_stats stats = {};
    scancache_cfgstats(type, &stats);
    scancache_cfgstats(type, nullptr);
    return stats.max;
}

// Each expected value comes from the sample document, so a change to that file must be matched
// here. Besides the returned record, the conversion changes the scan cache capacities, the list
// files in the working directory, the connection time-out and the CPU label, and all of these are
// checked too.
TEST_F(GlobalConvertTest, SampleDocumentFillsEveryFieldAndMakesItsSideEffects) {
    std::unique_ptr<CAmGlobalConfig> config = ParseFile<CAmGlobalConfig>(kSampleGlobalDocument);
    int updated = 0;
    GlobalRecord g(convert_global_config(*config, 1, &updated));
    ASSERT_TRUE(g);

    // This is the conversion's second argument, not something read from the document.
    EXPECT_EQ(1, g->conf_from_agent);
    EXPECT_EQ(1, g->agent_hardening);
    EXPECT_EQ("$crypto$0a1b", Text(g->agent_harden_password));
    EXPECT_EQ("5E2C-0001", Text(g->kvn_guid));
    EXPECT_EQ("a9f0-77", Text(g->agent_guid));
    EXPECT_EQ("$crypto$ffee", Text(g->database_key));
    EXPECT_EQ("20.0.1-1234", Text(g->agent_version));
    EXPECT_EQ("H-1", Text(g->host_guid));
    // Text outside ASCII must arrive in the record as UTF-8, whatever its script.
    EXPECT_EQ("Hôte Überwachung 東京", Text(g->host_name));
    // The host and tenant ids sit at the two ends of the 32-bit range, so a narrower or unsigned
    // step on the way would change them.
    EXPECT_EQ(INT32_MAX, g->host_id);
    EXPECT_EQ("T-9", Text(g->tenant_guid));
    EXPECT_EQ("Müller & Söhne <Nord> \"Süd\"", Text(g->tenant_name));
    EXPECT_EQ(INT32_MIN, g->tenant_id);
    EXPECT_EQ("c-1", Text(g->company_id));

    EXPECT_EQ(1, g->global_server_enable);
    EXPECT_EQ(1, g->pelk_enable);
    EXPECT_EQ("g.example", Text(g->pelk_global_server));
    EXPECT_EQ((std::vector<std::string>{"https://a.example", "https://b.example"}), Servers(*g));
    // The array holds one entry more than the count, and that entry is NULL: with two servers it
    // is index 2.
    EXPECT_EQ(nullptr, g->pelk_servers[2]);

    // veltProxyIDForGlobal 1: a proxy with a user name.
    EXPECT_EQ(1, g->proxy_enable);
    EXPECT_EQ("10.0.0.1", Text(g->proxy_addr));
    EXPECT_EQ(3128, g->proxy_port);
    EXPECT_EQ(1, g->proxy_auth_enable);
    EXPECT_EQ("alice", Text(g->proxy_auth_user));
    EXPECT_EQ("$crypto$05", Text(g->proxy_auth_pass));

    EXPECT_EQ(1024, g->max_quarantined_space_mb);
    EXPECT_EQ(256, g->max_guest_quarantined_space_mb);
    EXPECT_EQ(104857600, g->max_quarantined_file_size_b);
    EXPECT_EQ(1, g->auto_purge_quarantine);
    EXPECT_EQ(300, g->max_file_scan_size_mb);
    EXPECT_EQ(1, g->multi_thread_scan);
    EXPECT_EQ(4, g->multi_thread_scan_count);
    // The three caches have different capacities, so values applied to the wrong cache would be
    // noticed.
    EXPECT_EQ(10000, CacheCapacity(SCANCACHE_TYPE_IM));
    EXPECT_EQ(50000, CacheCapacity(SCANCACHE_TYPE_AM));
    EXPECT_EQ(20000, CacheCapacity(SCANCACHE_TYPE_AM_RT));
    EXPECT_EQ(8, g->max_concurrent_scans);
    EXPECT_EQ(0, g->verify_peer_disabled);
    EXPECT_EQ(1, g->sap_feature_on);

    // Both suspicious objects have a source type other than 0.
    EXPECT_EQ(1, updated);
    EXPECT_FALSE(xeld_test::FileExists(XELD_VASKEN_LIST_VKF_FILE));
    // The expected size is 132 bytes: 4, and 64 for each of the two suspicious objects.
    EXPECT_EQ(4u + 2 * 64, xeld_test::ReadFile(XELD_VASKEN_LIST_UDF_FILE).size());

    EXPECT_EQ(1, g->skarvx_scan_enabled);
    EXPECT_EQ(1, g->skarvx_assessment_mode);
    EXPECT_EQ(0, g->skarvx_white_parent_process);
    EXPECT_EQ(1, g->skarvx_fetch_pattern_new_auid);
    EXPECT_EQ(1, g->wildcard_exclusion_enabled);

    // kvnProxyIDForGlobal 3: no user name, so no authentication.
    EXPECT_EQ(1, g->kvn_proxy.enable);
    EXPECT_EQ(2, g->kvn_proxy.type);
    EXPECT_EQ(1080, g->kvn_proxy.port);
    EXPECT_EQ("[2001:db8::1]", Text(g->kvn_proxy.address));
    EXPECT_EQ(0, g->kvn_proxy.auth);
    // Without authentication the user and password stay NULL instead of becoming empty strings.
    EXPECT_EQ(nullptr, g->kvn_proxy.user);
    EXPECT_EQ(nullptr, g->kvn_proxy.password);
    EXPECT_EQ("https://wenlo.example:8443/q?a=1&b=2", Text(g->wenlo_server));
    EXPECT_EQ(1, g->wenlo_proxy.enable);
    EXPECT_EQ(1, g->wenlo_proxy.type);
    EXPECT_EQ(8080, g->wenlo_proxy.port);
    EXPECT_EQ("proxy-two.example", Text(g->wenlo_proxy.address));
    EXPECT_EQ(1, g->wenlo_proxy.auth);
    EXPECT_EQ("bøb", Text(g->wenlo_proxy.user));
    EXPECT_EQ("$crypto$06", Text(g->wenlo_proxy.password));

    EXPECT_EQ(XELD_FEATURE_AM, g->feature_mask);
    EXPECT_EQ(1, g->write_deferred_scan);
    EXPECT_EQ(0, g->im_realtime);
    EXPECT_EQ(0, g->container_file_on_access_scan);
    EXPECT_EQ(-1, xeld_ipc_conn_timeout.load());  // timeoutKvamCommandChannel, taken as it is
    EXPECT_EQ(2, g->thread_pool_mode);
    EXPECT_EQ(1, g->driver_fallback);
    EXPECT_EQ(1, g->pattern_ring_paused);
    // -1 is a valid mode, the lowest one accepted, and not a sign of failure.
    EXPECT_EQ(-1, g->event_source_mode);

    EXPECT_EQ("qh", Text(g->qel_host_guid));
    EXPECT_EQ("qt", Text(g->qel_tenant_guid));
    EXPECT_EQ("https://inv.example/", Text(g->qel_inv_url));
    EXPECT_EQ("$crypto$01", Text(g->qel_hardcode_device_key));
    EXPECT_EQ("$crypto$02", Text(g->qel_device_key));
    EXPECT_EQ("https://qel.example/", Text(g->qel_backend_url));
    EXPECT_EQ("dev-1", Text(g->qel_device_id));
    EXPECT_EQ("$crypto$03", Text(g->qel_server_key));
    EXPECT_EQ("running", Text(g->fast_track_status));
    // This is 2 to the power of 33, which only survives if the duration is kept in 64 bits
    // throughout.
    EXPECT_EQ(8589934592LL, g->fast_track_duration);
    EXPECT_EQ(600, g->fast_track_upload_interval);
    EXPECT_EQ(1700000000, g->fast_track_start_time);

    EXPECT_EQ("EL", Text(g->cpu_usage));
    EXPECT_EQ(3, g->cpu_usage_level);
    // The label is a global of the process, set as a side effect next to the record's own copy of
    // the text.
    EXPECT_EQ("EL", cpuLabel.Get());
    EXPECT_TRUE(log_.Contains("copy global cpu usage to cpuLabel = EL "));

    EXPECT_EQ("proc", Text(g->rts_skip_fs_types));
    EXPECT_EQ(0, g->qel_is_spc);
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", Text(g->sys_root_ca));
    EXPECT_EQ(1, g->hypersensitive_mode);
    EXPECT_EQ(5, g->suspicious_trigger_type);
    EXPECT_EQ("1.2.3", Text(g->filter_driver_ver));
    EXPECT_EQ("4.5.6", Text(g->vfs_filter_driver_ver));

    // Every password and key of the sample is enciphered text starting "$crypto$".
    for (const std::string &line : log_.lines()) EXPECT_EQ(std::string::npos, line.find("$crypto$")) << line;
}

// An absent setting must give a usable record, not a failure. Texts and lists differ here: the
// missing CPU usage becomes an empty string, while the missing server list and global server stay
// NULL. The CPU level falls back to 1, not 0.
TEST_F(GlobalConvertTest, AnEmptyDocumentConvertsToDefaults) {
    std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>("<AmGlobalConfig/>");
    int updated = 0;
    GlobalRecord g(convert_global_config(*config, 0, &updated));
    ASSERT_TRUE(g);
    EXPECT_EQ(0, g->n_pelk_server);
    EXPECT_EQ(nullptr, g->pelk_servers);
    EXPECT_EQ(nullptr, g->pelk_global_server);
    EXPECT_EQ(0, g->proxy_enable);
    EXPECT_EQ(0, g->kvn_proxy.enable);
    EXPECT_EQ(0, g->wenlo_proxy.enable);
    EXPECT_EQ(0, g->feature_mask);
    EXPECT_EQ(0, g->event_source_mode);
    EXPECT_EQ("", Text(g->cpu_usage));
    EXPECT_EQ(1, g->cpu_usage_level);
    EXPECT_EQ(0, updated);
    EXPECT_EQ(0, xeld_ipc_conn_timeout.load());
}

// A server list that cannot be converted is tolerated only when the global server is in use; the
// record then has a count of 0 and keeps the global server. Otherwise the whole conversion returns
// NULL.
TEST_F(GlobalConvertTest, ServerListWithoutUtf8FormNeedsTheGlobalServer) {
    struct Case {
        bool use_global;
        bool converts;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>("<AmGlobalConfig/>");
        config->pelkSetting.useGlobalScanServer = c.use_global;
        config->pelkSetting.globalScanServer = "g.example";
        // Set on the object after parsing, because XML itself does not allow a character above
        // U+10FFFF.
        config->pelkSetting.veltServers = Unencodable();
        // The last argument may be NULL when the caller does not want to know whether the lists
        // were updated.
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        EXPECT_EQ(c.converts, g != nullptr) << c.use_global;
        if (g) {
            EXPECT_EQ(0, g->n_pelk_server);
            EXPECT_EQ("g.example", Text(g->pelk_global_server));
        }
        // The log keeps the lines of earlier rounds, so this count relies on the failing case
        // coming last.
        EXPECT_EQ(c.converts ? 0u : 1u, log_.Count(LOG_CRIT, "invalid global_config: no velt servers\n"));
    }
}

// Every allocation of a conversion fails in turn: the record, the global server's copy and the
// server split end it with NULL and their line; any other copy leaves its field NULL. Nothing
// leaks (the sanitizer build checks).
TEST_F(GlobalConvertTest, EachFailingAllocationEndsCleanly) {
    std::unique_ptr<CAmGlobalConfig> config = ParseFile<CAmGlobalConfig>(kSampleGlobalDocument);
    const std::vector<std::string> failures = {"xeld_event_new_global_config() failed\n",
                                               "strdup() pelk_global_server failed\n",
                                               "convert_pelk_servers() failed: -1\n"};
    std::vector<size_t> seen(failures.size(), 0);
    // Each round makes a later allocation fail. The loop has no fixed end: it stops at the first
    // round in which no allocation failed, which means the conversion has run out of allocations
    // to test. New allocations are therefore covered without changing a number here.
    for (int n = 0;; n++) {
        // Lines from earlier rounds stay in the log, so only those after this position belong to
        // the current failure.
        const size_t lines_before = log_.lines().size();
        xeld_test_fail_allocation(n);
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        const bool failed = xeld_test_allocation_failed();
        // Switched off straight after the conversion, so that the test's own work is not hit.
        xeld_test_fail_allocation(-1);
        if (!failed) {
            ASSERT_TRUE(g);
            break;
        }
        // A record despite a failed allocation is the tolerated case, where one copied field stays
        // NULL. The record is still freed at the end of the round, which exercises the free
        // function on incomplete records.
        if (g) continue;
        const std::vector<std::string> lines = log_.lines();
        // The list's size stands for "no known line found", and the assertion below turns that
        // into a test failure. Lines must match in full, including their line break.
        size_t which = failures.size();
        for (size_t i = lines_before; i < lines.size(); i++)
            for (size_t f = 0; f < failures.size(); f++)
                if (lines[i] == failures[f]) which = f;
        ASSERT_LT(which, failures.size()) << "allocation " << n << " gave NULL without its line";
        seen[which]++;
    }
    // The split fails at its array and at each of its two servers.
    EXPECT_EQ((std::vector<size_t>{1, 1, 3}), seen);
}

// A comma closes a piece even if the piece is empty, but an empty rest after the last comma is
// dropped. So "a,,b" gives three servers, "a,b," gives two and "," gives a single empty one. Empty
// and NULL texts both succeed with no servers.
TEST_F(GlobalConvertTest, ServerListSplitsAtCommas) {
    struct Case {
        const char *text;
        std::vector<std::string> servers;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},
        {"a", {"a"}},
        {",a", {"", "a"}},
        {",", {""}},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case &c : cases) {
        const std::string label = c.text ? c.text : "(null)";
        // A new record for each case, because the parser stores its array in the record; the smart
        // pointer frees both.
        GlobalRecord g(xeld_event_new_global_config(0));
        ASSERT_EQ(0, parse_pelk_servers(g.get(), c.text)) << label;
        EXPECT_EQ(c.servers, Servers(*g)) << label;
        // With no servers there is no array at all, so readers must go by the count before they
        // look for the closing NULL.
        if (c.servers.empty())
            EXPECT_EQ(nullptr, g->pelk_servers) << label;
        else
            EXPECT_EQ(nullptr, g->pelk_servers[c.servers.size()]) << label;
    }
}

// Proxy 1 has a user name, proxy 3 none; 9 is not in the list.
TEST_F(GlobalConvertTest, ProxiesAreLookedUpByNonZeroId) {
    const std::string document =
        "<AmGlobalConfig><ProxyConfigurations>"
        "<ProxyConfiguration id='1' address='p1' port='1' type='4' user='u' password='secret-one'/>"
        "<ProxyConfiguration id='3' address='p3' port='3' type='5' password='secret-three'/>"
        "</ProxyConfigurations></AmGlobalConfig>";
    struct Case {
        int id;
        int enable, type, port, auth;
        const char *address, *user, *password;
        // Error lines expected for each of the three proxy settings that use the id.
        size_t error_lines;
    } cases[] = {
        {0, 0, 0, 0, 0, "(null)", "(null)", "(null)", 0},
        {1, 1, 4, 1, 1, "p1", "u", "secret-one", 0},
        {3, 1, 5, 3, 0, "p3", "(null)", "(null)", 0},
        {9, 0, 0, 0, 0, "(null)", "(null)", "(null)", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>(document);
        // All three settings get the same id, so one row of expectations serves for each of them.
        config->pelkSetting.veltProxyIDForGlobal = c.id;
        config->kvnProxyIDForGlobal = c.id;
        config->wenloProxyIDForGlobal = c.id;
        // Taken before the conversion because the log grows over the cases; only the difference
        // belongs to this one.
        const size_t invalid = log_.Count(LOG_ERR, "ERROR convert_global_config() invalid proxy setting");
        const size_t invalid_kvn = log_.Count(LOG_ERR, "ERROR convert_global_config() invalid KVN proxy setting");
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        ASSERT_TRUE(g);
        // Two of the three settings share this message and the KVN proxy has its own, so id 9 adds
        // two lines here and one below. Neither text contains the other, so the counts do not mix.
        EXPECT_EQ(invalid + 2 * c.error_lines,
                  log_.Count(LOG_ERR, "ERROR convert_global_config() invalid proxy setting"));
        EXPECT_EQ(invalid_kvn + c.error_lines,
                  log_.Count(LOG_ERR, "ERROR convert_global_config() invalid KVN proxy setting"));

        EXPECT_EQ(c.enable, g->proxy_enable);
        EXPECT_EQ(c.port, g->proxy_port);
        EXPECT_EQ(c.auth, g->proxy_auth_enable);
        EXPECT_EQ(c.address, Text(g->proxy_addr));
        EXPECT_EQ(c.user, Text(g->proxy_auth_user));
        EXPECT_EQ(c.password, Text(g->proxy_auth_pass));
        // These two are nested proxy records with a type. The proxy checked above is spread over
        // plain fields of the record, and no type is compared for it.
        for (const xeld_proxy_config *proxy : {&g->kvn_proxy, &g->wenlo_proxy}) {
            EXPECT_EQ(c.enable, proxy->enable);
            EXPECT_EQ(c.type, proxy->type);
            EXPECT_EQ(c.port, proxy->port);
            EXPECT_EQ(c.auth, proxy->auth);
            EXPECT_EQ(c.address, Text(proxy->address));
            EXPECT_EQ(c.user, Text(proxy->user));
            EXPECT_EQ(c.password, Text(proxy->password));
        }
    }
    // Both passwords in the document contain this word, so one search over all lines shows that
    // neither was logged.
    for (const std::string &line : log_.lines()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

// A feature is active only in state 1, so AM with state 0 and IM with state 2 are left out. Names
// are taken exactly as written, which is why "am" and "FW " with its trailing space are listed as
// active but set no bit in the mask.
TEST_F(GlobalConvertTest, ActiveFeaturesByStateAndExactName) {
    std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>(
        "<AmGlobalConfig><Features>"
        "<Feature name='AM' state='0'/><Feature name='XYZ' state='1'/><Feature name='SENSOR' state='1'/>"
        "<Feature name='am' state='1'/><Feature name='AC' state='1'/><Feature name='IM' state='2'/>"
        "<Feature name='FW ' state='1'/>"
        "</Features></AmGlobalConfig>");
    // The entry already present must survive: the function appends to the caller's list and does
    // not clear it.
    std::vector<std::string> names = {"before"};
    EXPECT_TRUE(get_active_features(config->features, names));
    EXPECT_EQ((std::vector<std::string>{"before", "XYZ", "SENSOR", "am", "AC", "FW "}), names);

    GlobalRecord g(convert_global_config(*config, 1, nullptr));
    ASSERT_TRUE(g);
    // Five names are active, but only these two are known to the mask; XYZ, "am" and "FW " are
    // passed over without an error.
    EXPECT_EQ(XELD_FEATURE_SENSOR | XELD_FEATURE_AC, g->feature_mask);
}

// A value out of range goes to the mode's default and not to the nearest limit. The thread pool
// mode accepts 0 to 2, so 5 becomes 0 and not 2. The event source mode accepts values from -1 up
// to 2, so 3 becomes -1, as does -2.
TEST_F(GlobalConvertTest, ModesOutOfRangeAreClamped) {
    struct Case {
        int thread_pool_mode, expected_thread_pool_mode;
        int event_source_mode, expected_event_source_mode;
    } cases[] = {
        {0, 0, -1, -1}, {1, 1, 0, 0}, {2, 2, 2, 2}, {5, 0, -2, -1}, {-1, 0, 3, -1},
    };
    for (const Case &c : cases) {
        std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>("<AmGlobalConfig/>");
        config->threadPoolMode = c.thread_pool_mode;
        config->eventSourceMode = c.event_source_mode;
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        ASSERT_TRUE(g);
        EXPECT_EQ(c.expected_thread_pool_mode, g->thread_pool_mode) << c.thread_pool_mode;
        EXPECT_EQ(c.expected_event_source_mode, g->event_source_mode) << c.event_source_mode;
    }
}

// The level depends on the exact text: "EL" gives 3, "L" gives 2 and everything else gives 1,
// lower-case "el" included. A text without a UTF-8 form leaves the record's copy NULL, but the
// label still gets a value, "UL".
TEST_F(GlobalConvertTest, CpuLabelAndLevel) {
    struct Case {
        wxString usage;
        const char *copy;
        const char *label;
        int level;
    } cases[] = {
        {"EL", "EL", "EL", 3}, {"L", "L", "L", 2}, {"el", "el", "el", 1},
        {"H", "H", "H", 1},    {"", "", "", 1},    {Unencodable(), "(null)", "UL", 1},
    };
    for (const Case &c : cases) {
        // The label outlives each conversion, so it is preset to a text no case expects. This
        // shows that even an empty usage overwrites it.
        cpuLabel.Set("before");
        std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>("<AmGlobalConfig/>");
        config->cpuUsage = c.usage;
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        ASSERT_TRUE(g);
        EXPECT_EQ(c.copy, Text(g->cpu_usage)) << c.label;
        EXPECT_EQ(c.level, g->cpu_usage_level) << c.label;
        EXPECT_EQ(c.label, cpuLabel.Get());
        // Every case has a different label, and the trailing space ends it, so a line left by an
        // earlier case cannot satisfy this check.
        EXPECT_TRUE(log_.Contains(std::string("copy global cpu usage to cpuLabel = ") + c.label + " "));
    }
}

// Unlike the server list, these texts are optional: a failed conversion leaves only its own field
// NULL and the record is still returned. The host GUID shows that a neighbouring field is not
// affected.
TEST_F(GlobalConvertTest, TextsWithoutUtf8FormStayNull) {
    std::unique_ptr<CAmGlobalConfig> config = ParseFile<CAmGlobalConfig>(kSampleGlobalDocument);
    config->hostName = Unencodable();
    config->databaseKey = Unencodable();
    config->scanOptionSetting.skipFileSystemTypeListForRTScan = Unencodable();
    GlobalRecord g(convert_global_config(*config, 1, nullptr));
    ASSERT_TRUE(g);
    EXPECT_EQ(nullptr, g->host_name);
    EXPECT_EQ(nullptr, g->database_key);
    EXPECT_EQ(nullptr, g->rts_skip_fs_types);
    EXPECT_EQ("H-1", Text(g->host_guid));
}

// An argument other than 0 wins over the configured value, even when that is 0; an argument of 0
// means it was not given. The argument is unsigned but the time-out is signed, so UINT32_MAX is
// limited to INT32_MAX and does not wrap to -1.
TEST_F(GlobalConvertTest, CommandThreadTimeoutPrefersTheModuleArgument) {
    struct Case {
        uint32_t argument;
        int configured;
        int32_t expected;
    } cases[] = {{0, 45, 45}, {0, 0, 0}, {30, 45, 30}, {30, 0, 30}, {UINT32_MAX, 45, INT32_MAX}};
    for (const Case &c : cases) {
        custom_ipc_conn_timeout = c.argument;
        // Differs from every expected value, so each case proves that the conversion really stored
        // one, also when the result is 0.
        xeld_ipc_conn_timeout = 600;
        std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>("<AmGlobalConfig/>");
        config->timeoutKvamCommandChannel = c.configured;
        GlobalRecord g(convert_global_config(*config, 1, nullptr));
        ASSERT_TRUE(g);
        EXPECT_EQ(c.expected, xeld_ipc_conn_timeout.load()) << c.argument << " " << c.configured;
    }
    // This global would override the document's time-out in any later test of the same process,
    // such as the sample document's -1.
    custom_ipc_conn_timeout = 0;
}

// INT32_MIN is the critical value: its magnitude does not fit in an int32_t, so negating it before
// writing the digits would overflow.
TEST_F(GlobalConvertTest, DecimalText) {
    struct Case {
        int32_t value;
        const char *text;
    } cases[] = {{0, "0"}, {7, "7"}, {-42, "-42"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const Case &c : cases) {
        const std::string text = decimal_text(c.value);
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(strlen(c.text), text.size());
    }
}

}  // namespace
