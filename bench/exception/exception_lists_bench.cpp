// Process exclusion lists: a VM parse that rebuilds the wildcard list from N kernel entries and N
// list items, beside splitting and copying the same texts into a vector, for N = 1,000 and 10,000.
// The rebuild runs under the module's write lock while every scan waits, so it must stay linear.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "exception_config_handler.h"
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
    return 0;
}
