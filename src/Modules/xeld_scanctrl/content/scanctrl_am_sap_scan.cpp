// The search for active content in a scanned object, routed by its data type. It never fails a
// scan: what cannot be typed takes the default route, and a full detection list still gets the
// verdict. A read that fails or is cut short counts the object as unscannable (status 4 unless the
// engine's scan that follows detects something), never as clean.
#include "sapscan.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_scan.h"
#include "xeld_log.h"

#include <stdio.h>

namespace {

constexpr int32_t kActiveContentStatus = 12;
constexpr int32_t kActiveContentKind = 12;
constexpr int32_t kActiveContentMajor = 8;
constexpr size_t kDefaultLimit = 1024;  // bytes the default route reads

void add_finding(xeld_scan_result *result, const char *name) {
    // A full list loses the name, never the verdict.
    (void)sctrl_scan_add_virus_info(result, nullptr, name, kActiveContentKind, kActiveContentMajor);
    result->status = kActiveContentStatus;
}

// The code of the error node of a reading the tree or the buffer had no room for.
constexpr int32_t kNoRoom = -12;

// A reading that stopped at a failed seek or read, or was cut short (forks the full tree refused,
// bytes passed over, the buffer full): the object was not wholly inspected. Counted once for the
// object, however many readings its route makes.
void note_failure(xeld_scan_result *result, const scan_read_failure &failure) {
    if (!failure.cut_short()) return;
    result->nr_unscannable++;
    char text[160];
    if (failure.failed) {
        snprintf(text, sizeof text, "active content: reading failed at offset %ju", (uintmax_t)failure.offset);
        (void)sctrl_scan_add_error_info(result, text, failure.rc);
        return;
    }
    snprintf(text, sizeof text, "active content: %u forked readings not made, %ju bytes passed over unscanned%s",
             (unsigned)failure.forks_refused, (uintmax_t)failure.unscanned,
             failure.buffer_full ? ", reading stopped with the buffer full" : "");
    (void)sctrl_scan_add_error_info(result, text, kNoRoom);
}

bool is_html(int32_t type, int32_t subtype) {
    if (type == 18 || type == 28) return true;
    if (type != -1) return false;
    for (int32_t s : {10, 12, 13, 15, 16, 17})
        if (subtype == s) return true;
    return false;
}

// Read once in the encoding a byte-order mark fixed (8-bit without one), and again in the
// sniffed encoding when there is no mark but the start looks like UTF-16.
void scan_html(SKIOPlugIn *plugin, xeld_scan_result *result, scan_read_failure *failure) {
    int encoding = 0;
    const int marked = sapscan_get_encoding(plugin, &encoding);
    int r = sapscan_scan_text(plugin, result->path, 0, marked, failure);
    if (r < 1 && encoding != marked) r = sapscan_scan_text(plugin, result->path, 0, encoding, failure);
    if (r < 1) {
        XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): no active content in HTML");
        return;
    }
    XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content in HTML = %d", r);
    // 11, the external style sheet, is kept though no scanner returns it now.
    add_finding(result, r == 11 ? "ZR_ACTIVE_CONTENT_EXTERNAL_XSL" : "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML");
}

// A GIF or Java archive: first the GIF-in-archive check, then script anywhere in the file.
void scan_gif_like(SKIOPlugIn *plugin, xeld_scan_result *result, bool jar, scan_read_failure *failure) {
    int r = jar ? sapscan_scan_gifar_jar(plugin, result->path, 0, failure)
                : sapscan_scan_gifar(plugin, result->path, 0, 0, failure);
    if (r > 0) {
        if (jar)
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content gifar in JAR = %d", r);
        else
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content gifar in GIF = %d", r);
        add_finding(result, "ZR_ACTIVE_CONTENT_GIFAR");
        return;
    }
    r = sapscan_scan_bin(plugin, result->path, 0, 0, failure);
    if (r <= 0) return;
    if (jar)
        XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content in JAR = %d", r);
    else
        XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content in GIF = %d", r);
    add_finding(result, "ZR_ACTIVE_CONTENT_SCRIPT_GIF");
}

}  // namespace

int am_engine_scan_active_content(SKIOPlugIn *plugin, xeld_scan_result *result) {
    if (!result) return 0;
    const int32_t type = result->true_type, subtype = result->sub_true_type;
    const char *path = result->path;
    scan_read_failure failure{};
    int r;
    if (is_html(type, subtype)) {
        scan_html(plugin, result, &failure);
    } else if (type == 4002) {
        if ((r = sapscan_scan_bin(plugin, path, 0, 0, &failure)) > 0) {
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content in JPEG = %d", r);
            add_finding(result, "ZR_ACTIVE_CONTENT_SCRIPT_JPEG");
        }
    } else if (type == 4049 || type == 6005) {
        scan_gif_like(plugin, result, type == 4049, &failure);
    } else if (type == 6015) {
        if (sapscan_scan_pdf(plugin, path, 0, 0, &failure) > 0) {
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found active content in PDF");
            add_finding(result, "ZR_ACTIVE_CONTENT_SCRIPT_PDF");
        }
    } else if (type == -1 && subtype == 1) {
        // A JavaScript file: the type is the finding, the file is not read.
        XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local(): found javascript(.js))");
        add_finding(result, "ZR_ACTIVE_CONTENT_JAVASCRIPT_FILE");
    } else if ((r = sapscan_scan_bin(plugin, path, kDefaultLimit, 0, &failure)) > 0) {
        XELD_LOG(LOG_NOTICE, "am_engine_scan_active_content(): found active content = %d", r);
        add_finding(result, "ZR_ACTIVE_CONTENT_SCRIPT");
    }
    // Not status 3 here: the engine's scan runs only while the status is 0, and its detection
    // must still win; the count makes the verdict 4 when nothing is found. A finding made before
    // the failure stands alone.
    if (result->status != kActiveContentStatus) note_failure(result, failure);
    return 0;
}
