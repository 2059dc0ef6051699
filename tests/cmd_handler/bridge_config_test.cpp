// The configuration push through the real request dispatcher: codes 1, 2, 9 and 11, the stored
// files with their secrets enciphered by the agent core stand-in, their replay, and the pattern
// links. Recorders behind the stand-in dispatcher see the records the modules get (scan control's
// place is registered for the dispatcher's configuration events). Each test has its own install
// root: a working directory beside "../guests" and "../patterns", the key file and the agent
// version file under it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <kva_core/crypt.h>
#include <wx/mstream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"
#include "cmd_handler_hooks.h"
#include "exception_module_fixture.h"
#include "xeld_config.h"
#include "xeld_prefix.h"
#include "xeld_scan.h"
#include "xeld_test_util.h"

// The install root is read once per process.
XELD_TEST_ONE_CASE_PER_PROCESS();

using xeld_test::FileExists;
using xeld_test::ReadFile;
using xeld_test::WriteFile;

namespace {

const uint32_t kScanCtrl = XELD_MODULE_ID_SCANCTRL;
const char kConfigRows[] = "11900d:11900e:11900f:11900a";
const char kSecrets[][16] = {"proxy-secret", "qhd-secret", "qd-secret", "qs-secret", "harden-secret", "pelk-secret"};

std::string Or(const char *text) { return text ? text : "(null)"; }

// A global configuration document; each part can be replaced by a test.
struct GlobalDoc {
    std::string root = "agentVersion=\"20.0.1.1234\" threadPoolMode=\"0\" hostName=\"h1\" databaseKey=\"\" "
                       "qelHardcodeDeviceKey=\"qhd-secret\" qelDeviceKey=\"qd-secret\" qelServerKey=\"qs-secret\" "
                       "agentHardenPassword=\"harden-secret\" timeoutEpsecScanRequest=\"45\"";
    std::string pelk = "veltEnabled=\"true\" veltServers=\"https://a.example\" veltProxyIDForGlobal=\"1\" "
                       "proxyPasswd=\"pelk-secret\"";
    std::string proxies = "<ProxyConfiguration id=\"1\" address=\"10.0.0.1\" port=\"3128\" type=\"0\" user=\"alice\" "
                          "password=\"proxy-secret\"/>"
                          "<ProxyConfiguration id=\"2\" address=\"p2\" port=\"8080\" type=\"1\" user=\"bob\" "
                          "password=\"\"/>";
    std::string scan_option;
    std::string cache = "maxConcurrentScans=\"4\"";
    std::string suspicious;

    std::string Xml() const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AmGlobalConfig " + root + ">\n<PelkSetting " + pelk +
               "/>\n<ScanOptionSetting " + scan_option + "/>\n<ProxyConfigurations>" + proxies +
               "</ProxyConfigurations>\n<ScanCacheSettings " + cache + "/>\n<SuspiciousObjects>" + suspicious +
               "</SuspiciousObjects>\n<Features><Feature name=\"AM\" state=\"1\"/></Features>\n</AmGlobalConfig>\n";
    }
};

const char kVmDoc[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AmSecurityConfig tenantId=\"42\">\n"
    "  <FileHashSetting maxFileHashFileSizeMB=\"100\" fileHashCalculationEnabled=\"true\" "
    "fileHashTypeSHA256Enabled=\"true\"/>\n"
    "  <OrveRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"R1;R2\"/>\n</AmSecurityConfig>\n";

const char kSuspicious[] = "<SuspiciousObject id=\"11\" name=\"so\" ruleName=\"r1\" filterCRC=\"0x1\" "
                           "sha1=\"da39a3ee5e6b4b0d3255bfef95601890afd80709\" detectedAction=\"2\" sourceType=\"0\" "
                           "expireTime=\"-1\"/>";

// What a recorder saw of one event, read inside its delivery.
struct Seen {
    uint32_t module;
    uint32_t event;
    uint32_t src;
    std::string what;
};

// The fields of each payload that the tests look at, as one text.
std::string Describe(const xeld_event *e) {
    char line[512];
    switch (e->event_id) {
    case XELD_EVENT_DISPATCHER_GLOBAL_CONFIG: {
        const xeld_global_config *g = (const xeld_global_config *)e->payload;
        return "from=" + std::to_string(g->conf_from_agent) + " host=" + Or(g->host_name) +
               " db=" + Or(g->database_key) + " qhd=" + Or(g->qel_hardcode_device_key) +
               " qd=" + Or(g->qel_device_key) + " qs=" + Or(g->qel_server_key) +
               " harden=" + Or(g->agent_harden_password) + " proxy=" + Or(g->proxy_auth_pass);
    }
    case XELD_EVENT_DISPATCHER_VM_CONFIG: {
        const xeld_vm_config *v = (const xeld_vm_config *)e->payload;
        return std::string(v->uuid) + " from=" + std::to_string(v->conf_from_agent);
    }
    case XELD_EVENT_SAP_VM_CONFIG: {
        const xeld_sap_vm_config *s = (const xeld_sap_vm_config *)e->payload;
        snprintf(line, sizeof line, "flags=%#x max=%u rule=%u text=%s size=%ju", s->file_hash_flags,
                 s->max_file_hash_file_size_mb, s->rule_exclusion_enabled, s->rule_exclusion,
                 (uintmax_t)e->payload_size);
        return line;
    }
    case XELD_EVENT_AMSCAN_NUM_WORKERS:
        return "workers=" + std::to_string(*(const uint32_t *)e->payload);
    case XELD_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM:
        return e->payload ? "skip=" + std::string((const char *)e->payload) : "none";
    case XELD_EVENT_DISPATCHER_DELETE_VM:
        return std::string((const char *)e->payload, e->payload_size);
    default:
        return e->payload ? "payload" : "";
    }
}

}  // namespace

