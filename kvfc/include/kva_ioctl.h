/* Requests of the kernel filter driver on its device "/dev/kva", shared by the loader and anything
 * that serves the device. Both requests take the address of one 24-byte argument record.
 *
 * The request numbers are the driver's own fixed values, not built with _IOW(): they do not encode
 * the record's size or direction. Errors: as for every Linux ioctl, a driver error -E... reaches the
 * caller as -1 with errno E; a driver result outside -4095..-1 (such as KVA_CLR_NOT_CONFIGURED) is
 * not an errno and comes back from ioctl() unchanged. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVA_DEVICE_PATH "/dev/kva"

#define KVA_IOCTL_SET_FILTER_CONFIG 0x0100F800ul /* load a filter configuration image */
#define KVA_IOCTL_CLR_FILTER_CONFIG 0x0A000000ul /* drop the loaded configuration */

/* Answer to a clear when the driver holds no configuration; the loader takes it as success. */
#define KVA_CLR_NOT_CONFIGURED (-10017)

/* Argument record of both requests, in host order. A clear passes the record all zero. */
typedef struct kva_filter_config_arg {
    uint64_t image;     /* 0: address of the image in the caller's memory; 0 for a clear */
    uint64_t reserved0; /* 8: 0 */
    uint32_t length;    /* 16: image length in bytes (the whole file); 0 for a clear */
    uint32_t reserved1; /* 20: 0 */
} kva_filter_config_arg;

#ifdef __cplusplus
static_assert(sizeof(kva_filter_config_arg) == 24, "driver argument record");
#else
_Static_assert(sizeof(kva_filter_config_arg) == 24, "driver argument record");
#endif

#ifdef __cplusplus
}
#endif
