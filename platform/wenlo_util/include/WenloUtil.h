// Stand-in for the file-prevalence utility library: a process-wide object that tells the version
// of the filtering engine it wraps.
#pragma once

#include <stddef.h>

#define WENLO_STANDIN_VERSION "1.2.0.1040"  // the text this stand-in gives

class __attribute__((visibility("default"))) WenloUtil {
public:
    static WenloUtil *GetInstance();

    // Fills text (size bytes, NUL-terminated, cut to fit) with the engine's version; false when
    // there is none or text is NULL or empty.
    bool GetVersion(char *text, size_t size);

    WenloUtil(const WenloUtil &) = delete;
    WenloUtil &operator=(const WenloUtil &) = delete;

private:
    WenloUtil() = default;
};
