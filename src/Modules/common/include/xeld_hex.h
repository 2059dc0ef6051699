// Digests as hexadecimal text and back: two digits a byte, no separators.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Writes n bytes as 2n digits and a NUL into out, which holds 2n + 1 bytes: lower-case digits when
// lower is non-zero, upper-case otherwise. No bytes (n <= 0 or bytes NULL) write an empty text.
XELD_API void hash_binary_to_string(const unsigned char *bytes, char *out, int32_t n, int lower);

// Reads n pairs of hexadecimal digits (either case) from text into n bytes of out. A pair that is
// not two digits, or lies past the end of the text, leaves its byte equal to the one before it
// (0 for the first); nothing past the text's NUL is read.
XELD_API void hash_string_to_binary(const char *text, unsigned char *out, int32_t n);

XELD_EXTERN_C_END
