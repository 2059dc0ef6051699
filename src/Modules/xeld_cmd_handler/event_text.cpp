// Text helpers of the event conversions. In a UTF-8 locale (the daemon's) the object model's
// one-pass UTF-8 decoder gives what the C library's conversion gives (invalid bytes: the empty
// text), at a fraction of its cost.
#include "event_text.h"

#include <langinfo.h>

#include "object_model.h"

namespace {

bool LocaleIsUtf8() { return strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

}  // namespace

wxString TextFromLocale(const char *text) {
    if (!text) return wxString();
    if (LocaleIsUtf8()) return KvaPluginAm::TextFromUtf8(text);
    return wxString(text, wxConvLibc);
}

void SetLocaleText(KvaCore::XMLObject &owner, wxString &member, const char *text) {
    if (text && LocaleIsUtf8())
        KvaPluginAm::SetUtf8Text(owner, member, text);
    else
        KvaPluginAm::SetText(owner, member, TextFromLocale(text));
}

std::string LocaleFromUtf8(const char *bytes, size_t length) {
    if (LocaleIsUtf8()) return std::string(bytes, length);
    const wxCharBuffer converted = wxString::FromUTF8(bytes, length).mb_str(wxConvLibc);
    return converted.data() ? std::string(converted.data()) : std::string();
}
