// Linkage of libxeldcommon's flat interface: C names, default visibility, usable from C and C++.
#pragma once

#ifdef __cplusplus
#define XELD_EXTERN_C_BEGIN extern "C" {
#define XELD_EXTERN_C_END }
#else
#define XELD_EXTERN_C_BEGIN
#define XELD_EXTERN_C_END
#endif

#define XELD_API __attribute__((visibility("default")))
