// The data-type table of the content inspection: rows mapping a data type (type, subtype) to a
// MIME type and two extension lists. DataTypeTable and g_ulNumOfDtTable change only in the scan
// control module's init and destroy; scans read them without a lock.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define DT_BUILTIN_ROWS 220

// Extension lists are lower case, each extension between two ';' (";doc;dot;"), or "*" when
// any name fits; claimed_exts is consulted for the types whose exts is "*".
typedef struct dt_row {
    int32_t type;     // -1 the system's own refined types, -2 unknown
    int32_t subtype;  // -1 in a row: any subtype
    const char *mime_type;
    const char *exts;
    const char *claimed_exts;
} dt_row;

extern const dt_row *DataTypeTable;  // the rows in force; row 0 serves when none matches
extern int32_t g_ulNumOfDtTable;

// Whether row serves the data type: its type, and its subtype or -1.
static inline int dt_row_fits(const dt_row *row, int32_t type, int32_t subtype) {
    return row->type == type && (row->subtype == subtype || row->subtype == -1);
}

// The first row whose type is type and whose subtype is subtype or -1; none when no row fits
// (callers then take row 0's MIME type).
const dt_row *FindDataTypeRow(int32_t type, int32_t subtype);

// Resets the table, then applies the override file at path to a heap copy of the built-in rows:
// rows of its "[DataTypeTable]" section replace the row of the same pair or are appended. No
// path or no readable file keeps the built-in rows. 0 with the loaded (or built-in) rows in
// force; -1 when a copy failed and the built-in rows were put back.
int InitDataTypeTable(const char *path);
// Writes the table in force to path in the override file's format; -1 when it cannot.
int DumpDataTypeTable(const char *path);
// Back to the built-in rows, freeing a loaded copy and all its texts.
void ResetDataTypeTable(void);

XELD_EXTERN_C_END
