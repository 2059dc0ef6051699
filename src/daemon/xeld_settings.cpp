// The program's settings from its command line and its ini file. Numbers are read in automatic
// base unless decimal is asked for; a text that is no number, or a number outside its setting's
// range, leaves the setting as it was, with a line naming it.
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
#include "xeld_line_reader.h"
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
const int kExitTimeoutMax = 3600;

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

const int64_t kAny = INT64_MIN, kAnyMax = INT64_MAX;  // a setting whose reading takes every number

// The one reading of every setting's number. False, with a line naming the setting and its text,
// when the text is no number in the base or lies outside lowest .. highest: the setting then keeps
// its value. what names the setting in the line ("key=" or "-q ").
bool ReadNumber(const std::string &what, const char *text, int base, int64_t lowest, int64_t highest,
                int64_t *number) {
    const int status = xeld_args_setting_number(text, base, lowest, highest, number);
    if (status == XELD_NUMBER_NOT_A_NUMBER)
        Warn("%s%s is no %snumber, the setting keeps its value", what.c_str(), text, base == 10 ? "decimal " : "");
    else if (status != XELD_NUMBER_OK)
        Warn("%s%s is out of range (%lld to %lld), the setting keeps its value", what.c_str(), text,
             (long long)lowest, (long long)highest);
    return status == XELD_NUMBER_OK;
}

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

// Ranges: the int32 settings hold no more; a negative pending count drops every droppable event,
// a memory limit must be positive, and the stop may take up to an hour (0: it ends at once, as
// soon as the main loop has ended). Where every number has its reading (the clamped ones, the pool
// mode's "else 0"), the range is any.
const struct {
    const char *key;
    int64_t lowest, highest;
    KeyHandler apply;
} kListKeys[] = {
    {"debug_level", INT_MIN, INT_MAX, [](XeldSettings &s, const char *, long long v) {
         s.debug_level = (int)v;
         apply_debug_level(s.debug_level);
     }},
    {"xeld_mem_limit", 1, kAnyMax, [](XeldSettings &, const char *, long long v) { xeld_mem_limit = v; }},
    {"xeld_max_event", 0, INT_MAX, [](XeldSettings &, const char *, long long v) { xeld_max_event = (int)v; }},
    {"xeld_log_file_count", kAny, kAnyMax, [](XeldSettings &, const char *, long long v) { SetLogSetting(kLogFileCount, v); }},
    {"xeld_log_file_MB", kAny, kAnyMax, [](XeldSettings &, const char *, long long v) { SetLogSetting(kLogFileSize, v); }},
    {"xeld_thread_pool_mode", kAny, kAnyMax, [](XeldSettings &, const char *, long long v) {
         xeld_thread_pool_mode_ini = xeld_thread_pool_mode_valid(Saturate(v)) ? (int)v : 0;
     }},
    {"xeld_sync_process_tp_cnt", kAny, kAnyMax, [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_sync_process_tp_cnt, k, v);
     }},
    {"xeld_sync_file_tp_cnt", kAny, kAnyMax, [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_sync_file_tp_cnt, k, v);
     }},
    {"xeld_async_common_tp_cnt", kAny, kAnyMax, [](XeldSettings &, const char *k, long long v) {
         SetPoolThreads(&xeld_async_common_tp_cnt, k, v);
     }},
    {"xeld_exit_timeout", 0, kExitTimeoutMax, [](XeldSettings &s, const char *, long long v) { s.exit_timeout = (int)v; }},
    {"xeld_core_file_count", kAny, kAnyMax, [](XeldSettings &s, const char *, long long v) { s.core_file_count = CleanupCount(v); }},
    {"xeld_bt_file_count", kAny, kAnyMax, [](XeldSettings &s, const char *, long long v) { s.bt_file_count = CleanupCount(v); }},
    {"xeld_gdb_bt_file_count", kAny, kAnyMax, [](XeldSettings &s, const char *, long long v) {
         s.gdb_bt_file_count = CleanupCount(v);
     }},
};

void ApplyListPair(const char *key, const char *value, void *arg) {
    for (const auto &row : kListKeys) {
        if (strcmp(row.key, key) != 0) continue;
        int64_t number;
        if (ReadNumber(std::string(key) + "=", value, 0, row.lowest, row.highest, &number))
            row.apply(*static_cast<XeldSettings *>(arg), key, number);
    }
}

// An option's number in its base; false keeps the setting (the line is written).
bool OptionNumber(int option, int base, int64_t lowest, int64_t highest, int64_t *number) {
    const char what[] = {'-', (char)option, ' ', '\0'};
    return ReadNumber(what, optarg, base, lowest, highest, number);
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

XeldOptions xeld_parse_options(XeldSettings &settings, int argc, char **argv) {
    optind = 0;  // glibc: start a fresh scan (the tests parse several command lines)
    int option;
    int64_t number;
    while ((option = getopt(argc, argv, "v:d:P:L:nhf:VRFso:g:M:c:q:")) != -1) {
        switch (option) {
        case 'v':
            // A level the operator mistyped would silence the log: the start fails instead.
            if (xeld_args_setting_number(optarg, 10, INT_MIN, INT_MAX, &number) != XELD_NUMBER_OK) {
                Warn("-v %s: the debug level is a decimal number", optarg);
                xeld_print_usage(stderr);
                return XELD_OPTIONS_FAIL;
            }
            settings.debug_level = (int)number;
            apply_debug_level(settings.debug_level);
            break;
        case 'd':
            settings.work_dir = optarg;
            break;
        case 'P':
            if (OptionNumber(option, 0, INT_MIN, INT_MAX, &number)) xeld_running_platform = (int)number;
            break;
        case 'L':
            if (OptionNumber(option, 0, 1, kAnyMax, &number)) xeld_mem_limit = number;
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
            if (OptionNumber(option, 0, kAny, kAnyMax, &number)) SetLogSetting(kLogFileSize, number);
            break;
        case 'c':
            if (OptionNumber(option, 0, kAny, kAnyMax, &number)) SetLogSetting(kLogFileCount, number);
            break;
        case 'q':
            // A size of 0 or below reads as the default; text keeps the default too, with its line.
            xeld_log_queue_size = kDefaultLogQueueSize;
            if (OptionNumber(option, 10, kAny, INT_MAX, &number) && number > 0) xeld_log_queue_size = (int)number;
            break;
        default:  // -h and every letter not in the list
            xeld_print_usage(stdout);
            return XELD_OPTIONS_USAGE;
        }
    }
    return XELD_OPTIONS_RUN;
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
    // One byte more than a line holds, for the CR of a CRLF end.
    XeldLineReader reader(file, kIniLineMax + 1, XeldLineReader::kLf);
    XeldLineReader::Line line;
    for (int number = 1; reader.Next(&line); number++) {
        if (line.length <= kIniLineMax + 1u && !line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.length--;
        }
        // A longer line would otherwise be read in pieces, each taken for a line of its own.
        if (line.length > kIniLineMax) {
            Warn("%s: line %d is longer than %d characters, skipped", name, number, kIniLineMax);
            continue;
        }
        if (line.nul) {
            Warn("%s: line %d holds a NUL, skipped", name, number);
            continue;
        }
        const char *text = line.text.c_str();
        const char *eq = strchr(text, '=');
        if (eq && eq - text == 4 && strncmp(text, "main", 4) == 0 && eq[1] != '\0')
            xeld_parse_settings_list(settings, eq + 1);
    }
}
