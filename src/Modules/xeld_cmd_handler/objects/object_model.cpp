// Agent object model: the text-setter rule and the setter forms shared by every class.
#include "object_model.h"

#include <glib.h>

#include <vector>

namespace KvaPluginAm {

wxString TextFromUtf8(const char *text) {
    const char *end = nullptr;
    if (text == nullptr || !g_utf8_validate(text, -1, &end))
        return wxString();
    // Decoded here in one pass: the bridge sets dozens of texts per record it sends.
    const size_t length = static_cast<size_t>(end - text);
    wchar_t small[256];
    std::vector<wchar_t> large;
    wchar_t *wide = small;
    if (length > sizeof small / sizeof small[0]) {
        large.resize(length);
        wide = large.data();
    }
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; n++) {
        if (*p < 0x80) {
            wide[n] = *p++;
        } else {
            const gunichar c = g_utf8_get_char(reinterpret_cast<const char *>(p));
            p = reinterpret_cast<const unsigned char *>(g_utf8_next_char(p));
            wide[n] = static_cast<wchar_t>(c);
        }
    }
    return wxString(wide, n);
}

void SetText(KvaCore::XMLObject &owner, wxString &member, const wxString &value) {
    if (&value != &member)
        member = value;
    owner.SetAttributeNull(&member, false);
}

void SetUtf8Text(KvaCore::XMLObject &owner, wxString &member, const char *text) {
    member = TextFromUtf8(text);
    owner.SetAttributeNull(&member, false);
}

}  // namespace KvaPluginAm
