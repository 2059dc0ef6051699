// Filter compiler: the policy's contexts. Row 0 of the context array is never used, so that
// context index 0 means none; a context is found by its id and by its name. Its code is the text
// between its tags, which starts at the instruction count when the context is recorded.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kvc.h"

namespace {

constexpr uint32_t kContextOnUpdate = 0x40000000u;
constexpr uint32_t kContextOnSubtree = 0x20000000u;
constexpr uint32_t kContextOnLocked = 0x10000000u;

void set_scope_depth(pinfo *p, uint64_t depth) {
    const uint64_t flags = (uint64_t(1) << kScopeDepthShift) - 1;
    p->scope = (p->scope & flags) | depth << kScopeDepthShift;
}

// "byvar": a prefix, a "/" and a name; the prefix goes into the pool followed by an empty string.
void table_variable(pinfo *p, kvx_context *c, const char *value) {
    const char *slash = strrchr(value, '/');
    if (!slash) {
        errf(p, "missing '/' in tbl var %s", value);
        return;
    }
    c->prefix = addstr_nt(p, std::string(value, size_t(slash - value)).c_str());
    addstr_nt(p, "");
    c->name = addstr_nt(p, slash + 1);
}

} // namespace

void start_context(pinfo *p, const XML_Char **attributes) {
    kvx_context c = {};
    const char *id = nullptr, *name = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *attribute = a[0], *value = a[1];
        if (strcmp(attribute, "id") == 0) {
            id = value;
            c.id = uint32_t(numattr(p, attribute, value));
        } else if (strcmp(attribute, "on_update") == 0) {
            c.flags |= kContextOnUpdate;
        } else if (strcmp(attribute, "on_locked") == 0) {
            if (boolattr(value))
                c.flags |= kContextOnLocked;
        } else if (strcmp(attribute, "on_context") == 0) {
            int depends = smap_find(&p->context_names, value);
            if (depends < 0)
                errf(p, "dependent context %s not previously defined", value);
            else
                c.depends = uint32_t(depends);
        } else if (strcmp(attribute, "on_subtree") == 0) {
            c.flags |= kContextOnSubtree;
            c.prefix = addstr_nt(p, value);
        } else if (strcmp(attribute, "byvar") == 0) {
            table_variable(p, &c, value);
        } else if (strcmp(attribute, "name") == 0) {
            name = value;
            free(p->erfu.context);
            p->erfu.context = xstrdup(value);
        } else if (strcmp(attribute, "cache") == 0) {
            c.cache = uint32_t(numattr(p, attribute, value));
        } else {
            errf(p, "unrecognised context attribute");
        }
    }
    if (!id)
        errf(p, "missing id attribute");
    if (!name)
        errf(p, "missing name attribute");
    if (!id || !name)
        return;
    if (p->contexts.count == 0)
        p->contexts.add();
    c.code = uint32_t(p->instructions.count);
    *p->contexts.add() = c;
    int index = p->contexts.count - 1;
    imap_add(&p->context_ids, int(c.id), index);
    smap_add(&p->context_names, name, index);
    p->state = PS_CODE;
    set_scope_depth(p, 1);
}
