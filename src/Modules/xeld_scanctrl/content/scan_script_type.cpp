// The script-text classifier: JavaScript is "var" plus a function definition that opens its
// body, VBScript "dim" plus a block end or a function line. State 0 stops only at the start
// letters of its class, so "var" counts only with a lower-case "v"; the keyword tests themselves
// are case-insensitive. Whole state in the context: state and flag bits 0 to 3.
#include "bt_builtins.h"
#include "scan_step.h"
#include "scan_text_type.h"

namespace {

enum {
    kKeyword = 0,        // scan_js_keyword
    kSpaceFuncname = 1,  // skip_js_space_funcname
    kFuncname = 2,       // skip_js_funcname
    kSpaceParen = 3,     // skip_js_space_parenthesis
    kArgs = 4,           // skip_js_function_args
    kSpaceBrace = 5,     // skip_js_space_brace
    kVbsEnd = 6,         // scan_vbs_end_block
};
constexpr uint64_t kVar = 0x1, kFunction = 0x2, kDim = 0x4, kVbsBlock = 0x8;

// Classes of bt_chars_js_chars.
constexpr unsigned kStart = 0x1, kIdent = 0x2, kSpace = 0x4, kLineEnd = 0x8;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }
bool is_word(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool in_class(int c, unsigned bits) { return c >= 0 && (bt_chars_js_chars.mask[c] & bits) != 0; }

// A keyword pair completes: the classifier's result, else go on.
int pair_result(const scan_ctx *ctx, uint64_t other, int result) { return ctx->flags & other ? result : -1; }

// Skips the class, moving cursor and len; false when nothing else is left.
bool skip_class(scan_ctx *ctx, unsigned bits, const uint8_t *&cursor, size_t &len, int e) {
    const size_t skipped = bt_chars_skip(&bt_chars_js_chars, bits, cursor, len, e);
    cursor += skipped;
    len -= skipped;
    if (bt_whole_units(len, e) > 0) return true;
    SCAN_LOG(ctx, "bt_chars_skip(0x%x,%d) = not end @%jd/%jd", bits, e, SCAN_AT(ctx, cursor));
    return false;
}

struct Keyword {
    int letter;
    bt_str_t *patterns;
    uint64_t bit;
    const char *name;
};
const Keyword kKeywords[] = {
    {'d', bt_str_vbs_dim, kDim, "bt_str_vbs_dim"},
    {'e', bt_str_vbs_end, kVbsBlock, "bt_str_vbs_end"},
    {'f', bt_str_js_function, kFunction, "bt_str_js_function"},
    {'v', bt_str_js_var, kVar, "bt_str_js_var"},
};

int scan_js_keyword(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
                    int e) {
    const size_t unit = bt_unit_size(e);
    const size_t whole = bt_whole_units(len, e);
    const size_t at = bt_chars_find(&bt_chars_js_chars, kStart, cursor, len, e);
    *next = cursor + at;
    if (at >= whole) {
        SCAN_LOG(ctx, "bt_chars_find(0x%x,%d) = not found @%jd/%jd", kStart, e, SCAN_AT(ctx, *next));
        return 0;
    }
    const uint8_t *p = cursor + at;
    const size_t rest = len - at;
    const int letter = bt_unit_char(p, e) | 0x20;
    SCAN_LOG(ctx, "bt_chars_find(0x%x,%d) = %x @%jd/%jd", kStart, e, (unsigned)letter, SCAN_AT(ctx, p));
    const Keyword *keyword = nullptr;
    for (const Keyword &k : kKeywords)
        if (k.letter == letter) keyword = &k;
    if (!keyword || (ctx->flags & keyword->bit)) {
        *next = p + unit;
        return -1;
    }
    const bt_str_t *pattern = &keyword->patterns[e];
    int matched = 0;
    const int rc = bt_str_match(pattern, p, rest, &matched);
    SCAN_LOG(ctx, "bt_str_match(%s[%d]) = %d,%d@%jd/%jd", keyword->name, e, rc, matched, SCAN_AT(ctx, p));
    if (rc == 0 && !matched) return 0;
    if (rc != 0) {
        *next = p + unit;
        return -1;
    }
    if (p >= hist + unit) {
        const int prev = bt_unit_char(p - unit, e);
        SCAN_LOG(ctx, "Checking function(): prev_pbrk=0x%02X", (unsigned)bt_unit_value(p - unit, e));
        if (is_word(prev)) {  // inside a longer word ("redim")
            *next = p + unit;
            return -1;
        }
    }
    const uint8_t *after = p + pattern->size;
    if (pattern->size + unit > bt_whole_units(rest, e)) return 0;
    const int c = bt_unit_char(after, e);
    SCAN_LOG(ctx, "Checking function(): next_pbrk=0x%02X", (unsigned)bt_unit_value(after, e));
    *next = after + unit;  // past the keyword and the character after it
    switch (keyword->bit) {
    case kDim:
        if (!is_blank(c)) return -1;
        ctx->flags |= kDim;
        return pair_result(ctx, kVbsBlock, SCRIPT_TYPE_VBS);
    case kVar:
        if (!is_blank(c)) return -1;
        ctx->flags |= kVar;
        return pair_result(ctx, kFunction, SCRIPT_TYPE_JS);
    case kVbsBlock:
        if (is_blank(c)) ctx->state = kVbsEnd;
        return -1;
    default:  // function
        if (c == '(') ctx->state = kArgs;
        else if (is_blank(c)) ctx->state = kSpaceFuncname;
        return -1;
    }
}

// After "function" and a blank: the name, or "(" at once.
int skip_js_space_funcname(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                           const uint8_t **next, int e) {
    const bool more = skip_class(ctx, kSpace | kLineEnd, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    const int c = bt_unit_char(cursor, e);
    ctx->state = c == '(' ? kArgs : in_class(c, kIdent) ? kFuncname : kKeyword;
    *next = cursor + bt_unit_size(e);
    return -1;
}

int skip_js_funcname(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next, int e) {
    const bool more = skip_class(ctx, kIdent, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    const int c = bt_unit_char(cursor, e);
    ctx->state = c == '(' ? kArgs : is_blank(c) ? kSpaceParen : kKeyword;
    *next = cursor + bt_unit_size(e);
    return -1;
}

int skip_js_space_parenthesis(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                              const uint8_t **next, int e) {
    const bool more = skip_class(ctx, kSpace | kLineEnd, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    ctx->state = bt_unit_char(cursor, e) == '(' ? kArgs : kKeyword;
    *next = cursor + bt_unit_size(e);
    return -1;
}

int skip_js_function_args(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                          const uint8_t **next, int e) {
    const bool more = skip_class(ctx, kIdent | kSpace | kLineEnd, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    const int c = bt_unit_char(cursor, e);
    if (c == ')') ctx->state = kSpaceBrace;
    else if (c != ',') ctx->state = kKeyword;
    *next = cursor + bt_unit_size(e);
    return -1;
}

// After the parameter list: "{" opens a JavaScript body, a line end makes a VBScript function
// line (the state stays, so that a "{" on a later line still counts).
int skip_js_space_brace(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                        const uint8_t **next, int e) {
    const bool more = skip_class(ctx, kSpace, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    const int c = bt_unit_char(cursor, e);
    *next = cursor + bt_unit_size(e);
    if (c == '\n' || c == '\r') {
        ctx->flags |= kVbsBlock;
        return pair_result(ctx, kDim, SCRIPT_TYPE_VBS);
    }
    ctx->state = kKeyword;
    if (c != '{') return -1;
    ctx->flags |= kFunction;
    return pair_result(ctx, kVar, SCRIPT_TYPE_JS);
}

// After "end" and a blank: "sub" or "if" and a blank close a VBScript block.
int scan_vbs_end_block(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next, int e) {
    const size_t unit = bt_unit_size(e);
    const bool more = skip_class(ctx, kSpace, cursor, len, e);
    *next = cursor;
    if (!more) return 0;
    const int final = scan_final(ctx);
    const bt_str_t *row = nullptr;
    const int rc = bt_gstrs_match(&bt_gstrs_vbs_tags[e], cursor, len, final, &row);
    SCAN_LOG(ctx, "bt_gstrs_match(bt_gstrs_vbs_tags[%d],%x) = %d,%d@%jd/%jd", e, final, rc,
             row ? (int)row->id : 0, SCAN_AT(ctx, cursor));
    if (rc != 0) {
        *next = cursor + unit;
        ctx->state = kKeyword;
        return -1;
    }
    if (!row) return 0;
    if (row->size + unit > bt_whole_units(len, e)) return 0;  // what follows the word decides
    *next = cursor + row->size;
    ctx->state = kKeyword;
    if (!is_blank(bt_unit_char(cursor + row->size, e))) return -1;
    ctx->flags |= kVbsBlock;
    return pair_result(ctx, kDim, SCRIPT_TYPE_VBS);
}

// The steps by state, in the order of the state numbers.
const scan_fn kSteps[] = {scan_js_keyword,           skip_js_space_funcname, skip_js_funcname,
                          skip_js_space_parenthesis, skip_js_function_args,  skip_js_space_brace,
                          scan_vbs_end_block};

}  // namespace

int scan_script_buf_for_type(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                             const uint8_t **next, int encoding) {
    const int e = scan_encoding(encoding);
    if (ctx->state < sizeof kSteps / sizeof kSteps[0]) return kSteps[ctx->state](ctx, hist, cursor, len, next, e);
    *next = cursor + len;
    return 0;
}
