// Agent object model: the text-setter rule and the setter forms shared by every class.
#include "object_model.h"

#include <glib.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace KvaPluginAm {

namespace {

// The text rule into out: the decoded text, or the empty text for a null pointer or text that is
// not valid UTF-8. Decoded straight into out (wxString has no move, so a returned temporary
// would be copied). ASCII, the common case, is widened eight bytes at a time while it lasts.
void DecodeUtf8(const char *text, wxString &out) {
    if (text == nullptr) {
        out.clear();
        return;
    }
    const size_t length = strlen(text);  // no text has more characters than bytes
    wchar_t small[256];
    std::vector<wchar_t> large;
    wchar_t *wide = small;
    if (length > sizeof small / sizeof small[0]) {
        large.resize(length);
        wide = large.data();
    }
    const unsigned char *const bytes = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    for (uint64_t eight; i + 8 <= length; i += 8) {
        memcpy(&eight, bytes + i, 8);
        if (eight & 0x8080808080808080ull)
            break;
        for (size_t k = 0; k < 8; k++)
            wide[i + k] = bytes[i + k];
    }
    for (; i < length && bytes[i] < 0x80; i++)
        wide[i] = bytes[i];
    size_t n = i;
    if (i < length) {
        // Beyond ASCII: check the rest, then decode it.
        const char *rest = text + i;
        if (!g_utf8_validate(rest, static_cast<gssize>(length - i), nullptr)) {
            out.clear();
            return;
        }
        for (const char *const end = text + length; rest < end;) {
            if (static_cast<unsigned char>(*rest) < 0x80) {
                wide[n++] = static_cast<unsigned char>(*rest++);
            } else {
                wide[n++] = static_cast<wchar_t>(g_utf8_get_char(rest));
                rest = g_utf8_next_char(rest);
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
