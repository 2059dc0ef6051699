// Text helpers of the event conversions: fixed-size record fields read within their size, texts
// in the process locale's multibyte encoding to and from the object model, NULL in log lines.
#pragma once

#include <string.h>

#include <string>

#include <wx/string.h>

#include <kva_core/xml_object.h>

#include "xeld_types.h"

// A fixed-size text field as a NUL-terminated text, read within the field.
template <size_t N>
struct FieldText {
    explicit FieldText(const char (&field)[N]) {
        const size_t n = strnlen(field, N);
        memcpy(text, field, n);
        text[n] = '\0';
    }
    const char *c_str() const { return text; }
    char text[N + 1];
};
template <size_t N>
FieldText(const char (&)[N]) -> FieldText<N>;

// A record's VM id field into an event's VM id: at most 47 characters, always NUL-terminated.
// Zero-padded as strncpy pads, without its truncation warning at inlined call sites.
inline void CopyVmId(const KvAm_VmId from, KvAm_VmId to) {
    memset(to, 0, sizeof(KvAm_VmId));
    memcpy(to, from, strnlen(from, sizeof(KvAm_VmId) - 1));
}

// A text in the process locale's encoding (NULL: the empty text).
wxString TextFromLocale(const char *text);
// Setter form of the same: member := TextFromLocale(text), then marked present on its owner.
// Decoded straight into the member where it can be (no temporary text to copy).
void SetLocaleText(KvaCore::XMLObject &owner, wxString &member, const char *text);

// UTF-8 bytes (as the object model writes them) in the process locale's encoding.
std::string LocaleFromUtf8(const char *bytes, size_t length);

inline const char *OrNull(const char *text) { return text ? text : "(null)"; }