class ConfigPushTest : public BridgeTest {
protected:
    void SetUp() override {
        setenv("XELD_ROOT", root_.path().c_str(), 1);
        work_ = XELDPrefix::GetInstance()->GetWorkDir();
        ASSERT_EQ(0, g_mkdir_with_parents(work_.c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents((work_ + "../guests").c_str(), 0755));
        version_file_ = XELDPrefix::GetInstance()->GetAgentVersionFilePath();
        ASSERT_EQ(0u, version_file_.find(root_.path()));
        ASSERT_EQ(0, g_mkdir_with_parents(version_file_.substr(0, version_file_.rfind('/')).c_str(), 0755));
        key_file_ = root_ / "kva_core.key";
        KvaCore::Crypt_SetKeyFilePath(key_file_.c_str());
        BridgeTest::SetUp();
        ASSERT_EQ(0, chdir(work_.c_str()));
        recorder_set_hook([this](uint32_t module, xeld_event *e, void **result, uint64_t *size) {
            return Receive(module, e, result, size);
        });
    }
    void TearDown() override {
        while (xeld_event *e = PopCoreEvent(0)) xeld_event_release(e);
        BridgeTest::TearDown();
        KvaCore::Crypt_SetKeyFilePath(nullptr);
    }

    // The dispatcher, scan control's place registered for the configuration events, the outside
    // modules the push reaches by id, the bridge.
    void StartBridge() {
        AddRecorderAt(kScanCtrl, kConfigRows);
        for (uint32_t id : {XELD_MODULE_ID_ODS, XELD_MODULE_ID_RTSCAN, XELD_MODULE_ID_SAPSCAN}) AddRecorderAt(id);
        LoadBridge();
    }

    int Receive(uint32_t module, xeld_event *e, void **result, uint64_t *result_size) {
        int32_t status = 0;
        bool answer = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({module, e->event_id, e->src, Describe(e)});
            auto it = status_.find(e->event_id);
            if (it != status_.end()) answer = true, status = it->second;
        }
        if (answer) {
            int32_t *block = (int32_t *)malloc(sizeof *block);
            *block = status;
            *result = block;
            *result_size = sizeof *block;
        }
        return 0;
    }

    // The receiver of that event answers status from now on.
    void AnswerStatus(uint32_t event_id, int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_[event_id] = status;
    }
    std::vector<Seen> TakeSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> seen;
        seen.swap(seen_);
        return seen;
    }
    // What the events of that id carried, in order.
    std::vector<std::string> SeenOf(const std::vector<Seen> &seen, uint32_t event_id) {
        std::vector<std::string> what;
        for (const Seen &s : seen)
            if (s.event == event_id) what.push_back(s.what);
        return what;
    }
    static std::vector<uint32_t> Ids(const std::vector<Seen> &seen) {
        std::vector<uint32_t> ids;
        for (const Seen &s : seen) ids.push_back(s.event);
        return ids;
    }

    static int32_t PushGlobal(const GlobalDoc &doc, std::string *reply = nullptr) {
        return Direct(1, "", doc.Xml(), reply);
    }

    // The replay as the daemon asks for it once every module has started.
    static void Replay() { EXPECT_EQ(0, Deliver(XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG)); }

    std::string Guest(const std::string &name) const { return work_ + "../guests/" + name; }
    static mode_t ModeOf(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The attribute of the stored global file's element (root when element is empty).
    static std::string Stored(const char *element, const char *attribute, int nth = 0) {
        tinyxml2::XMLDocument doc;
        if (doc.LoadFile("amgblcfg.xml") != tinyxml2::XML_SUCCESS) return "(unreadable)";
        const tinyxml2::XMLElement *e = doc.RootElement();
        if (element[0]) {
            e = nullptr;
            std::function<const tinyxml2::XMLElement *(const tinyxml2::XMLElement *)> find =
                [&](const tinyxml2::XMLElement *at) -> const tinyxml2::XMLElement * {
                for (const tinyxml2::XMLElement *c = at->FirstChildElement(); c; c = c->NextSiblingElement()) {
                    if (strcmp(c->Name(), element) == 0 && nth-- == 0) return c;
                    if (const tinyxml2::XMLElement *found = find(c)) return found;
                }
                return nullptr;
            };
            e = find(doc.RootElement());
        }
        if (!e) return "(no element)";
        const char *value = e->Attribute(attribute);
        return value ? value : "(absent)";
    }

    xeld_test::TempDir root_;
    std::string work_, version_file_, key_file_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::map<uint32_t, int32_t> status_;
};

// The stored file holds every secret of the table in its "$crypto$" form (an empty proxy password
// stays empty, an empty databaseKey does not), the cloud-scan proxy password too; the modules get
// the plain values from the push and, after a restart, from the replay; no line shows a secret.
TEST_F(ConfigPushTest, SecretsAreStoredEncipheredAndReachTheModulesPlain) {
    StartBridge();
    WriteFile("amgblcfg.xml.tmp", "stale");   // a failed write's leftover, open to others
    ASSERT_EQ(0, chmod("amgblcfg.xml.tmp", 0644));
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));
    EXPECT_EQ(0600u, ModeOf("amgblcfg.xml"));

    const std::string file = ReadFile("amgblcfg.xml");
    for (const char *secret : kSecrets) EXPECT_EQ(std::string::npos, file.find(secret)) << secret;
    const struct {
        const char *element, *attribute;
        int nth;
    } enciphered[] = {
        {"ProxyConfiguration", "password", 0}, {"", "databaseKey", 0},  {"", "qelHardcodeDeviceKey", 0},
        {"", "qelDeviceKey", 0},               {"", "qelServerKey", 0}, {"", "agentHardenPassword", 0},
        {"PelkSetting", "proxyPasswd", 0},
    };
    for (const auto &row : enciphered) {
        const std::string value = Stored(row.element, row.attribute, row.nth);
        EXPECT_EQ(0u, value.find("$crypto$")) << row.attribute << "=" << value;
        EXPECT_GE(value.size(), 8u + 2 * 28) << row.attribute;   // IV and tag at least
        EXPECT_EQ(std::string::npos, value.find_first_not_of("$crypto0123456789abcdef")) << value;
    }
    EXPECT_EQ("", Stored("ProxyConfiguration", "password", 1));
    EXPECT_EQ("0", Stored("", "threadPoolMode"));

    const std::string plain = "host=h1 db= qhd=qhd-secret qd=qd-secret qs=qs-secret harden=harden-secret "
                              "proxy=proxy-secret";
    EXPECT_EQ(std::vector<std::string>({"from=1 " + plain}), SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_GLOBAL_CONFIG));
    Replay();
    EXPECT_EQ(std::vector<std::string>({"from=0 " + plain}), SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_GLOBAL_CONFIG));
    EXPECT_EQ(45, BridgeSymbol<std::atomic<int32_t>>("timeoutEpsecScanRequest")->load());

    for (const std::string &line : log_.lines())
        for (const char *secret : kSecrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

// A key file open to others is refused: nothing can be enciphered, so the previous file stays,
// and the push is still applied.
TEST_F(ConfigPushTest, ARefusedKeyKeepsThePreviousFileAndStillApplies) {
    StartBridge();
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    const std::string before = ReadFile("amgblcfg.xml");
    ASSERT_EQ(0, chmod(key_file_.c_str(), 0644));
    GlobalDoc second;
    second.root.replace(second.root.find("h1"), 2, "h2");
    TakeSeen();
    EXPECT_EQ(0, PushGlobal(second));
    EXPECT_EQ(before, ReadFile("amgblcfg.xml"));
    EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));
    for (const char *label : {"psw", "dbKey", "qelHardcodeDeviceKey", "qelDeviceKey", "qelServerKey",
                              "agentHardenPassword", "proxyPasswd"})
        EXPECT_EQ(1u, LogCount(LOG_ERR, std::string("[AMCMDIPC] encrypting ") + label + " failed")) << label;
    EXPECT_TRUE(Logged(LOG_ERR, "[AMCMDIPC] amgblcfg.xml not replaced: a secret could not be enciphered"));
    const std::vector<std::string> pushed = SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(0u, pushed[0].find("from=1 host=h2 ")) << pushed[0];
}

