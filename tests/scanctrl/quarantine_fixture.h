// Fixture of the quarantine tests: a temporary tree with the working folder "<tmp>/am" beside
// "<tmp>/guests/<vm>/quarantined" for the local machine and one guest, files to quarantine under
// "<tmp>/files", scan results that name them, and a recorder in the agent bridge's place (0x132000)
// loaded by the real module manager, which keeps every quarantine-full notice it receives.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "scanctrl_quarantine.h"
#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_cmd_handler.h"
#include "xeld_dedup_cache.h"
#include "xeld_scan.h"

namespace qtn_test {

constexpr const char *kLocal = XELD_LOCAL_VM_ID;
constexpr const char *kGuest = "5e0c-11aa-77f2";

// What the recorder saw of one notice, read inside its delivery.
struct Notice {
    uint32_t event_id = 0, src = 0, synchronous = 1;
    uint64_t payload_size = 0;
    bool released_with_free = false;
    xeld_qtn_full_t record = {};
};

// One quarantine call's outputs; id and size keep their sentinels when the call leaves them.
struct Outcome {
    int rc = 0;
    std::string id = "(untouched)";
    int64_t size = -12345;
};

// The quarantine's settings and usage record are the module's globals: each case starts from the
// values the process started with, and with an empty copy cache.
struct QuarantineState {
    uint64_t max_file_size = qtn_max_file_size, max_space_mb = qtn_max_space_mb;
    bool auto_purge = qtn_auto_purge;
    uint64_t cache_ttl = dedup_cache_ttl;
    uint32_t force_tick_ms = qtn_force_tick_ms;

    void Restore() const {
        qtn_max_file_size = max_file_size;
        qtn_max_space_mb = max_space_mb;
        qtn_auto_purge = auto_purge;
        dedup_cache_ttl = cache_ttl;
        qtn_force_tick_ms = force_tick_ms;
        qtn_status.last_update = 0;
        qtn_status.full_state = 0;
        qtn_status.used_kb = 0;
        dedup_cache_standin_reset(1);
    }
};

class QuarantineTest : public DispatchTest {
protected:
    void SetUp() override {
        static const QuarantineState at_start;
        at_start.Restore();
        DispatchTest::SetUp();
        AddRecorderAt(XELD_MODULE_ID_CMD_HANDLER);
        ASSERT_TRUE(Boot());
        recorder_set_hook([this](uint32_t, xeld_event *e, void **, uint64_t *) {
            Notice n;
            n.event_id = e->event_id;
            n.src = e->src;
            n.synchronous = e->synchronous;
            n.payload_size = e->payload_size;
            n.released_with_free = e->payload_release == free;
            if (e->payload && e->payload_size == sizeof(xeld_qtn_full_t)) memcpy(&n.record, e->payload, sizeof n.record);
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back(n);
            return 0;
        });
        root_ = dir_.path();
        for (const char *vm : {kLocal, kGuest}) std::filesystem::create_directories(Folder(vm));
        std::filesystem::create_directories(root_ + "/files");
        std::filesystem::create_directories(root_ + "/am");
        ASSERT_EQ(0, chdir((root_ + "/am").c_str()));
    }

    void TearDown() override {
        unsetenv("XELD_SK_FAIL");
        unsetenv("XELD_SK_ENCODE_DELAY_MS");
        unsetenv("XELD_DEDUP_FORCE_STATUS");
        DispatchTest::TearDown();
    }

    std::string Folder(const std::string &vm) const { return root_ + "/guests/" + vm + "/quarantined"; }

    // The names in a VM's quarantine folder.
    std::set<std::string> Entries(const std::string &vm = kLocal) const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(Folder(vm)))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string MakeFile(const std::string &name, const std::string &content, mode_t mode = 0644) const {
        std::string path = root_ + "/files/" + name;
        xeld_test::WriteFile(path, content);
        chmod(path.c_str(), mode);
        return path;
    }

