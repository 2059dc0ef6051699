// The content manager: enciphers and deciphers the content files that ship with the daemon. A
// content file is the AES-256-GCM cipher text of the whole plain content and exactly as long: no
// header, no stored IV, no tag, and no tag is checked. Key and IV are read from the key file on
// every call, so the manager keeps no state and every operation may run on any thread.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Path of the key file: 32 key bytes followed by the 16-byte IV array (the cipher uses its first
// 12), readable by its owner only. NULL (the default) means "content.key" in the library
// directory, which XELD_ROOT moves like every install path.
XELD_API extern const char *xeld_content_key_file;

XELD_EXTERN_C_END

#ifdef __cplusplus
#include <string>

class XELD_API ContentMgr {
public:
    static constexpr int KeyLength = 32;
    static constexpr int IvLength = 16;
    static constexpr int KeyFileSize = KeyLength + IvLength;
    // Larger files are refused before anything is allocated for them.
    static constexpr int64_t MaxContentFileSize = 64 * 1024 * 1024;

    static ContentMgr *GetInstance();
    virtual ~ContentMgr();

    // xeld_content_key_file, or its default.
    static std::string GetKeyFilePath();

    // *outlen is the starting position in both in and out (every caller passes 0) and ends as the
    // number of bytes produced; out must hold at least inlen bytes.
    bool EncryptContentAES256GCM(const unsigned char *in, int32_t inlen, unsigned char *out,
                                 int32_t *outlen);
    bool DecryptContentAES256GCM(const unsigned char *in, int32_t inlen, unsigned char *out,
                                 int32_t *outlen);

    // A malloc'ed buffer of exactly *length plain bytes, no terminator; the caller frees it.
    bool DecryptFileToBuffer(const char *path, unsigned char **buffer, int32_t *length);
    // The output replaces out_path only whole (written beside it, then renamed); an out_path that
    // is there but no regular file is refused.
    bool DecryptFile(const char *in_path, const char *out_path);
    bool EncryptFile(const char *in_path, const char *out_path);

    ContentMgr(const ContentMgr &) = delete;
    ContentMgr &operator=(const ContentMgr &) = delete;

private:
    ContentMgr() {}
};
#endif