// The replay's folder walk and its secrets: hidden entries and plain files are passed over
// silently, a folder without its file is named, a long name gives a 47-character VM id; a value
// without the prefix is used as it is, one that cannot be deciphered is pushed as stored.
TEST_F(ConfigPushTest, ReplayWalksTheGuestFoldersAndDeciphersWhatItCan) {
    StartBridge();
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile("amgblcfg.xml"));
    doc.RootElement()->SetAttribute("agentHardenPassword", "typed-by-hand");
    doc.RootElement()->SetAttribute("qelDeviceKey", "$crypto$zz");
    doc.RootElement()->SetAttribute("qelServerKey", "$crypto$00ff");
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.SaveFile("amgblcfg.xml"));

    const std::string long_name(60, 'L');
    for (const std::string &name : {std::string("vm-a"), std::string("vm-b"), long_name, std::string(".hidden")}) {
        ASSERT_EQ(0, mkdir(Guest(name).c_str(), 0755));
        WriteFile(Guest(name) + "/amvmcfg.xml", kVmDoc);
    }
    ASSERT_EQ(0, mkdir(Guest("empty").c_str(), 0755));
    WriteFile(Guest("plain-file"), kVmDoc);
    TakeSeen();
    Replay();

    const std::vector<Seen> seen = TakeSeen();
    EXPECT_EQ(std::vector<std::string>({"from=0 host=h1 db= qhd=qhd-secret qd=$crypto$zz qs=$crypto$00ff "
                                        "harden=typed-by-hand proxy=proxy-secret"}),
              SeenOf(seen, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG));
    std::vector<std::string> vms = SeenOf(seen, XELD_EVENT_DISPATCHER_VM_CONFIG);
    std::sort(vms.begin(), vms.end());
    EXPECT_EQ(std::vector<std::string>({long_name.substr(0, 47) + " from=0", "vm-a from=0", "vm-b from=0"}), vms);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[AMCMDIPC] could not decrypt qelDeviceKey"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[AMCMDIPC] could not decrypt qelServerKey"));
    EXPECT_EQ(0u, log_.Count("could not decrypt agentHardenPassword"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[AMCMDIPC] could not load vm config from ../guests/empty/amvmcfg.xml"));
    EXPECT_EQ(1u, log_.Count("could not load vm config"));

    // Without a stored global file only the VMs come back.
    ASSERT_EQ(0, unlink("amgblcfg.xml"));
    Replay();
    const std::vector<Seen> again = TakeSeen();
    EXPECT_TRUE(SeenOf(again, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG).empty());
    EXPECT_EQ(3u, SeenOf(again, XELD_EVENT_DISPATCHER_VM_CONFIG).size());
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[AMCMDIPC] could not load global config"));
}

// Code 2: the body byte for byte in the VM's folder, then applied; ids that name no guest folder
// of their own are refused before anything is written.
TEST_F(ConfigPushTest, VmPushStoresTheBodyInItsGuestFolder) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    const struct {
        const char *vm;
        int32_t rc;
        bool stored;   // in ../guests/<vm>/amvmcfg.xml
        bool applied;
        const char *line;
    } rows[] = {
        {"vm-1", 0, true, true, nullptr},
        {"vm-missing", 0, false, true, "[AMCMDIPC] write am vm cfg (../guests/vm-missing/amvmcfg.xml.tmp) failed"},
        {"a/b", -1, false, false, "names no guest folder"},
        {"..", -1, false, false, "names no guest folder"},
        {".", -1, false, false, "names no guest folder"},
        {"", -1, false, false, "names no guest folder"},
    };
    const std::string body = std::string(kVmDoc) + "<!-- kept as sent -->\n";
    for (const auto &row : rows) {
        const size_t lines = row.line ? log_.Count(row.line) : 0;
        EXPECT_EQ(row.rc, Direct(2, row.vm, body)) << row.vm;
        const std::string file = Guest(row.vm) + "/amvmcfg.xml";
        if (row.stored) {
            EXPECT_EQ(body, ReadFile(file)) << row.vm;
        } else if (row.vm[0] && strcmp(row.vm, ".") != 0) {
            EXPECT_FALSE(FileExists(file)) << row.vm;
        }
        const std::vector<Seen> seen = TakeSeen();
        if (row.applied) {
            EXPECT_EQ(std::vector<std::string>({std::string(row.vm) + " from=1"}),
                      SeenOf(seen, XELD_EVENT_DISPATCHER_VM_CONFIG));
            // The SAP settings go first, their text borrowed from the configuration.
            EXPECT_EQ(std::vector<uint32_t>({XELD_EVENT_SAP_VM_CONFIG, XELD_EVENT_DISPATCHER_VM_CONFIG}), Ids(seen));
            EXPECT_EQ(std::vector<std::string>({"flags=0x90 max=100 rule=1 text=R1;R2 size=24"}),
                      SeenOf(seen, XELD_EVENT_SAP_VM_CONFIG));
        } else {
            EXPECT_TRUE(seen.empty()) << row.vm;
        }
        if (row.line) {
            EXPECT_EQ(lines + 1, log_.Count(row.line)) << row.vm;
        }
    }
    EXPECT_FALSE(FileExists(Guest("amvmcfg.xml")));
    EXPECT_TRUE(Logged(LOG_INFO, "cmd_handler - am_set_vm_config('vm-1')"));
}