    // A scan result of the file at path on vm with one detection and its SHA-1s already there
    // (tests of the hashes leave them out).
    static xeld_scan_result *NewResult(const std::string &path, const char *vm, bool with_sha1 = true) {
        xeld_scan_result *r = xeld_event_new_scan_result();
        snprintf(r->uuid, sizeof r->uuid, "%s", vm);
        r->path = strdup(path.c_str());
        r->scan_id = 0x5ca1ab1e;
        r->detection_level = 2;
        xeld_scan_virus_info *virus = (xeld_scan_virus_info *)calloc(1, sizeof *virus);
        snprintf(virus->name, sizeof virus->name, "EICAR_TEST");
        r->virus_info_head = r->virus_info_tail = virus;
        r->nr_virus_info = 1;
        if (with_sha1) {
            r->file_sha1_bin = (uint8_t *)malloc(XELD_SHA1_SIZE);
            r->file_path_sha1_bin = (uint8_t *)malloc(XELD_SHA1_SIZE);
            // Distinct per path, so that the copy cache keys differ.
            for (int i = 0; i < XELD_SHA1_SIZE; i++) {
                r->file_sha1_bin[i] = (uint8_t)(std::hash<std::string>()(path) >> (i % 8));
                r->file_path_sha1_bin[i] = (uint8_t)i;
            }
        }
        return r;
    }

    // Quarantines (backup 0) or backs up (1) the file at open_path through a file plug-in with the
    // given options; the result names path on vm (real_path, when given, beside it).
    Outcome Quarantine(const std::string &open_path, const char *vm, int backup = 0,
                       const sk_file_plugin_options *options = nullptr, const std::string &path = "",
                       const std::string &real_path = "") {
        xeld_scan_result *result = NewResult(path.empty() ? open_path : path, vm);
        if (!real_path.empty()) result->real_path = strdup(real_path.c_str());
        Outcome out = Quarantine(open_path, result, backup, options);
        xeld_event_free_scan_result(result);
        return out;
    }

    Outcome Quarantine(const std::string &open_path, xeld_scan_result *result, int backup = 0,
                       const sk_file_plugin_options *options = nullptr) {
        SKIOPlugIn *plugin = sk_file_plugin_open(open_path.c_str(), options);
        EXPECT_NE(nullptr, plugin) << open_path;
        Outcome out;
        if (!plugin) return out;
        char id[1024];
        strcpy(id, out.id.c_str());
        out.rc = quarantine_file(plugin, result, id, &out.size, backup);
        out.id = id;
        xeld_event_free_ioplugin(plugin);
        return out;
    }

    std::vector<Notice> Notices() {
        WaitIdle();
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

    // What the engine kept of a backup, and its bytes decoded into a scratch file.
    static SKBackupFileInfo BackupInfo(const std::string &backup) {
        SKBackupFileInfo info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(0, SKGetBackupFileInfo(backup.c_str(), &info)) << backup;
        return info;
    }
    std::string Decoded(const std::string &backup) const {
        const std::string scratch = root_ + "/decoded";
        unlink(scratch.c_str());
        EXPECT_EQ(0, SKRestoreFile(backup.c_str(), scratch.c_str()));
        std::string bytes = xeld_test::ReadFile(scratch);
        unlink(scratch.c_str());
        return bytes;
    }

    // The KiB an entry's files take on disk, as the recount finds them: the backup's blocks and the
    // ".inf"'s.
    uint64_t EntryKb(const std::string &vm, const std::string &id) const {
        uint64_t kb = 0;
        for (const char *suffix : {".qtn", ".inf"}) {
            struct stat st;
            if (stat((Folder(vm) + "/" + id + suffix).c_str(), &st) == 0) kb += ((uint64_t)st.st_size + 4095) / 4096 * 4;
        }
        return kb;
    }

    static struct stat Stat(const std::string &path) {
        struct stat st;
        memset(&st, 0, sizeof st);
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st;
    }

    // A path of exactly length characters under files/, made of folders of at most 200 characters.
    std::string LongPath(size_t length) const {
        std::string path = root_ + "/files/";
        while (path.size() + 201 < length) {
            path += std::string(200, 'd');
            std::filesystem::create_directories(path);
            path += "/";
        }
        path += std::string(length - path.size(), 'f');
        return path;
    }

    std::string root_;
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

}  // namespace qtn_test
