// Helpers shared by the global and the VM configuration conversion: lookups in the agent's object
// lists, text copies and the mapping of action codes. Text copies are UTF-8.
#include "am_config_convert.h"

#include <stdio.h>
#include <string.h>

#include "xeld_alloc.h"
#include "xeld_types.h"

KvaCore::CIdObject *find_idobject(int id, const KvaCore::XMLObjectList &list) {
    for (KvaCore::XMLObject *item : list.Children()) {
        KvaCore::CIdObject *entry = dynamic_cast<KvaCore::CIdObject *>(item);
        if (entry && entry->id == id) return entry;
    }
    return nullptr;
}

int get_idobject_index(int id, const KvaCore::XMLObjectList &list) {
    const std::vector<KvaCore::XMLObject *> &items = list.Children();
    for (size_t i = 0; i < items.size(); i++) {
        const KvaCore::CIdObject *entry = dynamic_cast<const KvaCore::CIdObject *>(items[i]);
        if (entry && entry->id == id) return (int)i;
    }
    return -1;
}

int count_idobject(const KvaCore::XMLObjectList &list) { return (int)list.Children().size(); }

const wxString *find_items(int id, const KvaCore::XMLObjectList &list) {
    // Through the base: a directory list's own second "items" is never the one read.
    const KvaCore::CIdNameItemsObject *entry =
        dynamic_cast<const KvaCore::CIdNameItemsObject *>(find_idobject(id, list));
    return entry ? &entry->items : nullptr;
}

std::string decimal_text(int32_t value) {
    char buffer[16];
    const int length = snprintf(buffer, sizeof buffer, "%d", value);
    return std::string(buffer, (size_t)length);
}

uint8_t daemon_action(int agent_action) {
    static const uint8_t kByAgentCode[] = {
        XELD_ACTION_NONE,         // 0: not an agent code
        XELD_ACTION_PASS,         // 1 pass
        XELD_ACTION_DELETE,       // 2 delete
        XELD_ACTION_QUARANTINE,   // 3 quarantine
        XELD_ACTION_CLEAN,        // 4 clean
        XELD_ACTION_DENY_ACCESS,  // 5 deny access
    };
    if (agent_action < 0 || agent_action >= (int)sizeof kByAgentCode) return XELD_ACTION_NONE;
    return kByAgentCode[agent_action];
}

bool utf8_text(const wxString &text, std::string &out) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    // The converter gives an empty buffer for a text it cannot encode.
    if (bytes.length() == 0 && !text.empty()) return false;
    out.assign(bytes.data(), bytes.length());
    return true;
}

char *copy_text(const wxString &text) {
    std::string bytes;
    if (!utf8_text(text, bytes)) return nullptr;
    return xeld_strdup(bytes.c_str());
}