// A store replaces its file by a rename: a reader that opened the previous file keeps it whole,
// and the path names a new file holding the push (written in place, the open file would change).
TEST_F(ConfigPushTest, AStoreReplacesTheFileItDoesNotRewriteIt) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    GlobalDoc second;
    second.root.replace(second.root.find("h1"), 2, "h2");
    const std::string vm_second = std::string(kVmDoc) + "<!-- second -->\n";
    const struct {
        const char *name;
        std::function<int32_t(bool)> push;   // the first or the second
        std::string file;
    } rows[] = {
        {"global", [&](bool first) { return PushGlobal(first ? GlobalDoc() : second); }, "amgblcfg.xml"},
        {"vm", [&](bool first) { return Direct(2, "vm-1", first ? kVmDoc : vm_second); }, Guest("vm-1") + "/amvmcfg.xml"},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(0, row.push(true)) << row.name;
        const std::string before = ReadFile(row.file);
        const int old = open(row.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old, 0) << row.name;
        struct stat old_st, new_st;
        ASSERT_EQ(0, fstat(old, &old_st));
        ASSERT_EQ(0, row.push(false)) << row.name;
        std::string kept(before.size() + 1, '\0');
        kept.resize((size_t)std::max<ssize_t>(0, pread(old, &kept[0], kept.size(), 0)));
        close(old);
        EXPECT_EQ(before, kept) << row.name;
        ASSERT_EQ(0, stat(row.file.c_str(), &new_st));
        EXPECT_NE(old_st.st_ino, new_st.st_ino) << row.name;
        EXPECT_NE(before, ReadFile(row.file)) << row.name;
        EXPECT_FALSE(FileExists(row.file + ".tmp")) << row.name;
    }
    EXPECT_EQ("h2", Stored("", "hostName"));
    EXPECT_EQ(vm_second, ReadFile(Guest("vm-1") + "/amvmcfg.xml"));
}

// The steps of the bridge's store as it takes them: the file synced (by its path) or renamed.
std::mutex store_steps_mutex;
std::vector<std::string> store_steps;

int RecordSync(int fd) {
    char path[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    {
        std::lock_guard<std::mutex> lock(store_steps_mutex);
        store_steps.push_back("sync " + std::string(path, n > 0 ? (size_t)n : 0));
    }
    return fsync(fd);
}

int RecordRename(const char *from, const char *to) {
    {
        std::lock_guard<std::mutex> lock(store_steps_mutex);
        store_steps.push_back(std::string("rename ") + from + " " + to);
    }
    return rename(from, to);
}

// A stored file is durable in order: its ".tmp" synced, then renamed into place, then the folder
// that holds it synced, for the global and the VM file alike; nothing else is synced meanwhile.
TEST_F(ConfigPushTest, AStoreSyncsItsFileBeforeTheRenameAndTheFolderAfterIt) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    cmd_store_steps *steps = BridgeSymbol<cmd_store_steps>("cmd_handler_store_steps");
    ASSERT_NE(nullptr, steps);
    const cmd_store_steps saved = *steps;
    *steps = {RecordSync, RecordRename};
    char *work = realpath(work_.c_str(), nullptr), *guest = realpath(Guest("vm-1").c_str(), nullptr);
    ASSERT_TRUE(work && guest);
    const struct {
        const char *name;
        std::function<int32_t()> push;
        std::vector<std::string> steps;
    } rows[] = {
        {"global", [&] { return PushGlobal(GlobalDoc()); },
         {"sync " + std::string(work) + "/amgblcfg.xml.tmp", "rename amgblcfg.xml.tmp amgblcfg.xml",
          "sync " + std::string(work)}},
        {"vm", [&] { return Direct(2, "vm-1", kVmDoc); },
         {"sync " + std::string(guest) + "/amvmcfg.xml.tmp",
          "rename ../guests/vm-1/amvmcfg.xml.tmp ../guests/vm-1/amvmcfg.xml", "sync " + std::string(guest)}},
    };
    free(work);
    free(guest);
    for (const auto &row : rows) {
        {
            std::lock_guard<std::mutex> lock(store_steps_mutex);
            store_steps.clear();
        }
        EXPECT_EQ(0, row.push()) << row.name;
        std::lock_guard<std::mutex> lock(store_steps_mutex);
        EXPECT_EQ(row.steps, store_steps) << row.name;
    }
    *steps = saved;
}

// A store's first sync held until the test lets it go: the push stays inside its parse turn.
std::atomic<bool> sync_held{false}, sync_released{false};

