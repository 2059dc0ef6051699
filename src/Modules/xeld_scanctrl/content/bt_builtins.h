// The built-in class tables, patterns and keyword groups that the content scanners share.
// bt_builtins_init fills them once at module start; afterwards they are only read, so any number
// of scans use them at once without a lock. Arrays of three are indexed by encoding number.
#pragma once

#include <stddef.h>

#include "bt_chars.h"
#include "bt_str.h"

extern bt_chars_t bt_chars_html_chars;
extern bt_chars_t bt_chars_uri_chars;
extern bt_chars_t bt_chars_meta_content_chars;
extern bt_chars_t bt_chars_js_chars;
extern bt_chars_t bt_chars_asp_chars;
extern bt_chars_t bt_chars_css_chars;
extern bt_chars_t bt_chars_pdf_chars;
extern bt_chars_t bt_chars_swift_chars;

// Encoding 0, case-sensitive.
extern bt_str_t bt_str_pkzip;
extern bt_str_t bt_str_pdf_script;
extern bt_str_t bt_str_gif_89;
extern bt_str_t bt_str_gif_87;

// Caseless, one per encoding.
extern bt_str_t bt_str_html_comment_end[3];
extern bt_str_t bt_str_html_comment_excl_end[3];
extern bt_str_t bt_str_html_style_end[3];
extern bt_str_t bt_str_html_cond_reveal_end[3];
extern bt_str_t bt_str_uri_charset[3];
extern bt_str_t bt_str_uri_base64[3];
extern bt_str_t bt_str_meta_content_url[3];
extern bt_str_t bt_str_meta_content_charset[3];
extern bt_str_t bt_str_meta_content_utf7[3];
extern bt_str_t bt_str_js_var[3];
extern bt_str_t bt_str_js_function[3];
extern bt_str_t bt_str_vbs_dim[3];
extern bt_str_t bt_str_vbs_end[3];
extern bt_str_t bt_str_asp_rem[3];
extern bt_str_t bt_str_asp_comment[3];
extern bt_str_t bt_str_asp_comment_end[3];
extern bt_str_t bt_str_asp_php[3];

// Encoding 0, case-sensitive.
extern bt_gstrs_t bt_gstrs_file_type_tags;
extern bt_gstrs_t bt_gstrs_pdf_js;

// Caseless, one per encoding.
extern bt_gstrs_t bt_gstrs_html_script_tags[3];
extern bt_gstrs_t bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs_t bt_gstrs_html_event_tags[3];
extern bt_gstrs_t bt_gstrs_html_attr_tags[3];
extern bt_gstrs_t bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs_t bt_gstrs_html_file_tags[3];
extern bt_gstrs_t bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs_t bt_gstrs_vbs_tags[3];
extern bt_gstrs_t bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs_t bt_gstrs_uri_charset_tags[3];
extern bt_gstrs_t bt_gstrs_asp_tags[3];
extern bt_gstrs_t bt_gstrs_css_tags[3];
extern bt_gstrs_t bt_gstrs_swift_tags[3];
extern bt_gstrs_t bt_gstrs_swift_mt940_tags[3];

// One keyword table and the groups compiled from it: one group (flags 0) or three (flags 0x8,
// 0x18, 0x28, index = encoding number).
struct bt_builtin_group {
    const char *name;  // the keyword table's name
    const bt_tag_t *rows;
    size_t count;
    bt_gstrs_t *groups;
    size_t ngroups;
};
extern const bt_builtin_group bt_builtin_groups[];
extern const size_t bt_builtin_group_count;

// Builds the reference tables of the decoders (bt_decode_init), fills every class table and
// compiles every pattern and group; a second call does nothing until bt_builtins_fini. Returns 0,
// or the first compile error: a pattern or group that failed stays empty and never matches.
int bt_builtins_init(void);
// Frees every pattern and group and the decoders' tables (bt_decode_fini).
void bt_builtins_fini(void);
