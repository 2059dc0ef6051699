// Text codecs of the content inspection: character references, base64, percent-escapes, UTF-7,
// and the sniffer that tells 8-bit text from UTF-16. Every decoder works on a chunk of a stream:
// it reports the input bytes it consumed and the output bytes it wrote, never writes past the room,
// and leaves a construct cut by the end of the chunk unconsumed unless the call is final.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

// Flags of the decoders (bit 0 of every decoder's flags is "final": no more data comes).
enum {
    BT_DECODE_FINAL = 0x1,
    BT_HTML_DROP_WS = 0x2,         // bt_html_decode: drop TAB, LF and CR, literal or referenced
    BT_BASE64_STOP_PERCENT = 0x2,  // bt_base64_decode: any percent sign ends decoding
    BT_BASE64_STOP_WHITE = 0x4,    // bt_base64_decode: white space ends decoding
    // bt_base64_decode's state, set on return: an invalid character ended decoding, so every later
    // call of the stream takes its input whole and writes nothing.
    BT_BASE64_ENDED = 0x8,
};

// bt_utf7_decode's state word, read on entry and updated on return.
enum {
    BT_UTF7_FINAL = 0x1,
    BT_UTF7_SHIFTED = 0x2,  // inside a shifted sequence
};

// bt_html_encode's flags for characters that have no reference name.
enum {
    BT_HTML_ENCODE_HEX = 0x4,  // "&#x%x;"
    BT_HTML_ENCODE_DEC = 0x8,  // "&#%u;"
};

// Ids of the reference names: 0 to 19 the reference characters, then the numeric openers.
enum {
    BT_REF_CHARS = 20,
    BT_REF_HEX = 20,  // "&#x"
    BT_REF_DEC = 21,  // "&#"
};

// Builds the reference-name groups and tables once; a second call does nothing until
// bt_decode_fini. Returns 0 or the first compile error.
int bt_decode_init(void);
void bt_decode_fini(void);

// Value of the digit at p (one whole unit): 0-9, with hex also a-f and A-F as 10-15; -1 otherwise.
int bt_hex_digit(const void *p, int encoding, int hex);
// Reads digits of base 16 (hex) or 10, accumulating *value = *value * base + digit from the value
// passed in (32 bits, wrapping). Returns the bytes of digits read.
size_t bt_decode_number(const void *in, size_t in_len, uint32_t *value, int encoding, int hex);
size_t bt_decode_hex(const void *in, size_t in_len, uint32_t *value, int encoding);
size_t bt_decode_dec(const void *in, size_t in_len, uint32_t *value, int encoding);
// For the percent sign at p followed by two hexadecimal digits: *value = that byte, returns 3
// units in bytes; otherwise *value = '%', returns 1 unit. p must hold three whole units.
size_t bt_decode_pct(const void *p, uint32_t *value, int encoding);

// All decoders: (in, in_len, out, &out_len, encoding, flags). *out_len holds the room on entry and
// the bytes written on return; the result is the bytes of input consumed. encoding is the input's.

// Character references replaced; the output is in the input's encoding.
size_t bt_html_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned flags);
// When p starts with an ampersand, the id of the reference name there (matched as final), else -1.
int bt_html_decode_get_type(const void *p, size_t len, int encoding);
// Base64 groups decoded into bytes. *state holds the flags (final, the stops) and BT_BASE64_ENDED,
// read on entry and updated on return, as bt_utf7_decode keeps its shifted state.
size_t bt_base64_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                        unsigned *state);
// Percent-escapes decoded; the output is always encoding 0 (UTF-8).
size_t bt_url_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                     unsigned flags);
// UTF-7 decoded into the input's encoding; *state carries BT_UTF7_FINAL and BT_UTF7_SHIFTED.
size_t bt_utf7_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned *state);

// 0, 1 or 2 (the encoding number) of the text in buf, or -1 when more data is needed.
int bt_sniff_encoding(const void *buf, size_t len, int final);

// Encoders (same signature as the decoders; the output is in the given encoding).
// Each reference character becomes its name; other characters stay, or become numeric references
// with BT_HTML_ENCODE_HEX or BT_HTML_ENCODE_DEC.
size_t bt_html_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned flags);
// Bytes to standard base64 with "=" padding, written in the units of encoding; a trailing group
// of fewer than 3 bytes is encoded only when final.
size_t bt_base64_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                        unsigned flags);
// Text to UTF-7 in the same encoding: printable ASCII stays ("+" becomes "+-"), every other run of
// characters becomes "+", the base64 of its UTF-16 units and "-".
size_t bt_utf7_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned flags);

// Read at most n decimal or hexadecimal digits of 8-bit text and set *end after them; the value is
// computed in 32 bits below 10 decimal or 9 hexadecimal digits, in 64 bits otherwise.
uint64_t bt_dec(const char *p, size_t n, const char **end);
uint64_t bt_hex(const char *p, size_t n, const char **end);
