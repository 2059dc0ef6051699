// Fuzz target of the settings parser: the bytes as an ini file, then as one settings list.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "xeld_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    XeldSettings settings;
    if (size > 0) {
        FILE *file = fmemopen((void *)data, size, "r");
        if (file) {
            xeld_read_ini_stream(settings, file, "fuzz.ini");
            fclose(file);
        }
    }
    const std::string list((const char *)data, size);
    xeld_parse_settings_list(settings, list.c_str());
    return 0;
}
