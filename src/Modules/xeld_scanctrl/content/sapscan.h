// The inspection's own entry points: start-up and shutdown of its tables, and one scanner run over
// a file through the scan engine's file access plug-in. Each scan builds and frees its own context
// tree, so any number run at once after sapscan_scan_init.
#pragma once

#include <stddef.h>

#include "scan_stream.h"
#include "sk_ioplugin.h"

// The XSLT hook, the decoders' tables, every class table, pattern and group. Returns 0 (compile
// results are not checked: a pattern that failed never matches).
int sapscan_scan_init(void);
// Frees what sapscan_scan_init built.
void sapscan_scan_fini(void);

// scan_file results (> 0 found) of the active-content reading, the GIF-archive checks and the
// PDF scanner; limit 0 reads the whole file. failure, when given, takes a failed seek or read.
int sapscan_scan_text(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                      scan_read_failure *failure = nullptr);
int sapscan_scan_bin(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                     scan_read_failure *failure = nullptr);
int sapscan_scan_gifar(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                       scan_read_failure *failure = nullptr);
int sapscan_scan_gifar_jar(SKIOPlugIn *plug_in, const char *name, int encoding, scan_read_failure *failure = nullptr);
int sapscan_scan_pdf(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                     scan_read_failure *failure = nullptr);

// *encoding: the encoding to read the file in, from its byte-order mark or else its first 128
// bytes. Returns the encoding a mark fixed (0 without a mark, and for a file that cannot be read).
int sapscan_get_encoding(SKIOPlugIn *plug_in, int *encoding);
