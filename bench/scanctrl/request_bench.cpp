// Files per second of small files sent as scan requests (synchronous 0x47d00c with the file
// plug-in and a pre-attached type-1 dispatch result, as the on-demand scan module sends them)
// through the loaded scan control module, from 1 and 8 threads, beside `cat` of the same corpus
// (the I/O bound) and `grep -F -l` of the one signature over it (a plain one-pattern search).
// Aims: from 8 threads at least 0.5x `cat` and ahead of `grep -F -l`. The corpus is page-cached
// before the first turn; each figure is the best of five turns taken in rotation.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "module_configs.h"
#include "probe.h"
#include "scan_sender.h"
#include "xeld_event.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_scan_fixtures.h"

extern char **environ;

namespace {

constexpr int kFiles = 5000;
constexpr size_t kFileSize = 4096;
constexpr int kInfectedEvery = 500;  // files 250, 750, ... carry the signature
constexpr int kPasses = 3;           // over the corpus per turn, so that a turn is not a few milliseconds
constexpr size_t kBatch = 2500;      // paths per spawned command, about what fits xargs' 128 KiB line
constexpr int kRounds = 5;

class BenchSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        // The neighbours the module tests load: the dispatcher, and recorders in the real-time
        // scan's and the agent bridge's places (the bridge's receives the detections).
        modules.push_back({XELD_MODULE_ID_DISPATCHER, XELD_BUILD_LIB_DIR "/libxeld_dispatcher.so", ""});
        modules.push_back({XELD_MODULE_ID_RTSCAN, XELD_BUILD_LIB_DIR "/libdispatch_recorder_319000.so", ""});
        modules.push_back(
            {XELD_MODULE_ID_CMD_HANDLER, XELD_BUILD_LIB_DIR "/libdispatch_recorder_132000.so", "rows=11900c"});
        modules.push_back({XELD_MODULE_ID_SCANCTRL, XELD_BUILD_LIB_DIR "/libxeld_scanctrl.so", ""});
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &, std::vector<uint32_t> &ids) override {
        for (uint32_t id : {XELD_MODULE_ID_DISPATCHER, XELD_MODULE_ID_RTSCAN, XELD_MODULE_ID_CMD_HANDLER,
                            XELD_MODULE_ID_SCANCTRL})
            ids.push_back(id);
        return true;
    }
};

int SendToModule(XELD_EVENT_ID id, void *payload, uint64_t size, xeld_release_func release) {
    xeld_event *e = xeld_event_alloc(0);
    e->src = XELD_MODULE_ID_CMD_HANDLER;
    e->dst = XELD_MODULE_ID_SCANCTRL;
    e->event_id = id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_release = release;
    void *result = nullptr;
    uint64_t result_size = 0;
    const int status = ModuleMgr::GetInstance()->HandleEvent(e, &result, &result_size);
    free(result);
    xeld_event_release(e);
    return status;
}

// The configuration a bridge would push: the local VM, hashes of detections on (128 MiB limit),
// and the configured pass actions rather than the pattern's, so that the corpus stays as it is
// from turn to turn.
bool Configure() {
    if (SendToModule(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, module_test::GlobalConfig(), sizeof(xeld_global_config),
                     xeld_event_free_global_config) != 0)
        return false;
    xeld_vm_config *vm = module_test::VmConfig(XELD_LOCAL_VM_ID);
    vm->am_config[0]->maxHashFileSizeMB = 128;
    vm->am_config[0]->hash_flags = XELD_HASH_FLAG_ENABLED | XELD_HASH_FLAG_SHA1 | XELD_HASH_FLAG_SHA256;
    vm->am_config[0]->active_action_enable = 0;
    return SendToModule(XELD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof *vm, xeld_event_free_vm_config) == 0;
}

// Text files of short lines; every kInfectedEvery-th holds the signature in the middle.
std::vector<std::string> WriteCorpus(const std::string &dir, const std::string &signature) {
    std::vector<std::string> files;
    std::mt19937 gen(29);
    for (int i = 0; i < kFiles; i++) {
        std::string text(kFileSize, '\n');
        for (size_t j = 0; j < text.size(); j++)
            if (j % 64 != 63) text[j] = (char)('a' + gen() % 26);
        if (i % kInfectedEvery == kInfectedEvery / 2) text.replace(kFileSize / 2, signature.size(), signature);
        char name[32];
        snprintf(name, sizeof name, "/f%04d.txt", i);
        files.push_back(dir + name);
        xeld_test::WriteFile(files.back(), text);
        if (xeld_test::ReadFile(files.back()).size() != kFileSize) return {};
    }
    return files;
}

// Runs argv with standard output to out (a path); the exit status, -1 when it did not run.
int Run(const std::vector<std::string> &args, const char *out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_APPEND | O_CREAT, 0600);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The command over the corpus kPasses times in batches, one after the other as xargs runs them;
// false when a batch failed (ok_codes: the exit statuses that count as success).
bool RunOverCorpus(const std::vector<std::string> &head, const std::vector<std::string> &files, const char *out,
                   std::initializer_list<int> ok_codes) {
    for (size_t first = 0; first < files.size() * kPasses; first += kBatch) {
        std::vector<std::string> args = head;
        for (size_t i = first; i < files.size() * kPasses && i < first + kBatch; i++)
            args.push_back(files[i % files.size()]);
        const int status = Run(args, out);
        bool ok = false;
        for (int code : ok_codes) ok |= status == code;
        if (!ok) return false;
    }
    return true;
}

template <typename F>
bench::Result Timed(const char *name, F &&body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    return {name, (uint64_t)kFiles * kPasses, std::chrono::duration<double>(t1 - t0).count()};
}

