// Agent object model: the text-setter rule and the setter forms shared by every class.
#include "object_model.h"

#include <glib.h>

#include <vector>

namespace KvaPluginAm {

namespace {

// The text rule into out: the decoded text, or the empty text for a null pointer or text that is
// not valid UTF-8. Decoded straight into out (wxString has no move, so a returned temporary
// would be copied); ASCII, the common case, is widened in the same pass that checks it.
void DecodeUtf8(const char *text, wxString &out) {
    if (text == nullptr) {
        out.clear();
        return;
    }
    wchar_t small[256];
    std::vector<wchar_t> large;
    wchar_t *wide = small;
    size_t capacity = sizeof small / sizeof small[0];
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (; *p != 0 && *p < 0x80 && n < capacity; p++)
        wide[n++] = *p;
    if (*p != 0) {
        // Beyond ASCII or beyond the small buffer: check the rest, then decode it.
        const char *end = nullptr;
        if (!g_utf8_validate(reinterpret_cast<const char *>(p), -1, &end)) {
            out.clear();
            return;
        }
        const size_t most = n + static_cast<size_t>(end - reinterpret_cast<const char *>(p));
        if (most > capacity) {
            large.assign(wide, wide + n);
            large.resize(most);
            wide = large.data();
        }
        while (*p != 0) {
            if (*p < 0x80) {
                wide[n++] = *p++;
            } else {
                wide[n++] = static_cast<wchar_t>(g_utf8_get_char(reinterpret_cast<const char *>(p)));
                p = reinterpret_cast<const unsigned char *>(g_utf8_next_char(p));
            }
        }
    }
    out.assign(wide, n);
}

}  // namespace

wxString TextFromUtf8(const char *text) {
    wxString out;
    DecodeUtf8(text, out);
    return out;
}

void SetText(KvaCore::XMLObject &owner, wxString &member, const wxString &value) {
    if (&value != &member)
        member = value;
    owner.SetAttributeNull(&member, false);
}

void SetUtf8Text(KvaCore::XMLObject &owner, wxString &member, const char *text) {
    DecodeUtf8(text, member);
    owner.SetAttributeNull(&member, false);
}

}  // namespace KvaPluginAm
