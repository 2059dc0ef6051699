// The three hashes of a 64 MiB file through the file access plug-in in one read pass, beside
// `openssl dgst` run for MD5, SHA-1 and SHA-256 one after another on the same file. The file is
// read once before, so both sides read from the page cache; the aim is a ratio of at least 1.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "scanctrl_hash.h"
#include "sk_file_plugin.h"
#include "xeld_log.h"

extern char **environ;

namespace {

constexpr size_t kFileSize = 64u << 20;

bool WriteSample(const std::string &path) {
    std::mt19937_64 gen(24);
    std::vector<uint64_t> block(1 << 17);
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) return false;
    for (size_t written = 0; written < kFileSize; written += block.size() * sizeof(uint64_t)) {
        for (uint64_t &word : block) word = gen();
        if (fwrite(block.data(), sizeof(uint64_t), block.size(), out) != block.size()) break;
    }
    return fclose(out) == 0;
}

// Runs `openssl dgst -<md> path` with its output thrown away; false when it did not succeed.
bool OpensslDgst(const char *md, const std::string &path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string option = std::string("-") + md;
    char *argv[] = {(char *)"openssl", (char *)"dgst", (char *)option.c_str(), (char *)path.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    xeld_log_mask = 0;
    char dir[] = "/tmp/xeld-hash-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string path = std::string(dir) + "/sample.bin";
    if (!WriteSample(path) || !OpensslDgst("sha1", path)) {
        fprintf(stderr, "cannot write %s or run openssl\n", path.c_str());
        return 1;
    }

    bool failed = false;
    bench::Result system = bench::Measure("three hashes, one pass through the plug-in", 4, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
            xeld_scan_result *result = xeld_event_new_scan_result();
            result->path = strdup(path.c_str());
            result->size = kFileSize;
            result->hash_config = {1, (uint32_t)kFileSize, XELD_HASH_MD5 | XELD_HASH_SHA1 | XELD_HASH_SHA256};
            failed |= SctrlCalculateFileHashes(plugin, result) != SCTRL_HASH_OK;
            xeld_event_free_scan_result(result);
            xeld_event_free_ioplugin(plugin);
        }
    });
    bench::Result baseline = bench::Measure("openssl dgst -md5, -sha1, -sha256 in turn", 4, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            for (const char *md : {"md5", "sha1", "sha256"}) failed |= !OpensslDgst(md, path);
    });
    bench::PrintRatio(system, baseline);
    double ratio = system.OpsPerSecond() / baseline.OpsPerSecond();
    printf("  aim: ratio >= 1.0 (one read pass at least as fast as three): %s\n", ratio >= 1.0 ? "met" : "MISSED");

    unlink(path.c_str());
    rmdir(dir);
    if (failed) fprintf(stderr, "a hash run failed\n");
    return failed ? 1 : 0;
}
