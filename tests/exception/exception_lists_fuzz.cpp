// Fuzz target of the process exclusion lists. First byte 0x80 clear: a VM record whose process
// exclusion list and kernel text come from the input (bit 0: allow-blank flag), parsed by the
// configuration handler; checks that the wildcard list never holds one text twice and that no item
// outgrows its buffer. Set: the rest is an ini file's text, read by the ini reader; checks that
// every line kept is a wildcard line of at most 4095 characters without a NUL or a line end.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "exception_config_handler.h"
#include "exception_info_proc.h"
#include "exception_records.h"

// Interning keeps every new list item, and GLib drops its old quark arrays on purpose when the
// table grows; those are the only allocations of GLib here.
extern "C" const char *__lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ExceptionConfigHandler *handler = [] {
        ExceptionConfigHandler *h = new ExceptionConfigHandler;
        h->ParseArg("wildcard_exception_enable=1");
        return h;
    }();
    if (size == 0) return 0;
    if (data[0] & 0x80) {
        FILE *file = fmemopen((void *)(data + 1), size - 1, "rb");
        if (!file) return 0;
        std::vector<std::string> lines;
        exception_read_ini_lines(file, "fuzz.ini", &lines);
        fclose(file);
        for (const std::string &line : lines)
            if (line.size() > 4095 || line.find_first_of(std::string("\0\r\n", 3)) != std::string::npos ||
                line.find('*') == std::string::npos || (!line.empty() && line.back() == ' '))
                __builtin_trap();
        return 0;
    }
    const std::string input((const char *)data + 1, size - 1);
    const size_t cut = input.find('\n');
    const std::string list = input.substr(0, cut).c_str();  // up to a NUL, as a C text
    const std::string kernel = cut == std::string::npos ? "" : input.substr(cut + 1).c_str();

    xeld_test::VmSpec spec = {kernel.c_str(), nullptr, {{1, list.c_str(), (int8_t)(data[0] & 1)}}};
    xeld_test::VmPtr vm(xeld_test::NewVm(spec));
    handler->UpdateVMConfig(vm.get());

    const ExceptionInfoBase *proc = handler->Holders()[0];
    const ExceptionPatternList &wildcards = proc->GetWildcardList();
    if (std::set<std::string>(wildcards.begin(), wildcards.end()).size() != wildcards.size()) __builtin_trap();
    for (const std::string &item : proc->GetPolicyList())
        if (item.size() > 1023 || (item.empty() && !(data[0] & 1))) __builtin_trap();
    return 0;
}
