// Process exclusion lists: a VM parse that rebuilds the wildcard list from N kernel entries and N
// list items, beside splitting and copying the same texts into a vector, for N = 1,000 and 10,000.
// The rebuild runs under the module's write lock while every scan waits, so it must stay linear.
// Also the ini reader over large files (read at the module's init, during the daemon's start): a
// 64 MiB line beside one pass of fread and memchr over the same file, and a 1 GiB file whose first
// line holds a NUL beside a 4 KiB file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.h"
#include "exception_config_handler.h"
#include "exception_info_proc.h"
#include "xeld_config.h"

namespace {

struct Texts {
    std::string kernel;  // N entries separated by '|'
    std::string list;    // N items separated by ','
};

Texts MakeTexts(size_t n) {
    Texts texts;
    char entry[96];
    for (size_t i = 0; i < n; i++) {
        snprintf(entry, sizeof entry, "/opt/vendor-%06zu/*/bin/daemon", i);
        texts.kernel += (i ? "|" : "") + std::string(entry);
        snprintf(entry, sizeof entry, "/srv/app-%06zu/*/run", i);
        texts.list += (i ? "," : "") + std::string(entry);
    }
    return texts;
}

void SplitInto(const std::string &text, char separator, std::vector<std::string> &out) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(separator, begin);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

xeld_vm_config *NewVm(const Texts &texts) {
    xeld_vm_config *vm = xeld_event_new_vm_config("bench", 1);
    vm->am_config[0] = xeld_event_new_am_config();
    vm->am_config[0]->exception_proc_list = strdup(texts.list.c_str());
    vm->realtime_scan_index[0] = 0;
    vm->kernel_exclude_process = strdup(texts.kernel.c_str());
    return vm;
}

// One size: the texts, the VM record that carries them, and the two sides to time.
struct Size {
    size_t n;
    uint64_t repeats;
    Texts texts;
    xeld_vm_config *vm;
    char name[2][64];
};

void Prepare(Size &size) {
    size.texts = MakeTexts(size.n);
    size.vm = NewVm(size.texts);
    snprintf(size.name[0], sizeof size.name[0], "ParseVMConfig, %zu + %zu entries", size.n, size.n);
    snprintf(size.name[1], sizeof size.name[1], "split and copy, %zu + %zu entries", size.n, size.n);
}

bench::Result Parse(ExceptionConfigHandler &handler, const Size &size) {
    return bench::Measure(size.name[0], size.repeats, [&](uint64_t r) {
        for (uint64_t i = 0; i < r; i++) handler.ParseVMConfig(size.vm);
    });
}

bench::Result Copy(const Size &size) {
    return bench::Measure(size.name[1], size.repeats, [&](uint64_t r) {
        for (uint64_t i = 0; i < r; i++) {
            std::vector<std::string> out;
            SplitInto(size.texts.kernel, '|', out);
            SplitInto(size.texts.list, ',', out);
            bench::Keep(out);
        }
    });
}

double NsPerEntry(const bench::Result &r, const Size &size) { return r.NsPerOp() / (2 * size.n); }

bench::Result ReadIni(const char *name, const std::string &path, uint64_t repeats) {
    return bench::Measure(name, repeats, [&](uint64_t r) {
        for (uint64_t i = 0; i < r; i++) {
            FILE *file = fopen(path.c_str(), "r");
            std::vector<std::string> lines;
            exception_read_ini_lines(file, "bench.ini", &lines);
            fclose(file);
            bench::Keep(lines);
        }
    });
}

bench::Result ScanFile(const char *name, const std::string &path, uint64_t repeats) {
    return bench::Measure(name, repeats, [&](uint64_t r) {
        std::vector<char> block(64 * 1024);
        for (uint64_t i = 0; i < r; i++) {
            FILE *file = fopen(path.c_str(), "r");
            size_t ends = 0;
            for (size_t n; (n = fread(block.data(), 1, block.size(), file)) > 0;)
                ends += memchr(block.data(), '\n', n) != nullptr;
            fclose(file);
            bench::Keep(ends);
        }
    });
}

// The ini reader's costs against their baselines; false when an aim was missed.
bool BenchIniReading() {
    char folder[] = "/tmp/xeld-ini-bench-XXXXXX";
    if (!mkdtemp(folder)) return false;
    const std::string long_line = std::string(folder) + "/long.ini", nul = std::string(folder) + "/nul.ini",
                      small = std::string(folder) + "/small.ini";
    FILE *file = fopen(long_line.c_str(), "w");
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 64; i++) fwrite(chunk.data(), 1, chunk.size(), file);
    fputs("*\n/opt/*/bin\n", file);
    fclose(file);
    file = fopen(nul.c_str(), "w");
    fwrite("x\0", 1, 2, file);
    fclose(file);
    bool made = truncate(nul.c_str(), 1ll << 30) == 0;
    file = fopen(small.c_str(), "w");
    for (int i = 0; i < 4096 / 16; i++) fprintf(file, "/opt/%08d/*\n", i);
    fclose(file);