int HeldSync(int fd) {
    if (!sync_held.exchange(true))
        while (!sync_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fsync(fd);
}

// A replay is a parse like a push's and takes the one parse turn: asked for while a push is being
// stored, it waits for that push's end, so that the two never hold their documents at once.
TEST_F(ConfigPushTest, AReplayWaitsForTheParseTurnOfAPushBeingStored) {
    StartBridge();
    cmd_store_steps *steps = BridgeSymbol<cmd_store_steps>("cmd_handler_store_steps");
    ASSERT_NE(nullptr, steps);
    const cmd_store_steps saved = *steps;
    sync_held = false;
    sync_released = false;
    *steps = {HeldSync, rename};
    std::atomic<int32_t> pushed{-100};
    std::thread push([&] { pushed = PushGlobal(GlobalDoc()); });
    ASSERT_TRUE(WaitFor([] { return sync_held.load(); }));
    std::atomic<bool> replayed{false};
    std::thread reload([&] {
        Deliver(XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG);
        replayed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(replayed.load());
    sync_released = true;
    push.join();
    reload.join();
    EXPECT_EQ(0, pushed.load());
    EXPECT_TRUE(replayed.load());
    *steps = saved;
}

// A store whose write fails part way (the file size limit, its signal ignored, stops it) leaves the
// previous file whole and logs the write failure; the push is still applied and answered by the
// apply. The stored file is read back after the good push.
TEST_F(ConfigPushTest, AStoreCutShortKeepsThePreviousFileWhole) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    EXPECT_EQ("h1", Stored("", "hostName"));
    EXPECT_EQ(0u, Stored("", "qelDeviceKey").find("$crypto$"));
    ASSERT_EQ(0, Direct(2, "vm-1", kVmDoc));
    EXPECT_EQ(kVmDoc, ReadFile(Guest("vm-1") + "/amvmcfg.xml"));
    TakeSeen();

    GlobalDoc second;
    second.root.replace(second.root.find("h1"), 2, "h2");
    const std::string vm_second = std::string(kVmDoc) + "<!--" + std::string(8192, ' ') + "-->\n";
    const struct {
        const char *name;
        std::function<int32_t()> push;
        std::string file;
        uint32_t applied;   // the event that carries the record to the modules
        const char *line;
    } rows[] = {
        {"global", [&] { return PushGlobal(second); }, "amgblcfg.xml", XELD_EVENT_DISPATCHER_GLOBAL_CONFIG,
         "[AMCMDIPC] write am global cfg (amgblcfg.xml.tmp) failed"},
        {"vm", [&] { return Direct(2, "vm-1", vm_second); }, Guest("vm-1") + "/amvmcfg.xml",
         XELD_EVENT_DISPATCHER_VM_CONFIG, "[AMCMDIPC] write am vm cfg (../guests/vm-1/amvmcfg.xml.tmp) failed"},
    };
    for (const auto &row : rows) {
        const std::string before = ReadFile(row.file);
        struct rlimit saved, cut;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
        cut = saved;
        cut.rlim_cur = 1024;   // the new file is larger than this
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &cut));
        const int32_t rc = row.push();
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
        signal(SIGXFSZ, previous);
        EXPECT_EQ(0, rc) << row.name;
        EXPECT_EQ(before, ReadFile(row.file)) << row.name;
        EXPECT_TRUE(Logged(LOG_ERR, row.line)) << row.name;
        EXPECT_EQ(1u, SeenOf(TakeSeen(), row.applied).size()) << row.name;
    }
}

// A global push whose stored form (a secret enciphered is "$crypto$" and twice its bytes in hex)
// would be over the 32 MiB of a push is refused: -1, one line, the previous file kept, nothing
// applied.
TEST_F(ConfigPushTest, AGlobalPushOverTheCapOnceStoredIsRefused) {
    StartBridge();
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    const std::string before = ReadFile("amgblcfg.xml");
    TakeSeen();
    GlobalDoc large;
    large.root.replace(large.root.find("databaseKey=\"\""), 14, "databaseKey=\"" + std::string(17u << 20, 'k') + "\"");
    EXPECT_EQ(-1, PushGlobal(large));
    EXPECT_EQ(before, ReadFile("amgblcfg.xml"));
    EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));
    EXPECT_TRUE(SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_GLOBAL_CONFIG).empty());
    EXPECT_EQ(1u, log_.Count("[AMCMDIPC] global configuration refused: stored, it would be over the limit of "
                             "33554432 bytes"));
    EXPECT_EQ(0u, log_.Count("write am global cfg"));
    // Below the cap the same secret is stored.
    large.root.replace(large.root.find("databaseKey=\""), 14 + (17u << 20), "databaseKey=\"" + std::string(1u << 20, 'k') + "\"");
    EXPECT_EQ(0, PushGlobal(large));
    EXPECT_GT(ReadFile("amgblcfg.xml").size(), 2u << 20);
}

// The replay opens a stored file without waiting and reads only a regular file of at most 32 MiB:
// a FIFO (which would hang the start), a folder, a larger file or one the reader refuses is named
// in a line and not loaded; the other stored files still are.
TEST_F(ConfigPushTest, ReplayReadsOnlyRegularStoredFilesWithinTheCap) {
    StartBridge();
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    const std::string stored = ReadFile("amgblcfg.xml");
    ASSERT_EQ(0, mkdir(Guest("vm-a").c_str(), 0755));
    WriteFile(Guest("vm-a") + "/amvmcfg.xml", kVmDoc);
    const struct {
        const char *name;
        std::function<int(const char *)> make;
        const char *line;
    } rows[] = {
        {"fifo", [](const char *path) { return mkfifo(path, 0600); }, "is not a regular file: not loaded"},
        {"folder", [](const char *path) { return mkdir(path, 0700); }, "is not a regular file: not loaded"},
        {"over 32 MiB",
         [](const char *path) {
             const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             const int rc = fd < 0 || ftruncate(fd, (32 << 20) + 1) != 0 ? -1 : 0;
             if (fd >= 0) close(fd);
             return rc;
         },
         "holds 33554433 bytes, over the limit of 33554432: not loaded"},
        // The reader's reason, though wx logging is off during a replay.
        {"malformed",
         [](const char *path) {
             WriteFile(path, "<AmGlobalConfig>");
             return 0;
         },
         "is unreadable (2): malformed document: no element found at line 1, column 17"},
    };
    xeld_test::Watchdog watchdog(120, "the replay of stored files that are no regular files");
    ASSERT_EQ(0, unlink("amgblcfg.xml"));
    for (const auto &row : rows) {
        ASSERT_EQ(0, row.make("amgblcfg.xml")) << row.name;
        const std::string vm_file = Guest("vm-b") + "/amvmcfg.xml";
        ASSERT_EQ(0, mkdir(Guest("vm-b").c_str(), 0755));
        ASSERT_EQ(0, row.make(vm_file.c_str())) << row.name;
        const std::string global_line = std::string("[AMCMDIPC] amgblcfg.xml ") + row.line;
        const std::string vm_line = "[AMCMDIPC] ../guests/vm-b/amvmcfg.xml " + std::string(row.line);
        const size_t global_lines = LogCount(LOG_ERR, global_line), vm_lines = LogCount(LOG_ERR, vm_line);
        TakeSeen();
        Replay();
        const std::vector<Seen> seen = TakeSeen();
        EXPECT_TRUE(SeenOf(seen, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG).empty()) << row.name;
        EXPECT_EQ(std::vector<std::string>({"vm-a from=0"}), SeenOf(seen, XELD_EVENT_DISPATCHER_VM_CONFIG)) << row.name;
        EXPECT_EQ(global_lines + 1, LogCount(LOG_ERR, global_line)) << row.name;
        EXPECT_EQ(vm_lines + 1, LogCount(LOG_ERR, vm_line)) << row.name;
        EXPECT_TRUE(Logged(LOG_ERR, "[AMCMDIPC] could not load global config")) << row.name;
        EXPECT_TRUE(Logged(LOG_ERR, "[AMCMDIPC] could not load vm config from ../guests/vm-b/amvmcfg.xml")) << row.name;
        for (const char *path : {"amgblcfg.xml", vm_file.c_str()})
            if (remove(path) != 0) ADD_FAILURE() << path << ": " << strerror(errno);
        ASSERT_EQ(0, rmdir(Guest("vm-b").c_str()));
    }
    WriteFile("amgblcfg.xml", stored);
    TakeSeen();
    Replay();
    EXPECT_EQ(1u, SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_GLOBAL_CONFIG).size());
}

