// Agent object model: the text-setter rule and the setter forms shared by every class.
#include "object_model.h"

#include <glib.h>

namespace KvaPluginAm {

wxString TextFromUtf8(const char *text) {
    if (text == nullptr || !g_utf8_validate(text, -1, nullptr))
        return wxString();
    return wxString::FromUTF8Unchecked(text);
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
