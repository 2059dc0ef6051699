// The data-type refinement. Steps in order: the first 128 bytes (signatures, byte-order mark or
// sniffed encoding), the text-file classifier for the engine's text-like types, the script or
// SWIFT check by the pair that gives, and last the extension. An I/O failure keeps the engine's
// pair for the extension step; nothing here fails the scan.
#include "sapscan_check_dtype.h"

#include <strings.h>

#include "bt_builtins.h"
#include "bt_decode.h"
#include "plugin_io.h"
#include "scan_stream.h"
#include "scan_text_type.h"
#include "xeld_log.h"

namespace {

constexpr size_t kHeadBytes = 128;
constexpr size_t kCheckLimit = 4096;

// Engine types the refinement reads.
constexpr int32_t kCom = 5, kPlainText = 18, kText = 28, kUnknownEngine = 117, kUnknown = -2, kZip = 4003;
constexpr int32_t kHtml = 1;      // subtype of (28, 1)
constexpr int32_t kAnySub = -1;   // subtype of the plain pairs produced
constexpr int32_t kSilverlight = 3;

// Signature ids of bt_gstrs_file_type_tags.
enum { kSigSar = 1, kSigKep = 2, kSigSim = 3, kSigUtf8 = 4, kSigUtf16le = 5, kSigUtf16be = 6 };

struct Pair {
    int32_t type, subtype;
    bool is(int32_t t, int32_t s) const { return type == t && subtype == s; }
    bool own(int32_t s) const { return type == DT_OWN_TYPE && subtype == s; }
};

class Extension {
public:
    explicit Extension(const char *text) : text_(text && *text == '.' ? text + 1 : text) {}
    bool given() const { return text_ && *text_; }
    bool is(const char *name) const { return given() && strcasecmp(text_, name) == 0; }
    bool script() const { return is("js") || is("es"); }

private:
    const char *text_;
};

// What the first bytes tell: the encoding to read in and the mark to pass over.
struct Head {
    size_t mark = 0;
    int encoding = BT_ENC_UTF8;
    int sniffed = BT_ENC_UTF8;
};

// Step 3: the text-file classifier's verdict on the engine's text-like types.
Pair classify_content(SKIOPlugIn *plug_in, const Extension &ext, const Head &head, Pair pair, int *matched) {
    const int32_t t = pair.type;
    if ((t == kPlainText || t == kText) && ext.script()) return pair;
    if (t != kPlainText && t != kText && t != kCom && t != kUnknownEngine && t != kUnknown && t != DT_OWN_TYPE)
        return pair;
    int lines = 0;
    const int m = check_text_file(plug_in, head.mark, head.encoding, head.sniffed, &lines);
    *matched = m;
    if (m & TT_XHTML) return {DT_OWN_TYPE, DT_OWN_XHTML};
    if (m & TT_XSL) return {DT_OWN_TYPE, DT_OWN_XSL};
    if (m & TT_SVG) return {DT_OWN_TYPE, DT_OWN_SVG};
    if (m & TT_XML) return {DT_OWN_TYPE, DT_OWN_XML};
    if (m & TT_HTA) return {DT_OWN_TYPE, DT_OWN_HTA};
    if (m & TT_HTML) return {kText, kHtml};
    if (m != 0) {
        if (pair.is(kText, kHtml)) return pair;
        if ((m & TT_CSV) && (lines > 1 || ext.is("csv"))) return {DT_OWN_TYPE, DT_OWN_CSV};
        return {kText, kAnySub};
    }
    // Not text.
    if (t == kCom) return ext.is("com") ? pair : Pair{DT_OWN_TYPE, DT_OWN_NOT_TEXT};
    if (t == kPlainText || t == kText || pair.own(DT_OWN_CSV))
        return ext.script() ? pair : Pair{DT_OWN_TYPE, DT_OWN_NOT_TEXT};
    return pair;
}

// Step 4: JavaScript or VBScript in text.
Pair check_script(SKIOPlugIn *plug_in, const Head &head, Pair pair) {
    XELD_LOG(LOG_NOTICE, "[SCAN] re-classify text file (encoding=%d) doing: skd_type(%d.%d)", head.encoding,
             pair.type, pair.subtype);
    const int r = scan_file(plug_in, nullptr, kCheckLimit, head.encoding, scan_script_buf_for_type);
    if (r > 0 && (r & SCRIPT_TYPE_JS)) pair = {DT_OWN_TYPE, DT_OWN_JAVASCRIPT};
    else if (r > 0 && (r & SCRIPT_TYPE_VBS)) pair = {DT_OWN_TYPE, DT_OWN_VBSCRIPT};
    XELD_LOG(LOG_NOTICE, "[SCAN] re-classify text file done: skd_type(%d.%d)", pair.type, pair.subtype);
    return pair;
}

// Step 5: a SWIFT payment file is text, whatever its control characters.
Pair check_swift(SKIOPlugIn *plug_in, const Head &head, Pair pair) {
    XELD_LOG(LOG_NOTICE, "[SCAN] re-classify file (encoding=%d) doing: skd_type(%d.%d)", head.encoding, pair.type,
             pair.subtype);
    int r = scan_file(plug_in, nullptr, kCheckLimit, head.encoding, scan_swift_buf_for_message);
    if (r > 0 && (r & SWIFT_MATCHED)) {
        pair = {kText, kAnySub};
    } else {
        XELD_LOG(LOG_NOTICE, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) doing: skd_type(%d.%d)",
                 head.encoding, pair.type, pair.subtype);
        r = scan_file(plug_in, nullptr, kCheckLimit, head.encoding, scan_text_buf_for_swift_mt940);
        if (r > 0 && (r & SWIFT_MATCHED)) pair = {kText, kAnySub};
        XELD_LOG(LOG_NOTICE, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) done: skd_type(%d.%d)",
                 head.encoding, pair.type, pair.subtype);
    }
    XELD_LOG(LOG_NOTICE, "[SCAN] re-classify file done: skd_type(%d.%d)", pair.type, pair.subtype);
    return pair;
}

