// Fuzz target of the process exclusion lists: a VM record whose process exclusion list and kernel
// text come from the input (first byte: allow-blank flag), parsed by the configuration handler.
// Checks that the wildcard list never holds one text twice and that no item outgrows its buffer.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "exception_config_handler.h"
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
