// The reference characters shared by the HTML decoder and encoder (built by bt_decode_init).
#pragma once

#include <stdint.h>

// The characters of reference ids 0 to 19, in id order.
extern const char bt_ref_chars[20];
// Their names for encoding, with the semicolon ("&amp;" ...).
extern const char *const bt_ref_names[20];
// Reverse table: character to id + 1, 0 for a character without a name (filled by bt_decode_init).
extern uint8_t bt_ref_ids[256];
