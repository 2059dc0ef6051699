// Stand-in for the kernel filter driver: a preload library that serves "/dev/kva" inside the process
// it is loaded into. An open of the device gets a descriptor of /dev/null marked as the device; the
// filter requests on a marked descriptor are answered here, every other call goes on to the C
// library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kva_ioctl.h"
#include "kvx_image.h"

#define KVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxDescriptors = 1024;
std::atomic<bool> g_is_device[kMaxDescriptors];

// The largest error a Linux system call can return; below it a driver's result is no errno.
constexpr long kMaxErrno = 4095;

// The C library's definition of an interposed call, looked up at its first use.
template <typename Fn> Fn next_definition(std::atomic<Fn> &slot, const char *name) {
    Fn fn = slot.load();
    if (!fn) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot = fn;
    }
    return fn;
}

using OpenFn = int (*)(const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
std::atomic<OpenFn> g_open;
std::atomic<CloseFn> g_close;
std::atomic<IoctlFn> g_ioctl;

bool is_device(int fd) { return fd >= 0 && fd < kMaxDescriptors && g_is_device[fd].load(); }

// What the test set in the named variable, else fallback. Driver results, not ioctl results: see
// deliver().
long answer_from(const char *variable, long fallback) {
    const char *text = getenv(variable);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        fprintf(stderr, "kva_driver: %s=%s is no number\n", variable, text);
        return -EINVAL;
    }
    return value;
}

// A driver result as the caller's ioctl() returns it: -E becomes -1 with errno E, as on the way out
// of the kernel; other values pass as they are.
int deliver(long result) {
    if (result < 0 && result >= -kMaxErrno) {
        errno = int(-result);
        return -1;
    }
    return int(result);
}

// Writes text, then length bytes of image, to the file that the environment variable names
// (nothing when unset), opened with mode.
void write_named(const char *variable, const char *mode, const char *text, const void *image, size_t length) {
    const char *path = getenv(variable);
    if (!path || !*path)
        return;
    FILE *f = fopen(path, mode);
    if (!f) {
        fprintf(stderr, "kva_driver: cannot open %s: %s\n", path, strerror(errno));
        return;
    }
    bool ok = fputs(text, f) >= 0 && (length == 0 || fwrite(image, 1, length, f) == length);
    if (fclose(f) != 0 || !ok)
        fprintf(stderr, "kva_driver: cannot write %s\n", path);
}

// Appends one line about a request, then the image bytes that came with it, to the file that
// KVA_DRIVER_RECORD names.
void record(const char *line, const void *image, size_t length) {
    write_named("KVA_DRIVER_RECORD", "ab", line, image, length);
}

// What the driver holds after a request it took, written whole into the file that KVA_DRIVER_STATE
// names. Each kvfc run is a process of its own: the file is the one place a later run, or a
// person, can see what an earlier load left.
void hold(const std::string &text) { write_named("KVA_DRIVER_STATE", "w", text.c_str(), nullptr, 0); }

// The sizes and counts of an image the reader took, as its records hold them.
std::string holdings(uint32_t length, const kvx_root *root) {
    const kvx_packet_filter *pf = root->packet_filter;
    const kvx_tables *t = root->tables;
    int32_t sets = 0;
    uint64_t states = 0;
    for (int32_t i = 0; i < t->pattern_set_count && i < KVX_PATTERN_SETS; ++i)
        if (t->pattern_sets[i].state_count > 0) {
            ++sets;
            states += t->pattern_sets[i].state_count;
        }
    const std::pair<const char *, long long> rows[] = {
        {"image bytes", length},
        {"micro tables", root->micro_table_count},
        {"log rules", root->log_rule_count},
        {"packet rules", pf->rule_count},
        {"interfaces", pf->interface_count},
        {"port ranges", pf->port_count},
        {"address ranges", pf->ip_range_count},
        {"address masks", pf->ip_mask_count},
        {"pattern sets", sets},
        {"pattern states", (long long)states},
        {"filter definitions", t->filter_count},
        {"instructions", t->instruction_count},
        {"application types", t->apptype_count},
        {"connection-type rules", t->conntype_rule_count},
        {"type-table entries", t->type_entry_count},
    };
    std::string text;
    for (const auto &row : rows)
        text += std::string(row.first) + ": " + std::to_string(row.second) + "\n";
    return text;
}

