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

// Loads the table from the override file at path, or keeps the built-in rows; 0 on success.
int InitDataTypeTable(const char *path);
// Writes the table in force to path in the override file's format; -1 when it cannot.
int DumpDataTypeTable(const char *path);
// Back to the built-in rows, freeing a loaded copy.
void ResetDataTypeTable(void);

XELD_EXTERN_C_END
