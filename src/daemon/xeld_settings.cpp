// The program's settings from its command line and its ini file. Numbers follow the C library's
// conversions (automatic base unless decimal is asked for); a text that is no number reads as 0,
// and the range checks below then apply.
#include "xeld_settings.h"

#include <glib.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "xeld_args.h"
#include "xeld_event_ctx.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"
#include "xeld_process.h"

XeldSettings xeld_settings;

namespace {

const int kIniLineMax = 1023;
const int kDefaultLogQueueSize = 10000;
const int kDefaultLogFileCount = 5;
const int kDefaultLogFileMB = 10;
const int kPoolThreadsMin = 1;
const int kPoolThreadsMax = 256;
const int kCleanupCountMax = 10;

// The checks' messages: logging has not started yet.
void Warn(const char *format, ...) G_GNUC_PRINTF(1, 2);
void Warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

int Saturate(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

long long Number(const char *text, int base) { return strtoll(text, nullptr, base); }

void ReplaceText(char **slot, const char *text) {
    free(*slot);
    *slot = strdup(text);
}

// A log setting kept within its bounds, with the message of each bound.
struct LogBound {
    int *value;
    int min;
    int max;
    const char *too_low;
    const char *too_high;
};
const LogBound kLogFileCount = {
    &xeld_log_file_count, 2, 1000,
    "xeld_log_file_count set too low or out of bounds, has been reset to the minimum log file count",
    "xeld_log_file_count set too high, has been reset to the maximum log file count"};
const LogBound kLogFileSize = {
    &xeld_log_file_MB, 1, 100,
    "xeld_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB",
    "xeld_log_file_MB set too high, has been reset to the maximum log file MB"};

void SetLogSetting(const LogBound &bound, long long value) {
    *bound.value = Saturate(value);
    if (*bound.value < bound.min) {
        *bound.value = bound.min;
        Warn("%s", bound.too_low);
    } else if (*bound.value > bound.max) {
        *bound.value = bound.max;
        Warn("%s", bound.too_high);
    }
}

// A pool of no thread never delivers, and thousands of threads exhaust the process.
void SetPoolThreads(int *count, const char *key, long long value) {
    *count = Saturate(value);
    if (value >= kPoolThreadsMin && value <= kPoolThreadsMax) return;
    *count = value < kPoolThreadsMin ? kPoolThreadsMin : kPoolThreadsMax;
    Warn("%s=%lld out of bounds, has been reset to %d", key, value, *count);
}

int CleanupCount(long long value) {
    if (value < 0) return 0;
    return value > kCleanupCountMax ? kCleanupCountMax : (int)value;
}

typedef void (*KeyHandler)(XeldSettings &settings, const char *key, long long value);

const struct {
    const char *key;
    KeyHandler apply;
} kListKeys[] = {
    {"debug_level", [](XeldSettings &s, const char *, long long v) {
         s.debug_level = Saturate(v);
         apply_debug_level(s.debug_level);
     }},
    {"xeld_mem_limit", [](XeldSettings &, const char *, long long v) { xeld_mem_limit = v; }},
    {"xeld_max_event", [](XeldSettings &, const char *, long long v) { xeld_max_event = Saturate(v); }},
    {"xeld_log_file_count", [](XeldSettings &, const char *, long long v) { SetLogSetting(kLogFileCount, v); }},
    {"xeld_log_file_MB", [](XeldSettings &, const char *, long long v) { SetLogSetting(kLogFileSize, v); }},
    {"xeld_thread_pool_mode", [](XeldSettings &, const char *, long long v) {
         xeld_thread_pool_mode_ini = xeld_thread_pool_mode_valid(Saturate(v)) ? (int)v : 0;
     }},
    {"xeld_sync_process_tp_cnt", [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_sync_process_tp_cnt, k, v);
     }},
    {"xeld_sync_file_tp_cnt", [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_sync_file_tp_cnt, k, v);
     }},
    {"xeld_async_common_tp_cnt", [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_async_common_tp_cnt, k, v);
     }},
    {"xeld_exit_timeout", [](XeldSettings &s, const char *, long long v) { s.exit_timeout = Saturate(v); }},
    {"xeld_core_file_count", [](XeldSettings &s, const char *, long long v) { s.core_file_count = CleanupCount(v); }},
    {"xeld_bt_file_count", [](XeldSettings &s, const char *, long long v) { s.bt_file_count = CleanupCount(v); }},
    {"xeld_gdb_bt_file_count", [](XeldSettings &s, const char *, long long v) {
         s.gdb_bt_file_count = CleanupCount(v);
     }},
};

