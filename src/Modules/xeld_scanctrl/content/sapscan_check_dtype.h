// The data-type refinement: the engine's (type, subtype) of a file refined by its signature, its
// content and its extension, into an engine pair or one of the system's own (-1, 1..17).
// Needs the built-in tables; reads the file only through its file access plug-in.
#pragma once

#include <stdint.h>

#include "sk_ioplugin.h"

// The system's own refined types: type -1 and these subtypes.
enum {
    DT_OWN_TYPE = -1,
    DT_OWN_JAVASCRIPT = 1,
    DT_OWN_ECMASCRIPT = 2,
    DT_OWN_SAR = 4,
    DT_OWN_ALF = 5,
    DT_OWN_OTF = 6,
    DT_OWN_KEP = 7,
    DT_OWN_SIM = 8,
    DT_OWN_SAP_SHORTCUT = 9,
    DT_OWN_XML = 10,
    DT_OWN_NOT_TEXT = 11,
    DT_OWN_SVG = 12,
    DT_OWN_XSL = 13,
    DT_OWN_VBSCRIPT = 14,
    DT_OWN_XHTML = 15,
    DT_OWN_CSV = 16,
    DT_OWN_HTA = 17,
};

// Refines *type and *subtype in place; extension is the file's (a leading dot and case do not
// matter) or none. Returns 0: the result is the pair.
int sapscan_check_dtype(SKIOPlugIn *plug_in, const char *extension, int32_t *type, int32_t *subtype);
