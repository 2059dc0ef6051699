// Agent core stand-in: the symmetric cipher for secret attributes. AES-256-GCM under a 32-byte
// key kept in a key file; every text gets a fresh random IV, and the output is
// IV (12 bytes) | cipher text | tag (16 bytes), so a changed byte is refused on deciphering.
#pragma once

#include <wx/stream.h>

#include <stddef.h>

namespace KvaCore {

// The key selector of the secret attributes; no other selector has a key.
enum { CRYPT_KEY_SECRETS = 2 };

// Enciphers (encrypt true) or deciphers length bytes at data and writes the result to out.
// option is accepted for the callers' shape and changes nothing. False, with the cause in the
// wx log, when the key cannot be had, the selector has no key, the cipher text is refused or
// out does not take the result.
bool Crypt_SymmKeyOp(const void *data, size_t length, wxOutputStream &out, bool encrypt,
                     bool option, int keySelector);
// The same, then wipes the length bytes at data, whatever the result.
bool Crypt_SymmKeyOp_and_Cleanse(void *data, size_t length, wxOutputStream &out, bool encrypt,
                                 bool option, int keySelector);

// The key file: by default "kva_core.key" in the library directory (XELDPrefix::GetLibDir, so
// below XELD_ROOT when that is set). A missing file is created with 32 random bytes and mode 0600; a file of another
// size, or open to group or others, is refused. NULL restores the default.
void Crypt_SetKeyFilePath(const char *path);
wxString Crypt_GetKeyFilePath();

}  // namespace KvaCore
