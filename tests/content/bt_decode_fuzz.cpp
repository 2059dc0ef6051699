// Fuzz target of the text codecs and matchers. Byte 0 picks the encoding and the flags, byte 1
// the output room and byte 2 where the input is cut into two chunks (and the sizes of many small
// ones); the rest is the text. Every call writes into a heap buffer of exactly the room, so that
// any write past the room or read past the input is caught. Each decoder's output over the whole
// input must be its output over any chunking of it: what a call leaves is given again with the
// next chunk, and a call that moves is followed by another, as a feed's next chunk comes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "bt_builtins.h"
#include "bt_decode.h"

namespace {

using Codec = size_t (*)(const void *, size_t, void *, size_t *, int, unsigned);
using StatefulCodec = size_t (*)(const void *, size_t, void *, size_t *, int, unsigned *);

void check(bool ok) {
    if (!ok) abort();
}

size_t run(Codec codec, const uint8_t *in, size_t len, size_t room, int encoding, unsigned flags) {
    std::vector<uint8_t> out(room);
    size_t out_len = room;
    size_t consumed = codec(in, len, out.data(), &out_len, encoding, flags);
    check(consumed <= len && out_len <= room);
    return consumed;
}

// Feeds the text as two chunks, the unconsumed rest fed again with the second, final on it.
void run_chunked(Codec codec, const uint8_t *in, size_t len, size_t cut, size_t room, int encoding,
                 unsigned flags) {
    std::vector<uint8_t> pending(in, in + cut);
    size_t consumed = run(codec, pending.data(), pending.size(), room, encoding, flags & ~BT_DECODE_FINAL);
    pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)consumed);
    pending.insert(pending.end(), in + cut, in + len);
    run(codec, pending.data(), pending.size(), room, encoding, flags | BT_DECODE_FINAL);
}

// A decoder with its flags by value or in a state word that the calls carry.
struct Decoder {
    Codec plain;
    StatefulCodec stateful;
};

// The output of the decoder over the text given in chunks of those sizes (final on the last).
std::string decode(const Decoder &d, const uint8_t *text, const std::vector<size_t> &chunks, size_t room,
                   int encoding, unsigned flags) {
    std::vector<uint8_t> pending;
    std::string output;
    unsigned state = flags & ~BT_DECODE_FINAL;
    size_t at = 0, total = 0;
    for (size_t n : chunks) total += n;
    for (size_t n : chunks) {
        pending.insert(pending.end(), text + at, text + at + n);
        at += n;
        const unsigned final = at == total ? BT_DECODE_FINAL : 0;
        for (;;) {
            std::vector<uint8_t> out(room);
            size_t out_len = room;
            unsigned call = state | final;
            size_t consumed = d.stateful ? d.stateful(pending.data(), pending.size(), out.data(), &out_len, encoding, &call)
                                         : d.plain(pending.data(), pending.size(), out.data(), &out_len, encoding, call);
            check(consumed <= pending.size() && out_len <= room);
            state = call & ~BT_DECODE_FINAL;
            output.append(out.begin(), out.begin() + (ptrdiff_t)out_len);
            pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)consumed);
            if (consumed == 0) break;  // more input wanted, or no room for what comes next
        }
    }
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool built = bt_builtins_init() == 0;
    check(built);
    if (size < 3) return 0;
    int encoding = data[0] & 3;
    if (encoding == 3) encoding = 0;
    unsigned flags = (data[0] >> 2) & 0xF;
    size_t room = data[1];
    const uint8_t *text = data + 3;
    size_t len = size - 3;
    size_t cut = len ? data[2] % (len + 1) : 0;

    const Codec encoders[] = {bt_html_encode, bt_base64_encode, bt_utf7_encode};
    for (Codec codec : encoders) {
        run(codec, text, len, room, encoding, flags);
        run_chunked(codec, text, len, cut, room, encoding, flags);
    }
    std::vector<size_t> small;
    std::minstd_rand gen(data[2]);
    for (size_t at = 0; at < len; at += small.back()) small.push_back(std::min<size_t>(len - at, 1 + gen() % 9));
    const Decoder decoders[] = {{bt_html_decode, nullptr}, {nullptr, bt_base64_decode}, {bt_url_decode, nullptr},
                                {nullptr, bt_utf7_decode}};
    for (const Decoder &d : decoders) {
        const std::string whole = decode(d, text, {len}, room, encoding, flags);
        check(decode(d, text, {cut, len - cut}, room, encoding, flags) == whole);
        check(decode(d, text, small, room, encoding, flags) == whole);
    }

    int sniffed = bt_sniff_encoding(text, len, flags & 1);
    check(sniffed >= -1 && sniffed <= 2);
    bt_html_decode_get_type(text, len, encoding);

    // The matchers over the same text: every built-in group of the encoding at its start.
    for (size_t i = 0; i < bt_builtin_group_count; ++i) {
        const bt_builtin_group &group = bt_builtin_groups[i];
        const bt_gstrs_t &g = group.groups[group.ngroups == 3 ? encoding : 0];
        const bt_str_t *row = nullptr;
        if (bt_gstrs_match(&g, text, len, flags & 1, &row) == 0 && row) check(row->size <= len);
    }
    int matched = 0;
    check(bt_str_search(&bt_str_html_cond_reveal_end[encoding], text, len, encoding, &matched) <= len);

    std::vector<uint8_t> converted(room);
    size_t converted_len = room;
    check(bt_convert(text, len, encoding, converted.data(), &converted_len, (encoding + 1) % 3) <= len);
    check(converted_len <= room);
    return 0;
}
