// The GIF-archive scanners: a ZIP header anywhere in a GIF, a GIF header at the start of a Java
// archive. Both patterns are 8-bit bytes, compared at a unit of the scanned encoding.
#include "bt_builtins.h"
#include "scan_pdf_gifar.h"

int scan_gifar(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
               int encoding) {
    (void)hist;
    size_t at = bt_char_find(cursor, len, 'P', encoding);
    *next = cursor + at;
    if (at >= bt_whole_units(len, encoding)) {
        SCAN_LOG(ctx, "bt_char_find('P',%d) = not found @%jd/%jd", encoding, SCAN_AT(ctx, *next));
        return 0;
    }
    SCAN_LOG(ctx, "bt_char_find('P',%d) = found @%jd/%jd", encoding, SCAN_AT(ctx, *next));
    int matched = 0;
    int rc = bt_str_match(&bt_str_pkzip, *next, len - at, &matched);
    SCAN_LOG(ctx, "bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd", encoding, rc, matched, SCAN_AT(ctx, *next));
    if (rc == 0) return matched ? 1 : 0;
    *next += bt_unit_size(encoding);
    return -1;
}

int scan_gifar_jar(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                   const uint8_t **next, int encoding) {
    (void)hist;
    *next = cursor;
    int matched = 0;
    int rc = bt_str_match(&bt_str_gif_87, cursor, len, &matched);
    SCAN_LOG(ctx, "bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd", encoding, rc, matched, SCAN_AT(ctx, cursor));
    if (rc == 0 && matched) return 1;
    rc = bt_str_match(&bt_str_gif_89, cursor, len, &matched);
    SCAN_LOG(ctx, "bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd", encoding, rc, matched, SCAN_AT(ctx, cursor));
    if (rc == 0) return matched ? 1 : 0;
    *next = cursor + bt_unit_size(encoding);
    return -1;
}