void ApplyListPair(const char *key, const char *value, void *arg) {
    for (const auto &row : kListKeys)
        if (strcmp(row.key, key) == 0) row.apply(*static_cast<XeldSettings *>(arg), key, Number(value, 0));
}

}  // namespace

void apply_debug_level(int level) {
    const int mask = xeld_log_mask_from_level(level);
    __atomic_store_n(&xeld_log_mask, mask, __ATOMIC_RELAXED);
    setlogmask(mask);
}

void xeld_settings_init(XeldSettings &settings) {
    settings.work_dir = XELDPrefix::GetInstance()->GetWorkDir();
    ReplaceText(&xeld_ini_file, XELDPrefix::GetInstance()->GetConfigIni().c_str());
}

void xeld_print_usage(FILE *out) {
    // The usage names the options an operator needs; -P, -L, -V, -R, -f and -o are for the
    // agent's service files.
    fprintf(out, "Usage : xeld [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] [-M log file size]\n");
    fprintf(out, "Options(default)\n");
    fprintf(out, "  -h              print help\n");
    fprintf(out, "  -n              no daemon\n");
    fprintf(out, "  -s              print stats\n");
    fprintf(out, "  -v              debug level 0(off) ~ 8(verbose)\n");
    fprintf(out, "  -d workdir      working directory(%s)\n", XELDPrefix::GetInstance()->GetWorkDir().c_str());
    fprintf(out, "  -g logdir\t\t  log directory\n");
    fprintf(out, "  -c              log file count (%d)\n", kDefaultLogFileCount);
    fprintf(out, "  -M              log file size\t(%d) MB\n", kDefaultLogFileMB);
    fprintf(out, "  -q              log queue size (%d)\n", kDefaultLogQueueSize);
    fprintf(out, "  -F              enable FIPS mode.\n");
}

bool xeld_prepare_dir(const std::string &dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0755) == 0 && access(dir.c_str(), W_OK) == 0) return true;
    fprintf(stderr, "fail to write directory %s, exit.\n", dir.c_str());
    return false;
}

namespace {

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId &other) const { return dev == other.dev && ino == other.ino; }
};

// The folder open at fd and each one above it up to /, from the top down; fd is closed. Empty
// when one cannot be read.
std::vector<struct stat> FoldersUpFrom(int fd) {
    std::vector<struct stat> up;
    struct stat st;
    while (fd >= 0 && fstat(fd, &st) == 0) {
        up.push_back(st);
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        struct stat above;
        if (fd < 0 || fstat(fd, &above) != 0) break;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) {
            close(fd);
            return std::vector<struct stat>(up.rbegin(), up.rend());
        }
    }
    if (fd >= 0) close(fd);
    return {};
}

}  // namespace

