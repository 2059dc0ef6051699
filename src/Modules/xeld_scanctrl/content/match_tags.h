// The tag matcher of the text-type check: the HTML-file keyword groups at one position of a
// buffer, a keyword counting only when a delimiter follows it. Needs the built-in groups.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Matches at data + pos the group bt_gstrs_html_file_tags (anywhere non-zero) or
// bt_gstrs_html_file_leading_tags (at the start of a file) in encoding, with final 1. A keyword
// counts only when a character follows it before end and that character is no ASCII letter or
// digit, nor a colon for id 2 ("<html:x" is another element). Returns its id (a tag bit) or 0.
int match_tags(int anywhere, const uint8_t *data, size_t pos, size_t end, int encoding);
