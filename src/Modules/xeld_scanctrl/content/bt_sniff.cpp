// The encoding sniffer: UTF-16 text of mostly ASCII characters has a zero byte in every pair, on
// the odd side for little-endian and on the even side for big-endian.
#include "bt_decode.h"

namespace {
constexpr size_t kSniffBytes = 128;
}

int bt_sniff_encoding(const void *buf, size_t len, int final) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t n = len < kSniffBytes ? len : kSniffBytes;
    size_t z0 = 0, z1 = 0;
    for (size_t i = 0; i < n; i += 2) {
        // A last odd byte sits at an even offset and so counts toward z0.
        if (p[i] == 0) ++z0;
        if (i + 1 < n && p[i + 1] == 0) ++z1;
        size_t seen = i + 2 < n ? i + 2 : n;
        if (seen >= 8 && z0 + z1 == 0) return 0;
        if (z0 > 3 && z1 > 3) return 0;
    }
    if (n < kSniffBytes && !final) return -1;
    // Whole pairs only: a last odd byte is no pair.
    size_t pairs = n / 2;
    if (z1 * 2 > pairs && z0 < 4) return 1;
    if (z0 * 2 > pairs && z1 < 4) return 2;
    return 0;
}
