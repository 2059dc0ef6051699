// Filter compiler on large policies: the real `kvc -r` compiling policies of 1, 4 and 16 MB in two
// shapes (the whole policy on one line; one element per line), and generated policies of every
// part of the vocabulary at three sizes, beside expat alone parsing the same bytes, read from the
// same file in the blocks that `kvc` reads, with handlers that do nothing; each side the fastest
// of three, taken in turns. A compile that stays linear in the policy's size keeps about the same
// slowdown at every size and in both shapes. The files live in memory where it can (/dev/shm): the
// compile syncs its output to disk, and a disk's latency is no part of what is measured here.
#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kvc_policy_shapes.h"
#include "kvx_image_buffer.h"

namespace {

constexpr double kAim = 3.0;          // settings alone, 4 MB and more: at most this many times expat alone
constexpr size_t kAimFromMegabytes = 4; // below, the compiler's fixed costs weigh: printed without an aim
constexpr double kGeneratedAim = 10.0; // a policy of every part: the whole compile behind the parse
constexpr size_t kReadBlock = 64 * 1024; // the block in which kvc reads its input

const std::string kKvc = XELD_BUILD_BIN_DIR "/kvc";

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "kvc_bench: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char block[1 << 16];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    fclose(f);
    return text;
}

// One compile, its output thrown away; a compile that fails ends the benchmark.
void compile(const std::string &policy, const std::string &output) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(kKvc.c_str(), "kvc", "-r", "-c", policy.c_str(), "-o", output.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "kvc_bench: kvc failed on %s\n", policy.c_str());
        exit(1);
    }
}

void on_start(void *, const XML_Char *, const XML_Char **) {}
void on_end(void *, const XML_Char *) {}
void on_text(void *, const XML_Char *, int) {}

// The file read block by block into expat's own buffer, as kvc reads it: a block is never smaller
// than what expat still holds unparsed, so a token across many blocks is not rescanned each time.
void parse_alone(const std::string &policy) {
    FILE *f = fopen(policy.c_str(), "rb");
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    bool ok = f != nullptr;
    size_t size = kReadBlock;
    uint64_t fed = 0;
    while (ok) {
        void *block = XML_GetBuffer(parser, int(size));
        size_t n = block ? fread(block, 1, size, f) : 0;
        ok = block && XML_ParseBuffer(parser, int(n), n == 0) == XML_STATUS_OK;
        if (n == 0)
            break;
        fed += n;
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        size = std::max(kReadBlock, at >= 0 && uint64_t(at) <= fed ? size_t(fed - uint64_t(at)) : size);
    }
    if (!ok) {
        fprintf(stderr, "kvc_bench: expat refused %s\n", policy.c_str());
        exit(1);
    }
    XML_ParserFree(parser);
    fclose(f);
}

// The compiled generated policy read back whole, holding what the generator put in.
void check_generated_output(const std::string &output, unsigned units) {
    std::string bytes = read_file(output);
    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    const kvc_shapes::GeneratedCounts n = kvc_shapes::generated_counts(units);
    if (bytes.empty() || kvx_read_filters(image.size(), image.data()) != KVX_OK ||
        image.root()->tables->filter_count != int32_t(n.filters + 1) ||
        image.root()->tables->apptype_count != int32_t(n.apptypes + 1) ||
        image.root()->tables->context_count != int32_t(n.contexts + 1) ||
        image.root()->log_rule_count < int32_t(n.log_policies)) {
        fprintf(stderr, "kvc_bench: the compiled generated policy of %u units does not read back\n", units);
        exit(1);
    }
}

struct Shape {
    const char *name;
    std::string (*make)(size_t bytes);
};

// `kvc -r` and expat alone on the policy, runs times each, taking turns, the fastest of three of
// each: this machine is shared, and one compile is short.
std::vector<bench::Result> compile_and_parse(const std::string &what, uint64_t runs, const std::string &policy,
                                             const std::string &output) {
    static std::string kvc_name, expat_name; // the results' names: valid until the next call
    kvc_name = "kvc -r, " + what;
    expat_name = "expat alone, " + what;
    return bench::Fastest(3, {[&] {
                                  return bench::Measure(kvc_name.c_str(), runs, [&](uint64_t n) {
                                      for (uint64_t i = 0; i < n; ++i)
                                          compile(policy, output);
                                  });
                              },
                              [&] {
                                  return bench::Measure(expat_name.c_str(), runs, [&](uint64_t n) {
                                      for (uint64_t i = 0; i < n; ++i)
                                          parse_alone(policy);
                                  });
                              }});
}

} // namespace

int main() {
    std::string dir_template = access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvc-bench-XXXXXX" : "/tmp/kvc-bench-XXXXXX";
    if (!mkdtemp(&dir_template[0]))
        return 1;
    const std::string dir = dir_template;
    const std::string policy = dir + "/policy.xml", output = dir + "/policy.qrf";
    const Shape shapes[] = {{"one line", kvc_shapes::one_line_policy}, {"one element per line", kvc_shapes::many_line_policy}};
    const struct {
        size_t megabytes;
        uint64_t runs;
    } sizes[] = {{1, 10}, {4, 4}, {16, 2}};

    bool all_met = true;
    double lowest = 1e9, highest = 0;
    for (const Shape &shape : shapes) {
        for (const auto &size : sizes) {
            write_file(policy, shape.make(size.megabytes << 20));
            const std::string what = std::string(shape.name) + ", " + std::to_string(size.megabytes) + " MB";
            const std::vector<bench::Result> best = compile_and_parse(what, size.runs, policy, output);
            if (size.megabytes >= kAimFromMegabytes)
                all_met = bench::PrintSlowdown(best[0], best[1], kAim) && all_met;
            else
                bench::PrintSlowdown(best[0], best[1]);
            double slowdown = best[0].NsPerOp() / best[1].NsPerOp();
            lowest = std::min(lowest, slowdown);
            highest = std::max(highest, slowdown);
        }
    }
    // Linear in size and alike for both shapes: the slowdowns of all six rows lie close together.
    printf("slowdowns from %.2fx to %.2fx over both shapes and all sizes; aim (%zu MB and more) %s\n", lowest,
           highest, kAimFromMegabytes, all_met ? "met" : "MISSED");

    bool generated_met = true;
    const struct {
        unsigned units;
        uint64_t runs;
    } generated[] = {{50, 6}, {200, 3}, {800, 2}};
    for (const auto &g : generated) {
        const std::string text = kvc_shapes::generated_policy(g.units);
        write_file(policy, text);
        compile(policy, output);
        check_generated_output(output, g.units);
        const kvc_shapes::GeneratedCounts n = kvc_shapes::generated_counts(g.units);
        printf("generated, %u units: %zu KB, %u packet rules, %u logging policies, %u filters, %u types, %u SSL "
               "targets, %u contexts\n",
               g.units, text.size() >> 10, n.packet_rules, n.log_policies, n.filters, n.apptypes, n.ssl_configs,
               n.contexts);
        const std::vector<bench::Result> best =
            compile_and_parse("generated, " + std::to_string(g.units) + " units", g.runs, policy, output);
        generated_met = bench::PrintSlowdown(best[0], best[1], kGeneratedAim) && generated_met;
    }
    printf("generated policies of every part: aim %s\n", generated_met ? "met" : "MISSED");
    unlink(policy.c_str());
    unlink(output.c_str());
    rmdir(dir.c_str());
    return 0;
}
