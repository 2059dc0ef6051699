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

// Nanoseconds per entry of the parse and of the baseline.
std::pair<double, double> Run(ExceptionConfigHandler &handler, size_t n, uint64_t repeats) {
    const Texts texts = MakeTexts(n);
    xeld_vm_config *vm = NewVm(texts);
    char name[2][64];
    snprintf(name[0], sizeof name[0], "ParseVMConfig, %zu + %zu entries", n, n);
    snprintf(name[1], sizeof name[1], "split and copy, %zu + %zu entries", n, n);
    bench::Result parse = bench::Measure(name[0], repeats, [&](uint64_t r) {
        for (uint64_t i = 0; i < r; i++) handler.ParseVMConfig(vm);
    });
    bench::Result copy = bench::Measure(name[1], repeats, [&](uint64_t r) {
        for (uint64_t i = 0; i < r; i++) {
            std::vector<std::string> out;
            SplitInto(texts.kernel, '|', out);
            SplitInto(texts.list, ',', out);
            bench::Keep(out);
        }
    });
    bench::PrintRatio(parse, copy);
    if (handler.Holders()[0]->GetWildcardList().size() != 2 * n) fprintf(stderr, "unexpected list size\n");
    xeld_event_free_vm_config(vm);
    return {parse.NsPerOp() / (2 * n), copy.NsPerOp() / (2 * n)};
}

}  // namespace

int main() {
    ExceptionConfigHandler handler;
    handler.ParseArg("wildcard_exception_enable=1");
    printf("== process exclusion lists: VM parse\n");
    const auto small = Run(handler, 1000, 200);
    const auto large = Run(handler, 10000, 20);
    printf("  growth per entry from 1,000 to 10,000: ParseVMConfig %.2f, split and copy %.2f (1.00 is linear)\n",
           large.first / small.first, large.second / small.second);
    return 0;
}
