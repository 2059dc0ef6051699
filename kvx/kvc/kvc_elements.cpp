// Filter compiler: the XML reader's callbacks. A small state machine in the compile state decides
// which handler takes a nested element; top-level elements and every close are handled here. A
// close acts on its element's name whatever happened at the start, so an element refused at its
// start still changes the state and the scope depth when it closes.
#include <string.h>
#include <strings.h>

#include "kvc.h"

namespace {

using NestedHandler = void (*)(pinfo *p, const XML_Char *name, const XML_Char **attributes);

// Handlers of the elements nested in each parse state; state 0 is handled here. A state without
// a handler refuses every element.
const NestedHandler nested_handlers[PS_COUNT] = {
    nullptr,            // top level: handled here
    parseTypedef,       // type definition
    parsePayloadFilter, // context, sub or exec
    parsePayloadFilter, // payload filter
    parsePacketFilter,  // packet engine
    parsePacketRule,    // packet filter
    parseConType,       // application type
    parseLoggingPolicy, // logging policy
    nullptr,            // never entered
    parseUserList,      // user list
};

bool same_name(const char *name, const char *wanted, bool any_case) {
    return any_case ? strcasecmp(name, wanted) == 0 : strcmp(name, wanted) == 0;
}

void accept_and_ignore(pinfo *, const XML_Char **) {}

void enter_packet_engine(pinfo *p, const XML_Char **) { p->state = PS_PACKET_ENGINE; }

// Compared in this order.
const kvc_element top_level_elements[] = {
    {"conType", false, start_apptype},
    {"sslConfig", false, start_ssl_config},
    {"filter", false, start_filter},
    {"payloadfilter", true, start_filter},
    {"fset", false, accept_and_ignore},
    {"PacketEngine", true, enter_packet_engine},
    {"SystemSetting", true, parse_system_setting},
    {"context", false, start_context},
    {"InterfaceConfig", true, parse_interface_config},
};

void start_top_level(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    if (!start_element(p, top_level_elements, sizeof top_level_elements / sizeof top_level_elements[0], name,
                       attributes))
        errf(p, "unrecognised element");
}

// Room for 16 more type-table entries: grows by half, the first time to 32 entries. A preloaded
// table arrives without room, so it grows until the room is there.
bool reserve_type_entries(pinfo *p) {
    Array<kvx_type_entry> &t = p->type_entries;
    if (t.count + 16 < t.capacity)
        return true;
    int64_t now = t.capacity;
    while (t.count + 16 >= now)
        now = now ? now + (now + 1) / 2 : 32;
    if (now > INT32_MAX)
        return false;
    void *grown = realloc(t.data, size_t(now) * sizeof(kvx_type_entry));
    if (!grown)
        return false;
    t.data = static_cast<kvx_type_entry *>(grown);
    memset(t.data + t.capacity, 0, size_t(now - t.capacity) * sizeof(kvx_type_entry));
    t.capacity = int32_t(now);
    return true;
}

void free_name(char **name) {
    free(*name);
    *name = nullptr;
}

kvc_close_result close_context(pinfo *p) {
    scope_leave(p);
    p->state = PS_TOP;
    if (p->contexts.count > 1) {
        kvx_context &last = p->contexts[p->contexts.count - 1];
        if (last.code == uint32_t(p->instructions.count))
            last.code = 0;
    }
    free_name(&p->erfu.context);
    end_code(p);
    return KVC_CLOSE_ENDED;
}

// Each close adds the presets again.
kvc_close_result close_packet_engine(pinfo *p) {
    p->state = PS_TOP;
    add_preset_log_policies(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_logging_policy(pinfo *p) {
    end_logging_policy(p);
    p->state = PS_PACKET_ENGINE;
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_packet_filter(pinfo *p) {
    end_packet_rule(p);
    p->state = PS_PACKET_ENGINE;
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_user_list(pinfo *p) {
    p->state = PS_PACKET_ENGINE;
    end_user_list(p);
    return KVC_CLOSE_BLOCK;
}

constexpr uint32_t kAnyState = 0;
constexpr uint32_t kFilterState = 1u << PS_PAYLOAD_FILTER;
constexpr uint32_t kCodeStates = 1u << PS_CODE | 1u << PS_PAYLOAD_FILTER;
constexpr uint32_t kTypedefState = 1u << PS_TYPEDEF;
constexpr uint32_t kApptypeState = 1u << PS_APPTYPE;

struct Close {
    // Compared as the start compared it, so that a start matched without regard to case is
    // also closed (its close tag repeats the start tag's spelling). Null: any rule element.
    const char *name;
    bool any_case;
    uint32_t states; // parse states in which the row applies, a bit each; kAnyState for all
    bool in_rule;    // the row applies only inside a rule
    kvc_close_result (*close)(pinfo *p);
};

// The first row that applies closes the element.
const Close closes[] = {
    {nullptr, false, kFilterState, true, end_rule},
    {"if", false, kCodeStates, false, end_if},
    {"for", false, kCodeStates, false, end_for},
    {"sub", false, kAnyState, false, close_sub},
    {"context", false, kAnyState, false, close_context},
    {"filter", false, kAnyState, false, end_filter},
    {"payloadfilter", true, kAnyState, false, end_filter},
    {"PacketEngine", true, kAnyState, false, close_packet_engine},
    {"LoggingPolicy", false, kAnyState, false, close_logging_policy},
    {"PacketFilter", false, kAnyState, false, close_packet_filter},
    {"UserList", false, kAnyState, false, close_user_list},
    {"conType", false, kAnyState, false, close_apptype},
    {"sslConfig", false, kAnyState, false, close_apptype},
    {"fwd", false, kApptypeState, false, close_fwd},
    {"bwd", false, kApptypeState, false, close_bwd},
    {"if", false, kTypedefState, false, close_type_if},
    {"case", false, kAnyState, false, close_case},
    {"choice", false, kAnyState, false, close_choice},
    {"limit", false, kAnyState, false, close_limit},
    {"tokbuf", false, kAnyState, false, close_tokbuf},
    {"while", false, kAnyState, false, close_while},
    {"try", false, kAnyState, false, close_try},
    {"exec", false, kAnyState, false, close_exec},
    {"type", false, kAnyState, false, close_type},
};

bool applies(const pinfo *p, const Close &c, const char *name) {
    if (c.name ? !same_name(name, c.name, c.any_case) : !is_rule_element(name))
        return false;
    if (c.states != kAnyState && !(c.states & (1u << p->state)))
        return false;
    return !c.in_rule || (p->scope & kScopeRule);
}

} // namespace

bool start_element(pinfo *p, const kvc_element *table, size_t rows, const XML_Char *name, const XML_Char **attributes) {
    for (size_t row = 0; row < rows; ++row)
        if (same_name(name, table[row].name, table[row].any_case)) {
            table[row].start(p, attributes);
            return true;
        }
    return false;
}

void text(void *data, const XML_Char *characters, int length) {
    pinfo *p = static_cast<pinfo *>(data);
    if (length <= 0 || !text_append(&p->pending_text, characters, size_t(length)))
        return;
    if (characters[length - 1] == '\n')
        processTextData(p);
}

namespace {

void start_named(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    processTextData(p);
    if (!reserve_type_entries(p)) {
        errf(p, "alloc typetab failed");
        return;
    }
    if (p->state == PS_TOP) {
        start_top_level(p, name, attributes);
        return;
    }
    NestedHandler handler = p->state > 0 && p->state < PS_COUNT ? nested_handlers[p->state] : nullptr;
    if (!handler) {
        errf(p, "unrecognised element");
        return;
    }
    handler(p, name, attributes);
}

} // namespace

// The element's name is at hand for messages about its attributes while it starts.
void start(void *data, const XML_Char *name, const XML_Char **attributes) {
    pinfo *p = static_cast<pinfo *>(data);
    p->element = name;
    start_named(p, name, attributes);
    p->element = nullptr;
}

void end(void *data, const XML_Char *name) {
    pinfo *p = static_cast<pinfo *>(data);
    processTextData(p);
    bool emitted = p->instructions.count > p->block_start && (p->state == PS_TYPEDEF || p->state == PS_APPTYPE);
    end_type_block(p);
    kvc_close_result result = KVC_CLOSE_BLOCK;
    for (const Close &c : closes)
        if (applies(p, c, name)) {
            result = c.close(p);
            break;
        }
    if (result == KVC_CLOSE_REFUSED)
        return;
    if (result == KVC_CLOSE_BLOCK && emitted)
        end_code(p);
    p->block_start = p->instructions.count;
}