// A failing SAP module does not stop the VM push; a refused VM configuration does.
TEST_F(ConfigPushTest, OnlyTheVmConfigurationsOwnStatusDecidesThePush) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    AnswerStatus(XELD_EVENT_SAP_VM_CONFIG, -1);
    EXPECT_EQ(0, Direct(2, "vm-1", kVmDoc));
    EXPECT_EQ(1u, SeenOf(TakeSeen(), XELD_EVENT_DISPATCHER_VM_CONFIG).size());
    EXPECT_TRUE(Logged(LOG_CRIT, "cmd_handler - notify_sap_config() failed: -1"));
    AnswerStatus(XELD_EVENT_DISPATCHER_VM_CONFIG, 5);
    EXPECT_EQ(-1, Direct(2, "vm-1", kVmDoc));
    EXPECT_EQ(1u, log_.Count("cmd_handler - am_set_vm_config('vm-1')"));
}

// The object model ignores what it does not know; only a document it cannot read at all, or one
// of another root, is refused, and then nothing is stored or applied.
TEST_F(ConfigPushTest, UnreadableBodiesAreRefusedWhileUnknownAttributesAreNot) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    GlobalDoc newer;
    newer.root += " attributeOfANewerAgent=\"1\"";
    const struct {
        int32_t code;
        std::string body;
        int32_t rc;
    } rows[] = {
        {1, "<AmGlobalConfig agentVersion=\"1\"", -1},
        {1, kVmDoc, -1},
        {1, "", -1},
        {2, "<AmSecurityConfig><Schedules>", -1},
        {2, GlobalDoc().Xml(), -1},
        {1, newer.Xml(), 0},
        {2, "<AmSecurityConfig futureSetting=\"x\"><FutureElement/></AmSecurityConfig>", 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.rc, Direct(row.code, "vm-1", row.body)) << row.body;
        const std::vector<Seen> seen = TakeSeen();
        const uint32_t record = row.code == 1 ? XELD_EVENT_DISPATCHER_GLOBAL_CONFIG : XELD_EVENT_DISPATCHER_VM_CONFIG;
        const bool applied = row.rc == 0;
        EXPECT_EQ(applied ? 1u : 0u, SeenOf(seen, record).size()) << row.body;
        EXPECT_EQ(applied, FileExists(row.code == 1 ? work_ + "amgblcfg.xml" : Guest("vm-1") + "/amvmcfg.xml"))
            << row.body;
    }
    EXPECT_EQ(5u, LogCount(LOG_ERR, "configuration of "));
}

// A new thread-pool mode only restarts the worker (which reads the stored file); the record is
// freed, not delivered.
TEST_F(ConfigPushTest, ANewThreadPoolModeOnlyAsksForARestart) {
    StartBridge();
    ASSERT_EQ(1, xeld_thread_pool_mode);
    GlobalDoc doc;
    doc.root.replace(doc.root.find("threadPoolMode=\"0\""), 18, "threadPoolMode=\"2\"");
    EXPECT_EQ(0, PushGlobal(doc));
    EXPECT_TRUE(TakeSeen().empty());
    xeld_event *e = PopCoreEvent(5000);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(XELD_EVENT_MAIN_THREAD_POOL_MODE_CHANGE, e->event_id);
    EXPECT_EQ(XELD_MODULE_ID_MAIN, e->dst);
    EXPECT_EQ(nullptr, e->payload);
    xeld_event_release(e);
    EXPECT_EQ(nullptr, PopCoreEvent(0));
    EXPECT_EQ("2", Stored("", "threadPoolMode"));
    EXPECT_TRUE(Logged(LOG_CRIT, "cmd_handler - Thread pool mode changed from 1 to 2"));
    EXPECT_TRUE(Logged(LOG_CRIT, "cmd_handler - send event for thread pool mode change successfully"));
}

// The agent is asked to update its components on the first push, when its version changes and
// when the cloud-scan switch changes; the version file holds the version and its NUL.
TEST_F(ConfigPushTest, ComponentUpdateIsAskedOnlyWhenSomethingChanged) {
    StartBridge();
    Serve();
    xeld_agent::Client client;
    Connect(client);
    GlobalDoc first, off = first, newer = first;
    off.pelk = "veltEnabled=\"false\"";
    newer.root.replace(newer.root.find("20.0.1.1234"), 11, "20.0.2.1");
    const struct {
        const GlobalDoc *doc;
        const char *reply;
        const char *version;
    } rows[] = {
        {&first, "UpdateComponent", "20.0.1.1234"},
        {&first, "", "20.0.1.1234"},
        {&off, "UpdateComponent", "20.0.1.1234"},
        {&off, "", "20.0.1.1234"},
        {&newer, "UpdateComponent", "20.0.2.1"},
    };
    for (const auto &row : rows) {
        xeld_agent::Reply reply;
        ASSERT_TRUE(client.Request(1, reply, "", row.doc->Xml()));
        EXPECT_EQ(0, reply.hdr.result);
        EXPECT_EQ(row.reply, reply.body);
        EXPECT_EQ(std::string(row.version) + '\0', ReadFile(version_file_));
    }
    // The replay asks nothing of the agent but still takes the stored switch as the last one.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile("amgblcfg.xml"));
    doc.RootElement()->FirstChildElement("PelkSetting")->SetAttribute("veltEnabled", "false");
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.SaveFile("amgblcfg.xml"));
    Replay();
    xeld_agent::Reply reply;
    ASSERT_TRUE(client.Request(1, reply, "", newer.Xml()));
    EXPECT_EQ("UpdateComponent", reply.body);
}

