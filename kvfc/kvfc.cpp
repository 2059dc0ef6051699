// Filter configuration loader: checks a compiled filter configuration file's header words and hands
// the whole file to the kernel filter driver, or clears the driver's configuration. Every failure
// ends in fail(): an "ERROR: " line on standard error and status 255.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libgen.h> // the POSIX basename: "dir/" gives "dir"

#include "kva_ioctl.h"
#include "kvx_image.h"

namespace {

const char kHelp[] = "%s - Veyra Filter Control\n\n"
                     "%s [-h | -c | -l <file.bin>]\n\n"
                     "  -h               print this help\n"
                     "  -c               clear configuration\n"
                     "  -l               load configuration file\n\n"
                     "Example:\n"
                     "  %s -l  /var/opt/kv_agent/config.bin\n";

// The driver's version, built into the loader: a file with other header words is another release.
const uint32_t kDriverVersion[4] = {KVX_VERSION_1, KVX_VERSION_2, KVX_VERSION_3, KVX_VERSION_4};

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
    int noted = errno;
    fflush(stdout);
    fflush(stderr);
    fputs("ERROR: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    if (noted != 0)
        fprintf(stderr, "\nERROR: %s", strerror(noted));
    fputc('\n', stderr);
    exit(255);
}

void print_help(FILE *out, const char *name) { fprintf(out, kHelp, name, name, name); }

int open_device() {
    int device = open(KVA_DEVICE_PATH, O_RDWR);
    if (device < 0)
        fail("open %s failed", KVA_DEVICE_PATH);
    return device;
}

// A failed call (-1) is shown as its error number; any other result is the driver's own value.
int request(int device, unsigned long code, kva_filter_config_arg *arg) {
    int rc = ioctl(device, code, arg);
    return rc == -1 ? errno : rc;
}

int clear_config() {
    int device = open_device();
    kva_filter_config_arg arg = {};
    int rc = request(device, KVA_IOCTL_CLR_FILTER_CONFIG, &arg);
    if (rc != 0 && rc != KVA_CLR_NOT_CONFIGURED)
        fail("ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    close(device);
    printf("success.\n");
    return 0;
}

// The header words of a file, read in the file's byte order without reading the file.
struct Header {
    uint32_t revision;
    uint32_t version[4];
    bool matches;
};

Header read_header(const uint8_t *image) {
    Header h;
    h.revision = kvx_load_be32(image + offsetof(kvx_root, revision));
    for (int i = 0; i < 4; ++i)
        h.version[i] = kvx_load_be32(image + offsetof(kvx_root, version) + 4 * i);
    h.matches = h.revision == KVX_REVISION && memcmp(h.version, kDriverVersion, sizeof kDriverVersion) == 0;
    return h;
}

int load_config(const char *path) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer that may never come; only a
    // regular file has an image to map.
    int file = open(path, O_RDONLY | O_NONBLOCK);
    if (file < 0)
        fail("open %s failed", path);
    struct stat st;
    if (fstat(file, &st) != 0)
        fail("fstat on %s failed", path);
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        fail("%s is not a regular file", path);
    }
    if (st.st_size < KVX_ROOT_SIZE)
        fail("%s seems too small, %d bytes", path, int(st.st_size));
    // The request carries the length in 32 bits: a larger file would reach the driver cut short.
    if (uint64_t(st.st_size) > UINT32_MAX)
        fail("%s is too large, %lld bytes (at most %u)", path, (long long)st.st_size, UINT32_MAX);
    size_t size = size_t(st.st_size);
    void *image = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    if (image == MAP_FAILED)
        fail("mmap of %s (%lld) failed", path, (long long)st.st_size);

    Header h = read_header(static_cast<const uint8_t *>(image));
    if (h.matches)
        printf("R%u.%u.%u.%u (%d)\n", h.version[0], h.version[1], h.version[2], h.version[3], int(KVX_REVISION));
    else
        printf("config revision %d (expected %u)\n", int32_t(h.revision), KVX_REVISION);

    int device = open_device();
    kva_filter_config_arg arg = {};
    arg.image = uintptr_t(image);
    arg.length = uint32_t(size);
    int rc = request(device, KVA_IOCTL_SET_FILTER_CONFIG, &arg);
    if (rc != 0 && h.matches)
        fail("ioctl(KVA_IOCTL_SET_FILTER_CONFIG) returned error %d.\n"
             "ERROR: driver R%u.%u.%u.%u didn't accept configuration.\n"
             "       The file %s could be corrupt.\n"
             "       Please reactivate your KV Agent.\n",
             rc, kDriverVersion[0], kDriverVersion[1], kDriverVersion[2], kDriverVersion[3], path);
    if (rc != 0)
        fprintf(stderr,
                "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
                "         It's normal to see this when upgrading KVA.  The KV Agent will\n"
                "         start shortly and configure the driver.\n",
                kDriverVersion[0], kDriverVersion[1], kDriverVersion[2], kDriverVersion[3], h.version[0],
                h.version[1], h.version[2], h.version[3]);
    close(device);
    close(file);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Start-up code of preloaded libraries and sanitizer runtimes may leave errno set; the error
    // line must only show what this program's own calls left.
    errno = 0;
    const char *name = argc > 0 && argv[0] ? basename(argv[0]) : "kvfc";
    const char *option = argc > 1 ? argv[1] : nullptr;
    if (!option || option[0] != '-' || option[1] == '\0' || option[2] != '\0') {
        print_help(stderr, name);
        return 1;
    }
    switch (option[1]) {
    case 'h':
        print_help(stdout, name);
        return 0;
    case 'c':
        return clear_config();
    case 'l':
        if (argc < 3)
            fail("need to specify a file to load");
        return load_config(argv[2]);
    default:
        fail("unknown option %s; try -h", option);
    }
}