// Steps 3 to 6, after the first bytes gave no signature of the system's own types. The script
// and the SWIFT check are alternatives, chosen by the pair the content gave.
Pair refine_by_content(SKIOPlugIn *plug_in, const Extension &ext, const Head &head, Pair pair) {
    int matched = 0;
    pair = classify_content(plug_in, ext, head, pair, &matched);
    XELD_LOG(LOG_NOTICE, "[SCAN] re-classify(%d) done: skd_type(%d.%d) matched =%d", head.encoding, pair.type,
             pair.subtype, matched);
    const int32_t t = pair.type;
    if (((t == kText && pair.subtype != kHtml) || t == kPlainText || pair.own(DT_OWN_CSV)) && !ext.script())
        return check_script(plug_in, head, pair);
    if ((t == kCom || t == kUnknownEngine || t == kUnknown || (t == DT_OWN_TYPE && pair.subtype != DT_OWN_CSV)) &&
        ext.is("txt"))
        return check_swift(plug_in, head, pair);
    return pair;
}

// Step 7: names the system gives its own types.
Pair refine_by_extension(const Extension &ext, Pair pair) {
    if (!ext.given()) return pair;
    if (pair.type == DT_OWN_TYPE && pair.subtype != DT_OWN_CSV) return pair;
    if (pair.type == kPlainText || pair.type == kText || pair.own(DT_OWN_CSV)) {
        if (ext.is("js")) return {DT_OWN_TYPE, DT_OWN_JAVASCRIPT};
        if (ext.is("es")) return {DT_OWN_TYPE, DT_OWN_ECMASCRIPT};
        if (pair.is(kText, kHtml)) return pair;
        if (ext.is("alf")) return {DT_OWN_TYPE, DT_OWN_ALF};
        if (ext.is("otf")) return {DT_OWN_TYPE, DT_OWN_OTF};
        if (ext.is("sap") || ext.is("sapc")) return {DT_OWN_TYPE, DT_OWN_SAP_SHORTCUT};
        return pair;
    }
    if (pair.type == kZip && ext.is("xap")) pair.subtype = kSilverlight;
    return pair;
}

}  // namespace

int sapscan_check_dtype(SKIOPlugIn *plug_in, const char *extension, int32_t *type, int32_t *subtype) {
    if (!type || !subtype) return 0;
    const Extension ext(extension);
    Pair pair{*type, *subtype};

    uint8_t bytes[kHeadBytes];
    int64_t got = plugin_seek(plug_in, 0, 0, 0) ? plugin_read(plug_in, bytes, sizeof bytes) : -1;
    if (got >= 0) {
        const bt_str_t *row = nullptr;
        const int rc = bt_gstrs_match(&bt_gstrs_file_type_tags, bytes, (size_t)got, 1, &row);
        const int id = rc == 0 && row ? (int)row->id : 0;
        XELD_LOG(LOG_NOTICE, "bt_gstrs_match(bt_gstrs_file_type_tags,1,%d) = %d,%d@0", (int)got, rc, id);
        Head head;
        switch (id) {
        case kSigSar:
            pair = {DT_OWN_TYPE, DT_OWN_SAR};
            break;
        case kSigKep:
            pair = {DT_OWN_TYPE, DT_OWN_KEP};
            break;
        case kSigSim:
            pair = {DT_OWN_TYPE, DT_OWN_SIM};
            break;
        case kSigUtf8:
        case kSigUtf16le:
        case kSigUtf16be:
            head.mark = row->size;
            head.encoding = id == kSigUtf8 ? BT_ENC_UTF8 : id == kSigUtf16le ? BT_ENC_UTF16LE : BT_ENC_UTF16BE;
            head.sniffed = head.encoding;
            break;
        default:
            head.sniffed = bt_sniff_encoding(bytes, (size_t)got, 1);
            break;
        }
        if (id != kSigSar && id != kSigKep && id != kSigSim) {
            XELD_LOG(LOG_NOTICE, "[SCAN] re-classify(%d,%d) doing: skd_type(%d.%d)", head.encoding, head.sniffed,
                     pair.type, pair.subtype);
            pair = refine_by_content(plug_in, ext, head, pair);
        }
    }
    XELD_LOG(LOG_NOTICE, "check_dtype() done: dt_type(%d,%d)", pair.type, pair.subtype);
    pair = refine_by_extension(ext, pair);
    *type = pair.type;
    *subtype = pair.subtype;
    return 0;
}