// The bridge's own files are read and written only as regular files, without waiting: a FIFO at
// a custom list's name or at the agent version file hung every push (at the list's compare, even
// with no entries, and under the configuration mutex at the version's), and a link at the version
// file made its write land on the link's target. A list's name then gets the new list (or none);
// the version file is left as it is, with its line, and the agent is asked to update.
TEST_F(ConfigPushTest, TheBridgesOwnFilesAreReadAndWrittenOnlyAsRegularFiles) {
    StartBridge();
    const std::string target = root_ / "target";
    const struct {
        std::string name;
        bool fifo;  // else a link to target
        bool list;  // a custom list, else the agent version file
    } rows[] = {
        {XELD_VASKEN_LIST_VKF_FILE, true, true},  {XELD_VASKEN_LIST_VKF_FILE, false, true},
        {XELD_VASKEN_LIST_UDF_FILE, true, true},  {XELD_VASKEN_LIST_UDF_FILE, false, true},
        {version_file_, true, false},             {version_file_, false, false},
    };
    for (const auto &row : rows) {
        for (const char *suspicious : {"", kSuspicious}) {
            const std::string what = row.name + (row.fifo ? " as FIFO" : " as link") + (*suspicious ? ", one entry" : "");
            xeld_test::WriteFile(target, "the link's target");
            unlink(row.name.c_str());
            ASSERT_EQ(0, row.fifo ? mkfifo(row.name.c_str(), 0600) : symlink(target.c_str(), row.name.c_str())) << what;
            GlobalDoc doc;
            doc.suspicious = suspicious;
            doc.root.replace(doc.root.find("20.0.1.1234"), 11, *suspicious ? "20.0.3.1" : "20.0.3.2");
            std::string reply;
            ASSERT_EQ(0, PushGlobal(doc, &reply)) << what;
            EXPECT_EQ("the link's target", ReadFile(target)) << what;
            struct stat st;
            const bool there = lstat(row.name.c_str(), &st) == 0;
            if (row.list) {
                EXPECT_TRUE(!there || S_ISREG(st.st_mode)) << what;
            } else {
                EXPECT_EQ("UpdateComponent", reply) << what;
                ASSERT_TRUE(there) << what;
                EXPECT_TRUE(row.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << what;
                EXPECT_TRUE(Logged(LOG_ERR, "cmd_handler - agent version file " + version_file_ +
                                                " is not a regular file: not rewritten"))
                    << what;
            }
            unlink(row.name.c_str());
        }
    }
    // Regular files again: the version is written, the lists compared.
    GlobalDoc doc;
    doc.suspicious = kSuspicious;
    ASSERT_EQ(0, PushGlobal(doc));
    EXPECT_EQ(std::string("20.0.1.1234") + '\0', ReadFile(version_file_));
    struct stat st;
    EXPECT_EQ(0, stat(XELD_VASKEN_LIST_VKF_FILE, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The side notices of a global push: the worker count (none for 0), the on-demand skip list
// (its text; empty when empty or led by ':'; no payload when absent), and a changed custom
// detection list, whose pattern update comes inside the push before the record.
TEST_F(ConfigPushTest, SideNoticesOfAGlobalPush) {
    StartBridge();
    const struct {
        const char *cache, *scan_option, *suspicious;
        std::vector<std::string> workers;
        std::string skip;
        bool pattern_update;
    } rows[] = {
        {"maxConcurrentScans=\"0\"", "", "", {}, "none", false},
        {"maxConcurrentScans=\"4\"", "skipFileSystemTypeListForOnDemandScan=\"nfs:cifs\"", kSuspicious,
         {"workers=4"}, "skip=nfs:cifs", true},
        {"maxConcurrentScans=\"4\"", "skipFileSystemTypeListForOnDemandScan=\"\"", kSuspicious, {"workers=4"},
         "skip=", false},
        {"maxConcurrentScans=\"4\"", "skipFileSystemTypeListForOnDemandScan=\":nfs\"", "", {"workers=4"}, "skip=",
         true},
        {"maxConcurrentScans=\"4\"", "", "", {"workers=4"}, "none", false},
    };
    for (const auto &row : rows) {
        GlobalDoc doc;
        doc.cache = row.cache;
        doc.scan_option = row.scan_option;
        doc.suspicious = row.suspicious;
        ASSERT_EQ(0, PushGlobal(doc));
        const std::vector<Seen> seen = TakeSeen();
        EXPECT_EQ(row.workers, SeenOf(seen, XELD_EVENT_AMSCAN_NUM_WORKERS)) << row.cache << row.scan_option;
        EXPECT_EQ(std::vector<std::string>({row.skip}), SeenOf(seen, XELD_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM));
        std::vector<uint32_t> expected;
        if (row.pattern_update) expected.push_back(XELD_EVENT_DISPATCHER_PATTERN_UPDATE);
        if (!row.workers.empty()) expected.push_back(XELD_EVENT_AMSCAN_NUM_WORKERS);
        expected.push_back(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG);
        expected.push_back(XELD_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM);
        EXPECT_EQ(expected, Ids(seen)) << row.scan_option << row.suspicious;
    }
    EXPECT_EQ(1u, LogCount(LOG_INFO, "cmd_handler - notify_num_workers() num_worker is zero. SKIP!"));
    EXPECT_EQ(2u, LogCount(LOG_DEBUG, "No SkipODSFileSystemType attribute"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "SkipODSFileSystemType is 'nfs:cifs'"));
}

// Code 9: links to every pattern file, old pattern links gone, other entries kept; the first
// failing link stops the walk; then the scan control module is told, from the daemon core.
TEST_F(ConfigPushTest, PatternUpdateRelinksThePatternFiles) {
    StartBridge();
    const std::string patterns = work_ + "../patterns";
    EXPECT_EQ(0, Direct(9, "", ""));   // no pattern folder yet: nothing to link
    ASSERT_EQ(0, mkdir(patterns.c_str(), 0755));
    WriteFile(patterns + "/vsapi.ptn", "p1");
    WriteFile(patterns + "/ssapi.ptn", "p2");
    ASSERT_EQ(0, symlink("../patterns/gone.ptn", "gone.ptn"));
    ASSERT_EQ(0, symlink("/etc/hostname", "mine"));
    WriteFile("notes.txt", "kept");
    TakeSeen();
    EXPECT_EQ(0, Direct(9, "", ""));
    for (const char *name : {"vsapi.ptn", "ssapi.ptn"}) {
        char target[128] = {0};
        ASSERT_GT(readlink(name, target, sizeof target - 1), 0) << name;
        EXPECT_EQ(std::string("../patterns/") + name, target);
    }
    struct stat st;
    EXPECT_NE(0, lstat("gone.ptn", &st));
    EXPECT_EQ(0, lstat("mine", &st));
    EXPECT_EQ("kept", ReadFile("notes.txt"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "remove existing symbolic link=gone.ptn"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "oldpath=../patterns/vsapi.ptn, newpath=vsapi.ptn symlink() succeeded"));
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(XELD_EVENT_DISPATCHER_PATTERN_UPDATE, seen[0].event);
    EXPECT_EQ(XELD_MODULE_ID_MAIN, seen[0].src);

    // A regular file in a link's place: the walk stops there; the update still goes out.
    WriteFile(patterns + "/lpt.ptn", "p3");
    WriteFile("lpt.ptn", "in the way");
    EXPECT_EQ(0, Direct(9, "", ""));
    EXPECT_EQ("in the way", ReadFile("lpt.ptn"));
    EXPECT_TRUE(Logged(LOG_ERR, "File exists(17), oldpath=../patterns/lpt.ptn, newpath=lpt.ptn symlink() failed, rc=-1"));
    EXPECT_EQ(std::vector<uint32_t>({XELD_EVENT_DISPATCHER_PATTERN_UPDATE}), Ids(TakeSeen()));
    AnswerStatus(XELD_EVENT_DISPATCHER_PATTERN_UPDATE, 3);
    EXPECT_EQ(-1, Direct(9, "", ""));
}

// Code 11 forgets the VM's notifications and tells the modules, from the daemon core.
TEST_F(ConfigPushTest, DeleteVmForgetsItsNotificationsAndTellsTheModules) {
    StartBridge();
    ASSERT_EQ(0, Direct(19, "vm-1", "note"));
    ASSERT_EQ(0, Direct(19, "vm-2", "note"));
    EXPECT_EQ(0, Direct(11, "vm-1", ""));
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(XELD_EVENT_DISPATCHER_DELETE_VM, seen[0].event);
    EXPECT_EQ(XELD_MODULE_ID_MAIN, seen[0].src);
    EXPECT_EQ(std::string("vm-1\0", 5), seen[0].what);
    typedef int32_t Fetch(const char *, std::list<std::string> &);
    Fetch *fetch = BridgeSymbol<Fetch>("kvam_get_notifications");
    ASSERT_NE(nullptr, fetch);
    std::list<std::string> one, two;
    EXPECT_EQ(0, fetch("vm-1", one));
    EXPECT_EQ(0, fetch("vm-2", two));
    EXPECT_TRUE(one.empty());
    EXPECT_EQ(1u, two.size());
    AnswerStatus(XELD_EVENT_DISPATCHER_DELETE_VM, 2);
    EXPECT_EQ(-1, Direct(11, "vm-2", ""));
    EXPECT_TRUE(Logged(LOG_INFO, "cmd_handler - am_delete_vm(vm-1) done"));
}

// A module that announces its load gets the stored configuration again.
TEST_F(ConfigPushTest, ModuleLoadedBringsTheStoredConfigurationBack) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    ASSERT_EQ(0, Direct(2, "vm-1", kVmDoc));
    TakeSeen();
    xeld_event *loaded = ToDispatcher(XELD_EVENT_DISPATCHER_MODULE_LOADED, nullptr, 0, kScanCtrl);
    EXPECT_EQ(0, send_xeld_event_async(loaded));
    xeld_event_release(loaded);
    std::vector<Seen> seen;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<Seen> more = TakeSeen();
        seen.insert(seen.end(), more.begin(), more.end());
        return !SeenOf(seen, XELD_EVENT_DISPATCHER_VM_CONFIG).empty();
    }));
    EXPECT_EQ(1u, SeenOf(seen, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG).size());
    EXPECT_EQ(std::vector<std::string>({"vm-1 from=0"}), SeenOf(seen, XELD_EVENT_DISPATCHER_VM_CONFIG));
}

