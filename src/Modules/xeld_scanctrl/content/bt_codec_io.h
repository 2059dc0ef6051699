// What the decoders and encoders share: the reference characters, and the set-up of one call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

// The characters of reference ids 0 to 19, in id order.
extern const char bt_ref_chars[20];
// Their names for encoding, with the semicolon ("&amp;" ...).
extern const char *const bt_ref_names[20];
// Reverse table: character to id + 1, 0 for a character without a name (filled by bt_decode_init).
extern uint8_t bt_ref_ids[256];

// The encoding number as the codecs use it: 1 and 2 stay, anything else is 0.
inline int bt_codec_encoding(int encoding) {
    return encoding == BT_ENC_UTF16LE || encoding == BT_ENC_UTF16BE ? encoding : BT_ENC_UTF8;
}

// One codec call's buffers: the encoding number made one of 0, 1 and 2, and the input and the
// room taken in whole units unless that side holds raw bytes.
struct bt_codec_io {
    bt_codec_io(const void *in_, size_t in_len_, void *out_, size_t room_, int encoding_, bool raw_in,
                bool raw_out)
        : in(static_cast<const uint8_t *>(in_)),
          out(static_cast<uint8_t *>(out_)),
          encoding(bt_codec_encoding(encoding_)),
          unit(bt_unit_size(encoding)),
          in_len(raw_in ? in_len_ : bt_whole_units(in_len_, encoding)),
          room(raw_out ? room_ : bt_whole_units(room_, encoding)) {}

    const uint8_t *in;
    uint8_t *out;
    int encoding;
    size_t unit;
    size_t in_len;
    size_t room;
};
