// The process-wide table of engine library versions and the engine list file "engines.xml" of
// the working directory, which this module only updates (installation creates it).
#pragma once

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define SCTRL_ENGINE_LIST_FILE "engines.xml"
#define SCTRL_SCAN_ENGINE_SONAME "liborve.so"
#define SCTRL_FILTER_ENGINE_SONAME "libfenq.so"

// Records text as the version of the scan engine library; returns text.
const char *SetScanEngineVersion(const char *text);

// Adds the filtering engine's version to the table, then sets the "version" attribute of every
// child of "Engines" whose "soname" is in the table and saves the file. A missing or malformed
// file is logged and left as it is.
void WriteEngineVersions(void);

XELD_EXTERN_C_END
