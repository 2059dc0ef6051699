// Whole-file scanners of the content inspection run by scan_file: a JavaScript action in a PDF,
// and a file that is both a GIF image and a Java archive. Each returns 1 when it finds its target,
// 0 for more data and -1 to be called again from the moved cursor.
#pragma once

#include "scan_ctx.h"

// A JavaScript key ("/JS" and its #-escaped spellings) followed by a value that carries script: a
// string, a hex string, an indirect object reference, or a name starting "/SCRIPT".
int scan_pdf(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
             int encoding);
// A ZIP local-file header ("PK", 3, 4) anywhere in a GIF image.
int scan_gifar(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
               int encoding);
// A GIF header at the start of a Java archive (run with a limit of 6 bytes).
int scan_gifar_jar(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                   const uint8_t **next, int encoding);