    const std::vector<bench::Result> r = bench::Fastest(5, {
        [&] { return ReadIni("ini reader, a 64 MiB line", long_line, 4); },
        [&] { return ScanFile("fread and memchr, the same file", long_line, 4); },
        [&] { return ReadIni("ini reader, 1 GiB, NUL in line 1", nul, 200); },
        [&] { return ReadIni("ini reader, 4 KiB of patterns", small, 200); },
    });
    printf("== exclusion ini reader, fastest of 5 rounds\n");
    bool met = bench::PrintSlowdown(r[0], r[1], 2.0);
    met = bench::PrintSlowdown(r[2], r[3], 3.0) && met;
    unlink(long_line.c_str());
    unlink(nul.c_str());
    unlink(small.c_str());
    rmdir(folder);
    return made && met;
}

}  // namespace

int main() {
    ExceptionConfigHandler handler;
    handler.ParseArg("wildcard_exception_enable=1");
    Size sizes[2] = {{1000, 1000, {}, nullptr, {}}, {10000, 100, {}, nullptr, {}}};
    for (Size &size : sizes) Prepare(size);

    // Fastest of five rounds, the four runs taken in turns, so that both sizes of both sides meet
    // the same load of this shared machine.
    const int kRounds = 5;
    const double kAim = 1.25;
    const std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return Parse(handler, sizes[0]); },
        [&] { return Copy(sizes[0]); },
        [&] { return Parse(handler, sizes[1]); },
        [&] { return Copy(sizes[1]); },
    });
    printf("== process exclusion lists: VM parse, fastest of %d rounds\n", kRounds);
    bench::PrintLoad();
    for (int i = 0; i < 2; i++) bench::PrintRatio(r[2 * i], r[2 * i + 1]);
    const double parse_growth = NsPerEntry(r[2], sizes[1]) / NsPerEntry(r[0], sizes[0]);
    const double copy_growth = NsPerEntry(r[3], sizes[1]) / NsPerEntry(r[1], sizes[0]);
    const bool met = parse_growth <= kAim * copy_growth;
    printf("  growth per entry from 1,000 to 10,000: ParseVMConfig %.2f, split and copy %.2f (1.00 is linear; "
           "aim: at most %.2fx the baseline's)%s\n",
           parse_growth, copy_growth, kAim, met ? "" : "  MISSED");

    bool sizes_right = true;
    for (const Size &size : sizes) {
        handler.ParseVMConfig(size.vm);
        sizes_right = sizes_right && handler.Holders()[0]->GetWildcardList().size() == 2 * size.n;
        xeld_event_free_vm_config(size.vm);
    }
    if (!sizes_right) {
        fprintf(stderr, "unexpected list size\n");
        return 1;
    }
    BenchIniReading();
    return 0;
}
