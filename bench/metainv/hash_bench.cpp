// HashHelper over a 256 MiB file in the page cache (its own plug-in, 4096-byte reads feeding MD5,
// SHA-1 and SHA-256), beside the three digests of the same bytes in memory in one pass: the
// compute limit. The aim is a ratio of at least 0.8: the reads cost at most a fifth.
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "metainv_helpers.h"
#include "xeld_log.h"

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kChunk = 1u << 20;  // the in-memory pass feeds each digest a MiB at a time
constexpr int kRounds = 3;

bool WriteSample(const std::string &path, std::vector<unsigned char> &bytes) {
    std::mt19937_64 gen(47);
    bytes.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; i += sizeof(uint64_t)) {
        uint64_t word = gen();
        memcpy(&bytes[i], &word, sizeof word);
    }
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && written;
}

bool DigestsInMemory(const std::vector<unsigned char> &bytes) {
    const EVP_MD *mds[] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
    EVP_MD_CTX *contexts[3];
    bool ok = true;
    for (int i = 0; i < 3; i++) ok &= (contexts[i] = EVP_MD_CTX_new()) && EVP_DigestInit_ex(contexts[i], mds[i], nullptr);
    for (size_t at = 0; ok && at < bytes.size(); at += kChunk)
        for (EVP_MD_CTX *ctx : contexts) ok &= EVP_DigestUpdate(ctx, &bytes[at], kChunk) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (EVP_MD_CTX *ctx : contexts) {
        ok &= EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
        bench::Keep(digest);
        EVP_MD_CTX_free(ctx);
    }
    return ok;
}

}  // namespace

int main() {
    xeld_log_mask = 0;
    char dir[] = "/tmp/xeld-metainv-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string path = std::string(dir) + "/sample.bin";
    std::vector<unsigned char> bytes;
    if (!WriteSample(path, bytes)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    bool failed = false;
    auto hash_helper = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            metadata_input_s input = {};
            metadata_output_s output = {};
            metadata_user_context_s context = {};
            input.path = path.c_str();
            input.query_flags = KVINV_META_MD5 | KVINV_META_SHA1 | KVINV_META_SHA256;
            failed |= HashHelper(&input, &output, &context) != 0 || output.result_flags != input.query_flags;
        }
    };
    auto in_memory = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) failed |= !DigestsInMemory(bytes);
    };
    // Rounds in turn, the fastest of each side kept: other work on the machine only slows a run.
    bench::Result system{}, baseline{};
    for (int round = 0; round < kRounds; round++) {
        bench::Result s = bench::Measure("HashHelper, 256 MiB file in the page cache", 1, hash_helper);
        bench::Result b = bench::Measure("MD5, SHA-1, SHA-256 in memory, one pass", 1, in_memory);
        if (round == 0 || s.seconds < system.seconds) system = s;
        if (round == 0 || b.seconds < baseline.seconds) baseline = b;
    }
    bench::PrintRatio(system, baseline);
    double ratio = system.OpsPerSecond() / baseline.OpsPerSecond();
    printf("  aim: ratio >= 0.8 (reading the file costs at most a fifth): %s\n", ratio >= 0.8 ? "met" : "MISSED");

    unlink(path.c_str());
    rmdir(dir);
    if (failed) fprintf(stderr, "a hash run failed\n");
    return failed ? 1 : 0;
}
