// Agent core stand-in: hex conversion and file opening.
#include "kva_core/util.h"

#include <glib.h>

namespace KvaCore {

// Turns bytes into hex text and back, and opens files; the functions share no state, and
// fromHexString takes back what toHexString gives in either case.
wxString toHexString(const wxMemoryBuffer &bytes, bool upperCase) {
    const char *digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    // Unsigned, so that a byte such as 0xf0 shifts to index 15 and not to a negative one.
    const unsigned char *data = static_cast<const unsigned char *>(bytes.GetData());
    wxString text;
    text.reserve(2 * bytes.GetDataLen());
    for (size_t i = 0; i < bytes.GetDataLen(); i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

wxMemoryBuffer fromHexString(const wxString &text) {
    wxMemoryBuffer bytes;
    // An empty text passes and also gives an empty buffer, so a caller cannot tell it from a
    // refused one.
    if (text.length() % 2 != 0)
        return bytes;
    for (size_t i = 0; i < text.length(); i += 2) {
        const wxUniChar high = text[i], low = text[i + 1];
        // Must come before the narrowing casts: U+0141 cut to its low byte would pass as 'A'.
        if (!high.IsAscii() || !low.IsAscii())
            return wxMemoryBuffer();
        const char h = static_cast<char>(high.GetValue()), l = static_cast<char>(low.GetValue());
        if (!g_ascii_isxdigit(h) || !g_ascii_isxdigit(l))
            return wxMemoryBuffer();
        // "3f" gives 3 << 4 | 15, the byte 63.
        bytes.AppendByte(static_cast<char>(g_ascii_xdigit_value(h) << 4 | g_ascii_xdigit_value(l)));
    }
    return bytes;
}

FILE *kvFopen(const char *path, const char *mode) { return fopen(path, mode); }

}  // namespace KvaCore