// Load: the image is copied out of the caller's (read-only) memory into an 8-aligned buffer of the
// driver's own, where the reader checks and converts it in place.
long set_filter_config(const kva_filter_config_arg *arg) {
    char line[200];
    if (arg->image == 0 || arg->reserved0 != 0 || arg->reserved1 != 0) {
        snprintf(line, sizeof line, "SET_FILTER_CONFIG length=%u image=%s reserved=%llu,%u answer=%d\n", arg->length,
                 arg->image ? "given" : "none", (unsigned long long)arg->reserved0, arg->reserved1, -EINVAL);
        record(line, nullptr, 0);
        return -EINVAL;
    }
    const void *image = reinterpret_cast<const void *>(uintptr_t(arg->image));
    std::vector<uint64_t> copy((size_t(arg->length) + 7) / 8);
    memcpy(copy.data(), image, arg->length);
    int reader = kvx_read_filters(arg->length, copy.data());
    long answer = answer_from("KVA_DRIVER_SET_RESULT", reader == KVX_OK ? 0 : -EINVAL);
    snprintf(line, sizeof line, "SET_FILTER_CONFIG length=%u reader=%d answer=%ld\n", arg->length, reader, answer);
    record(line, image, arg->length); // the caller's bytes: the reader changed the copy
    if (answer == 0)
        hold(reader == KVX_OK ? holdings(arg->length, reinterpret_cast<const kvx_root *>(copy.data()))
                              : "image bytes: " + std::to_string(arg->length) + "\nreader: " + std::to_string(reader) + "\n");
    return answer;
}

long clr_filter_config(const kva_filter_config_arg *arg) {
    static const kva_filter_config_arg zero = {};
    bool is_zero = memcmp(arg, &zero, sizeof zero) == 0;
    long answer = is_zero ? answer_from("KVA_DRIVER_CLR_RESULT", 0) : -EINVAL;
    char line[100];
    snprintf(line, sizeof line, "CLR_FILTER_CONFIG record=%s answer=%ld\n", is_zero ? "zero" : "nonzero", answer);
    record(line, nullptr, 0);
    if (answer == 0)
        hold("no configuration\n");
    return answer;
}

long serve(unsigned long request, const kva_filter_config_arg *arg) {
    if (request != KVA_IOCTL_SET_FILTER_CONFIG && request != KVA_IOCTL_CLR_FILTER_CONFIG) {
        char line[100];
        snprintf(line, sizeof line, "request=0x%lx answer=%d\n", request, -ENOTTY);
        record(line, nullptr, 0);
        return -ENOTTY;
    }
    if (!arg)
        return -EFAULT;
    return request == KVA_IOCTL_SET_FILTER_CONFIG ? set_filter_config(arg) : clr_filter_config(arg);
}

int open_with(OpenFn real, const char *path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = mode_t(va_arg(args, int));
    if (!path || strcmp(path, KVA_DEVICE_PATH) != 0)
        return real(path, flags, mode);
    int fd = real("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC));
    if (fd >= kMaxDescriptors) {
        next_definition(g_close, "close")(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd >= 0)
        g_is_device[fd] = true;
    return fd;
}

} // namespace

KVA_EXPORT int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = open_with(next_definition(g_open, "open"), path, flags, args);
    va_end(args);
    return fd;
}

// On x86_64 both names are the one call of the C library.
KVA_EXPORT int open64(const char *path, int flags, ...) __attribute__((alias("open")));

KVA_EXPORT int close(int fd) {
    if (fd >= 0 && fd < kMaxDescriptors)
        g_is_device[fd] = false;
    return next_definition(g_close, "close")(fd);
}

KVA_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (is_device(fd)) {
        int caller_errno = errno; // a driver that answers without an error leaves errno alone
        long result = serve(request, static_cast<const kva_filter_config_arg *>(arg));
        errno = caller_errno;
        return deliver(result);
    }
    return next_definition(g_ioctl, "ioctl")(fd, request, arg);
}
