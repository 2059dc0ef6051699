// Agent core stand-in: hex conversion and file opening.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <stdio.h>

namespace KvaCore {

// Two hex digits per byte, high nibble first; upper-case digits when upperCase is set.
wxString toHexString(const wxMemoryBuffer &bytes, bool upperCase);
// The bytes of a text of hex digit pairs (either case); an empty buffer when the text has an
// odd length or a character that is not a hex digit.
wxMemoryBuffer fromHexString(const wxString &text);

// fopen(3).
FILE *kvFopen(const char *path, const char *mode);

}  // namespace KvaCore