// The real process exclusion module, reloaded, starts with empty lists until the bridge replays.
TEST_F(ConfigPushTest, AReloadedProcessExclusionModuleGetsItsConfigurationBack) {
    const std::string ini = XELDPrefix::GetInstance()->GetProcExceptWildcardIni();
    ASSERT_EQ(0, g_mkdir_with_parents(ini.substr(0, ini.rfind('/')).c_str(), 0755));
    WriteFile(ini, "/opt/*\n");
    AddLibrary(XELD_MODULE_ID_EXCEPTION, "xeld_exception", "wildcard_exception_enable=1");
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    ASSERT_EQ(0, PushGlobal(GlobalDoc()));
    ASSERT_EQ(0, Direct(2, "vm-1", kVmDoc));
    EXPECT_EQ(1, xeld_test::Match("/opt/a"));
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(XELD_MODULE_ID_EXCEPTION));
    EXPECT_EQ(0, xeld_test::Match("/opt/b"));
    SendToDispatcher(XELD_EVENT_DISPATCHER_MODULE_LOADED);
    EXPECT_EQ(1, xeld_test::Match("/opt/b"));
}

// Pushes of both kinds, pattern updates and replays at once: no deadlock, and every stored file
// is whole afterwards.
TEST_F(ConfigPushTest, PushesAndReplaysOnSeveralThreads) {
    StartBridge();
    ASSERT_EQ(0, mkdir(Guest("vm-1").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Guest("vm-2").c_str(), 0755));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const std::vector<std::function<int32_t(int)>> work = {
        [](int i) {
            GlobalDoc doc;
            doc.suspicious = i % 2 ? kSuspicious : "";
            return PushGlobal(doc);
        },
        [](int) { return PushGlobal(GlobalDoc()); },
        [](int) { return Direct(2, "vm-1", kVmDoc); },
        [](int) { return Direct(2, "vm-2", kVmDoc); },
        [](int) { return Deliver(XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG); },
        [](int) { return Direct(9, "", ""); },
    };
    for (const auto &job : work)
        threads.emplace_back([&, job] {
            for (int i = 0; i < 15; i++)
                if (job(i) != 0) failures++;
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(tinyxml2::XML_SUCCESS, doc.LoadFile("amgblcfg.xml"));
    EXPECT_EQ(kVmDoc, ReadFile(Guest("vm-1") + "/amvmcfg.xml"));
    EXPECT_EQ(kVmDoc, ReadFile(Guest("vm-2") + "/amvmcfg.xml"));
}