// Past taking the folder as it is: the daemon runs as root and the agent's socket in it carries
// the database key and proxy passwords, so a folder anyone else could replace the socket in is
// refused at start.
bool xeld_work_dir_trusted(const std::string &dir, const std::string &install_root) {
    const std::vector<struct stat> chain = FoldersUpFrom(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char *real = realpath(dir.c_str(), nullptr);
    const std::string path = real ? real : dir;
    free(real);
    if (chain.empty()) {
        fprintf(stderr, "working folder %s cannot be read up to /, exit.\n", path.c_str());
        return false;
    }
    std::vector<FolderId> root_chain;
    uid_t root_owner = 0;
    if (!install_root.empty()) {
        for (const struct stat &st : FoldersUpFrom(open(install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
            root_chain.push_back({st.st_dev, st.st_ino});
        struct stat st;
        if (root_chain.empty() || stat(install_root.c_str(), &st) != 0) {
            fprintf(stderr, "XELD_ROOT %s cannot be read up to /, exit.\n", install_root.c_str());
            return false;
        }
        root_owner = st.st_uid;
    }
    const uid_t self = geteuid();
    // The folders of the real path name the chain, / first.
    std::vector<std::string> names = {"/"};
    for (size_t at = 1; at < path.size();) {
        const size_t slash = path.find('/', at);
        names.push_back(path.substr(0, slash));
        at = slash == std::string::npos ? path.size() : slash + 1;
    }
    bool below_sticky = false;
    for (size_t i = 0; i < chain.size(); i++) {
        const struct stat &st = chain[i];
        const bool at_or_above_root =
            std::find(root_chain.begin(), root_chain.end(), FolderId{st.st_dev, st.st_ino}) != root_chain.end();
        bool owner = st.st_uid == 0 || st.st_uid == self;
        if (!below_sticky && at_or_above_root && st.st_uid == root_owner) owner = true;
        const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!owner || open_to_others) {
            fprintf(stderr,
                    "working folder %s refused: %s is owned by uid %u with mode %04o; every folder to it must be "
                    "root's or the daemon's own and writable by no one else, exit.\n",
                    path.c_str(), i < names.size() ? names[i].c_str() : "?", (unsigned)st.st_uid,
                    (unsigned)(st.st_mode & 07777));
            return false;
        }
        below_sticky = (st.st_mode & S_ISVTX) != 0;
    }
    return true;
}

bool xeld_parse_options(XeldSettings &settings, int argc, char **argv) {
    optind = 0;  // glibc: start a fresh scan (the tests parse several command lines)
    int option;
    while ((option = getopt(argc, argv, "v:d:P:L:nhf:VRFso:g:M:c:q:")) != -1) {
        switch (option) {
        case 'v':
            settings.debug_level = Saturate(Number(optarg, 10));
            apply_debug_level(settings.debug_level);
            break;
        case 'd':
            settings.work_dir = optarg;
            break;
        case 'P':
            xeld_running_platform = Saturate(Number(optarg, 0));
            break;
        case 'L':
            xeld_mem_limit = Number(optarg, 0);
            break;
        case 'n':
            settings.daemon_mode = false;
            break;
        case 'f':
            ReplaceText(&xeld_ini_file, optarg);
            break;
        case 'V':
            xeld_running_on_kvva = 1;
            settings.exit_timeout = 20;
            break;
        case 'R':
            xeld_rthook_support = 1;
            break;
        case 'F':
            settings.fips_mode = true;
            break;
        case 's':
            settings.print_states = true;
            break;
        case 'o':
            xeld_parse_settings_list(settings, optarg);
            break;
        case 'g':
            ReplaceText(&xeld_log_path, optarg);
            break;
        case 'M':
            SetLogSetting(kLogFileSize, Number(optarg, 0));
            break;
        case 'c':
            SetLogSetting(kLogFileCount, Number(optarg, 0));
            break;
        case 'q': {
            const long long size = Number(optarg, 10);
            xeld_log_queue_size = size > 0 ? Saturate(size) : kDefaultLogQueueSize;
            break;
        }
        default:  // -h and every letter not in the list
            xeld_print_usage(stdout);
            return false;
        }
    }
    return true;
}

void xeld_parse_settings_list(XeldSettings &settings, const char *list) {
    xeld_args_foreach(list, ApplyListPair, &settings);
}

void xeld_read_ini_file(XeldSettings &settings, const char *path) {
    // Only a regular file is read: a FIFO in its place hung the start.
    int not_regular = 0;
    FILE *file = xeld_fopen_regular(path, "r", &not_regular);
    if (!file) {
        fprintf(stderr, not_regular ? "%s is not a regular file: ignored\n" : "fopen(%s) failed\n", path);
        return;
    }
    xeld_read_ini_stream(settings, file, path);
    fclose(file);
}

void xeld_read_ini_stream(XeldSettings &settings, FILE *file, const char *name) {
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    for (int number = 1; (length = getline(&line, &capacity, file)) >= 0; number++) {
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        // A longer line would otherwise be read in pieces, each taken for a line of its own.
        if (length > kIniLineMax) {
            Warn("%s: line %d is longer than %d characters, skipped", name, number, kIniLineMax);
            continue;
        }
        const char *eq = strchr(line, '=');
        if (eq && eq - line == 4 && strncmp(line, "main", 4) == 0 && eq[1] != '\0')
            xeld_parse_settings_list(settings, eq + 1);
    }
    free(line);
}