void PrintFiles(const bench::Result &r) { printf("%-40s %10.0f files/s\n", r.name, r.OpsPerSecond()); }

double Ratio(const bench::Result &a, const bench::Result &b) {
    return b.OpsPerSecond() > 0 ? a.OpsPerSecond() / b.OpsPerSecond() : 0;
}

}  // namespace

int main() {
    xeld_test::TempDir dir;
    const std::string corpus = dir / "corpus";
    // The install root, modules.dmp, the log and the pattern files land in the folder; the
    // metadata client computes hashes itself (no metadata inventory is loaded).
    if (chdir(dir.path().c_str()) != 0 || mkdir(corpus.c_str(), 0700) != 0) return 1;
    setenv("XELD_ROOT", dir.path().c_str(), 1);
    setenv("XELD_METAINV_LOCAL", "1", 1);
    // The daemon's log writer at the default mask. It copies each line to standard output, which
    // is /dev/null until the figures are printed, as a daemon's is.
    fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (results < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    xeld_log_path = strdup(dir.path().c_str());
    xeld_log_init();

    const std::string signature = xeld_test::EicarText();
    xeld_test::WritePatternFile(".", "zuk$bel.", 175, module_test::SignatureLines(signature));
    xeld_test::WritePatternFile(".", "pelk$oth.", 176, module_test::SignatureLines(signature));
    const std::vector<std::string> files = WriteCorpus(corpus, signature);
    const int infected = (kFiles + kInfectedEvery / 2) / kInfectedEvery;

    static BenchSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (files.empty() || !mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules() || !Configure()) {
        fprintf(stderr, "cannot write the corpus in %s or load and configure scan control\n", dir.path().c_str());
        return 1;
    }

    std::atomic<bool> failed(false);
    auto scan_turn = [&](const char *name, unsigned threads) {
        return [&, name, threads] {
            std::atomic<int> next(0), answered(0), detections(0);
            bench::Result r = Timed(name, [&] {
                std::vector<std::thread> pool;
                for (unsigned t = 0; t < threads; t++)
                    pool.emplace_back([&] {
                        for (int n; (n = next.fetch_add(1)) < kFiles * kPasses;) {
                            const int i = n % kFiles;
                            xeld_scan_request *q = xeld_event_new_scan_request();
                            memcpy(q->uuid, XELD_LOCAL_VM_ID, sizeof XELD_LOCAL_VM_ID);
                            q->profile = XELD_SCAN_PROFILE_MANUAL;
                            q->scan_id = (uint64_t)i;
                            q->path = strdup(files[i].c_str());
                            const StandinScanAnswer a =
                                standin_send_scan(XELD_MODULE_ID_ODS, XELD_EVENT_SCANENGINE_SCAN_SYNC, q);
                            answered += a.answered;
                            detections += a.answered && a.scan_status == 2;
                        }
                    });
                for (std::thread &t : pool) t.join();
            });
            if (answered != kFiles * kPasses || detections != infected * kPasses) {
                fprintf(stderr, "%s: %d of %d answered, %d detections (%d expected)\n", name, answered.load(),
                        kFiles * kPasses, detections.load(), infected * kPasses);
                failed = true;
            }
            return r;
        };
    };
    auto cat_turn = [&] {
        return Timed("cat files... > /dev/null", [&] {
            if (!RunOverCorpus({"cat"}, files, "/dev/null", {0})) failed = true;
        });
    };
    // grep's output goes to a file: with /dev/null as its output it stops at the first match.
    const std::string grep_out = dir / "grep.out";
    auto grep_turn = [&] {
        unlink(grep_out.c_str());
        bench::Result r = Timed("grep -F -l <signature> files...", [&] {
            if (!RunOverCorpus({"grep", "-F", "-l", "-e", signature}, files, grep_out.c_str(), {0, 1})) failed = true;
        });
        if ((int)xeld_test::ReadLines(grep_out).size() != infected * kPasses) {
            fprintf(stderr, "grep -F -l listed %zu files, %d expected\n", xeld_test::ReadLines(grep_out).size(),
                    infected * kPasses);
            failed = true;
        }
        return r;
    };

    cat_turn();  // the corpus into the page cache
    const std::vector<bench::Result> best = bench::Fastest(
        kRounds, {scan_turn("scan requests, 1 thread", 1), scan_turn("scan requests, 8 threads", 8), cat_turn, grep_turn});
    const bench::Result &one = best[0], &eight = best[1], &cat = best[2], &grep = best[3];
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    probe_clear();  // the recorders' notes, kept in the probe library the bench holds loaded
    xeld_log_fini();
    dup2(results, STDOUT_FILENO);
    close(results);

    printf("== scan requests through scan control: %d files of %zu bytes, %d with the signature, %d passes a turn\n",
           kFiles, kFileSize, infected, kPasses);
    bench::PrintLoad();
    for (const bench::Result &r : best) PrintFiles(r);
    const double to_cat = Ratio(eight, cat), to_grep = Ratio(eight, grep);
    printf("  8 threads / cat  = %.2fx (aim: at least 0.5x)%s\n", to_cat, to_cat >= 0.5 ? "" : "  MISSED");
    printf("  8 threads / grep = %.2fx (aim: above 1x)%s\n", to_grep, to_grep > 1 ? "" : "  MISSED");
    printf("  1 thread / cat   = %.2fx\n", Ratio(one, cat));
    printf("  8 threads / 1    = %.2fx\n", Ratio(eight, one));
    bench::PrintHostScaling(8);

    if (failed) fprintf(stderr, "a scan or a baseline run failed\n");
    return failed || to_cat < 0.5 || to_grep <= 1 ? 1 : 0;
}
