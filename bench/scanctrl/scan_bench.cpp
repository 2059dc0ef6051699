// Files per second through the scan pass (am_engine_scanfile_local: a private context made and
// quit under the engine mutex, the content checks, the callbacks) beside the stand-in engine's
// SKScanResource alone on the same small files, from 1 and 8 threads. Aims: the pass costs at
// most 1.3x the engine alone per file, and 8 threads scan at least 4x as many files as one.
// The per-file aim is taken on one thread (on eight the engine alone has no context to make);
// the ratio on eight is printed beside it. Each figure is the best of five rounds, so that a busy
// moment of a shared machine does not decide it. Beside them, the plug-in's open and release
// against a plain open of the path (the open before the folder rule) on the same files: the scan
// pass with the plain open in its place costs the pass less the difference, and the aim is a pass
// per file within 1.02x of that.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_scan.h"
#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_log.h"

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileSize = 4096;

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool WriteText(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Scans one file with the engine alone: the plug-in, the resource and the scan, no callbacks.
bool EngineScan(SKHandle context, const std::string &path) {
    SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
    if (!plugin) return false;
    SKResourceHandle *handle = nullptr;
    bool ok = SKOpenResource(plugin, SK_RESOURCE_PLUGIN, 1, 0, 0, &handle) == 0;
    if (ok) {
        SKResource resource = {path.c_str(), path.c_str(), handle, SK_RESOURCE_PLUGIN};
        ok = SKScanResource(context, &resource, nullptr) == 0;
        SKCloseResource(handle);
    }
    plugin->cf_Release(plugin);
    return ok;
}

// Scans one file as a scan request does: a fresh result, the plug-in and the scan pass.
bool PassScan(scanctrl_am_engine *engine, const std::string &path) {
    SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
    if (!plugin) return false;
    xeld_scan_result *result = xeld_event_new_scan_result();
    result->path = strdup(path.c_str());
    result->size = kFileSize;
    sctrl_scan_result_start_values(result, 0);
    bool ok = am_engine_scanfile_local(plugin, engine, path.c_str(), result) == 0 && result->status == 1;
    xeld_event_free_scan_result(result);
    plugin->cf_Release(plugin);
    return ok;
}

}  // namespace

int main() {
    xeld_log_mask = 0;
    char dir[] = "/tmp/xeld-scan-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    std::string patterns = "version 117501\nmajor 1 Trojan\n";
    for (int i = 0; i < 32; i++)
        patterns += "sig BENCH" + std::to_string(i) + " " + Hex("ZZ-BENCH-" + std::to_string(i) + "-ZZ") + " Trojan 25 25 0\n";
    std::vector<std::string> files;
    std::mt19937 gen(26);
    bool ready = WriteText("zuk$bel.175", patterns);
    for (int i = 0; i < kFiles && ready; i++) {
        std::string text(kFileSize, ' ');
        for (char &c : text) c = (char)('a' + gen() % 26);
        files.push_back(std::string(dir) + "/f" + std::to_string(i) + ".txt");
        ready = WriteText(files.back(), text);
    }
    SKHandle root = 0, plain = 0;
    int64_t cookie = 0;
    scanctrl_am_engine engine = {SCANCTRL_AM_ENGINE_TYPE, nullptr, 0, 0, nullptr};
    ready = ready && SKInit(0, "XEL", 0, &root) == 0 && SKReadVirusPattern(root, 0, "zuk$bel.", &cookie) == 0 &&
            SKInit(0, "XEL", 0, &engine.context) == 0 && SKReadVirusPattern(engine.context, root, nullptr, nullptr) == 0 &&
            sctrl_register_scan_callbacks(engine.context) == 0 && SKInit(0, "XEL", 0, &plain) == 0 &&
            SKReadVirusPattern(plain, root, nullptr, nullptr) == 0;
    if (!ready) {
        fprintf(stderr, "cannot set up the engine or the files in %s\n", dir);
        return 1;
    }

    std::atomic<bool> failed(false);
    auto pass_files = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            if (!PassScan(&engine, files[i % kFiles])) failed = true;
    };
    auto plugin_opens = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            SKIOPlugIn *plugin = sk_file_plugin_open(files[i % kFiles].c_str(), nullptr);
            if (!plugin) failed = true;
            else plugin->cf_Release(plugin);
        }
    };
    auto plain_opens = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            const int fd = open(files[i % kFiles].c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) failed = true;
            if (fd >= 0) close(fd);
        }
    };
    auto engine_files = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            if (!EngineScan(plain, files[i % kFiles])) failed = true;
    };
    const uint64_t ops = 8000;
    const int rounds = 5;
    auto best = [](bench::Result &kept, const bench::Result &now) {
        if (kept.seconds == 0 || now.OpsPerSecond() > kept.OpsPerSecond()) kept = now;
    };
    bench::Result pass1{}, engine1{}, pass8{}, engine8{}, opens{}, plain_open{};
    for (int round = 0; round < rounds; round++) {
        best(opens, bench::MeasureThreads("plug-in open and release, 1 thread", 1, ops * 4, plugin_opens));
        best(plain_open, bench::MeasureThreads("plain open, fstat and close, 1 thread", 1, ops * 4, plain_opens));
        best(pass1, bench::MeasureThreads("scan pass, 1 thread", 1, ops, pass_files));
        best(engine1, bench::MeasureThreads("SKScanResource alone, 1 thread", 1, ops, engine_files));
        best(pass8, bench::MeasureThreads("scan pass, 8 threads", 8, ops, pass_files));
        best(engine8, bench::MeasureThreads("SKScanResource alone, 8 threads", 8, ops, engine_files));
    }

    bench::PrintLoad();
    bench::PrintSlowdown(pass1, engine1, 1.3);
    bench::Print(opens);
    bench::Print(plain_open);
    const double plain_pass = pass1.NsPerOp() - opens.NsPerOp() + plain_open.NsPerOp();
    const double open_ratio = plain_pass > 0 ? pass1.NsPerOp() / plain_pass : 0;
    printf("  per file: scan pass %.0f ns, with the plain open %.0f ns: %.3fx (aim: at most 1.02x)%s\n",
           pass1.NsPerOp(), plain_pass, open_ratio, open_ratio <= 1.02 ? "" : "  MISSED");
    bench::Print(pass8);
    bench::Print(engine8);
    printf("  slowdown %s / %s = %.2fx\n", pass8.name, engine8.name,
           engine8.NsPerOp() > 0 ? pass8.NsPerOp() / engine8.NsPerOp() : 0);
    double scaling = pass1.OpsPerSecond() > 0 ? pass8.OpsPerSecond() / pass1.OpsPerSecond() : 0;
    printf("  scaling %s / %s = %.2fx (aim: at least 4x)%s\n", pass8.name, pass1.name, scaling,
           scaling >= 4 ? "" : "  MISSED");
    bench::PrintHostScaling(8);
    // What the processors left to this run allow: the engine alone has no lock of the module's.
    printf("  scaling %s / %s = %.2fx (the same threads without the module)\n", engine8.name, engine1.name,
           engine1.OpsPerSecond() > 0 ? engine8.OpsPerSecond() / engine1.OpsPerSecond() : 0);

    SKQuit(plain);
    SKQuit(engine.context);
    SKQuit(root);
    for (const std::string &f : files) unlink(f.c_str());
    unlink("zuk$bel.175");
    rmdir(dir);
    if (failed) fprintf(stderr, "a scan failed\n");
    return failed ? 1 : 0;
}
