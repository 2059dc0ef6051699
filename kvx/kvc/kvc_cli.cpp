// Filter compiler: the command line, the process-wide flags it sets and the output file. The output
// is written to a temporary file beside it (mode 0600: it carries the standby secrets) and renamed
// into place only when complete, so a failed run leaves an older file of that name as it was. The
// statistics file takes the same way.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kvc.h"

int kvc_use_bio = 1;
int kvc_is_guest = 0;
FILE *kvc_statsfp = nullptr;
unsigned char trlower[256];
unsigned char trupper[256];

namespace {

constexpr size_t kMaxOutputName = 1023;
const char kLockFile[] = "/tmp/kvc.lck";
const char kStatsFile[] = "kvc.stats";

const char help_text[] = "\nOptions:\n"
                         "  -h               print this help\n"
                         "  -v               print version\n"
                         "  -r               raw mode, no BIO (compression or encryption)\n"
                         "  -s               dump statistics to kvc.stats\n"
                         "  -g               guest mode\n"
                         "  -o <outfile>     specify output file\n"
                         "  -c <infile>      specify input file\n"
                         "\nversion: %s\n";

void usage(const char *program) { fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", program); }

// XELD_ROOT moves the fixed path under a folder of its own, as for every install path.
std::string rooted(const char *path) {
    const char *root = getenv("XELD_ROOT");
    return root && *root ? std::string(root) + path : std::string(path);
}

// Guest-mode runs take turns on the lock file; the descriptor stays open until the process ends.
// A link, anything but a regular file or another user's file by that name is refused rather than
// followed or waited on.
bool lock_guest_mode(const char *program) {
    std::string path = rooted(kLockFile);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
    struct stat st;
    const char *why = nullptr;
    if (fd < 0)
        why = strerror(errno);
    else if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid())
        why = "owned by another user"; // whose lock would hold every guest run
    if (!why) {
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int rc;
        while ((rc = fcntl(fd, F_SETLKW, &whole)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            why = strerror(errno);
    }
    if (why) {
        fprintf(stderr, "%s: can't lock %s: %s\n", program, path.c_str(), why);
        if (fd >= 0)
            close(fd);
        return false;
    }
    return true;
}

// The policy path's last "/" (or, without one, its last "\"); NULL for a path without either.
const char *last_separator(const char *path) {
    const char *sep = strrchr(path, '/');
    return sep ? sep : strrchr(path, '\\');
}

// The policy path up to its last separator, without it. A path without one lies in ".": the
// preload file was looked for in "/" for a policy named without a folder.
std::string input_directory(const char *input) {
    const char *sep = last_separator(input);
    return sep ? std::string(input, size_t(sep - input)) : std::string(".");
}

// The policy path without everything from the last "." of its last part, and with ".qrf": the dot
// of a folder's name ("dir.old/policy") is no suffix of the policy's.
std::string derived_output_name(const char *input) {
    std::string name = input;
    const char *sep = last_separator(input);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && (!sep || dot > size_t(sep - input)))
        name.erase(dot);
    return name + ".qrf";
}

// Whatever the output names is replaced by the rename: anything but a regular file (a device node,
// a FIFO, a link even to a regular file) is refused, and so is the input itself, which the run
// would overwrite. A folder is left to the rename, which fails with its own reason.
bool output_may_be_replaced(const std::string &output, const struct stat &input) {
    struct stat st;
    if (lstat(output.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return true;
    const char *why = nullptr;
    if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_dev == input.st_dev && st.st_ino == input.st_ino)
        why = "it is the input";
    if (why)
        fprintf(stderr, "can't open %s for writing: %s\n", output.c_str(), why);
    return !why;
}

// An output name the file system could not take is refused before any work: the whole name
// within the length the program allows, its last part within what a folder entry can hold.
bool output_name_fits(const char *program, const std::string &output) {
    if (output.size() > kMaxOutputName) {
        fprintf(stderr, "%s: output file name longer than %zu characters: %s\n", program, kMaxOutputName, output.c_str());
        return false;
    }
    size_t slash = output.rfind('/');
    size_t last = slash == std::string::npos ? output.size() : output.size() - slash - 1;
    if (last > NAME_MAX) {
        fprintf(stderr, "can't open %s for writing: %s\n", output.c_str(), strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

// A short name in the output's folder: the output's own name with a suffix may not fit there.
std::string temporary_template(const std::string &output) {
    size_t slash = output.rfind('/');
    return (slash == std::string::npos ? std::string() : output.substr(0, slash + 1)) + ".kvc-XXXXXX";
}

// A file that takes the place of its name only when complete: written to a private temporary
// file in the name's folder and renamed onto the name at the end. The output and the statistics
// file both go this way.
struct Replacement {
    std::string name;
    std::string temporary;
    FILE *file = nullptr;
};

bool open_replacement(Replacement *r, const std::string &name) {
    r->name = name;
    r->temporary = temporary_template(name);
    int fd = mkstemp(&r->temporary[0]);
    r->file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (r->file)
        return true;
    fprintf(stderr, "can't open %s for writing: %s\n", name.c_str(), strerror(errno));
    if (fd >= 0) {
        close(fd);
        unlink(r->temporary.c_str());
    }
    return false;
}

// Flushes, syncs and closes the file: whether all of it reached the disk.
bool finish_replacement(Replacement *r) {
    bool ok = fflush(r->file) == 0 && fsync(fileno(r->file)) == 0;
    ok = fclose(r->file) == 0 && ok;
    r->file = nullptr;
    return ok;
}

// Putting the file in place is where it is opened by its name: a folder of that name fails here
// (EISDIR), and the message names the file, not the temporary one.
bool put_in_place(Replacement *r) {
    if (rename(r->temporary.c_str(), r->name.c_str()) == 0)
        return true;
    fprintf(stderr, "can't open %s for writing: %s\n", r->name.c_str(), strerror(errno));
    unlink(r->temporary.c_str());
    return false;
}

Replacement stats;

// A run the compile ends (kvc_exit) keeps its statistics, as far as they went.
bool put_stats_in_place() {
    if (!stats.file)
        return true;
    kvc_statsfp = nullptr;
    if (!finish_replacement(&stats)) {
        fprintf(stderr, "can't write %s: %s\n", stats.name.c_str(), strerror(errno));
        unlink(stats.temporary.c_str());
        return false;
    }
    return put_in_place(&stats);
}

bool open_stats(const struct stat &input) {
    if (!output_may_be_replaced(kStatsFile, input) || !open_replacement(&stats, kStatsFile))
        return false;
    kvc_statsfp = stats.file;
    atexit([] { put_stats_in_place(); });
    return true;
}

int write_output(const std::string &output, kvx_root *root) {
    Replacement out;
    if (!open_replacement(&out, output)) {
        kvx_free_filters(root); // written or not, the run ends without its compile result
        return 1;
    }
    bool written = kvx_write_filters(root, out.file) == 0;
    if (!finish_replacement(&out) || !written) {
        fprintf(stderr, "kvx_write_filters failed, deleting %s\n", output.c_str());
        unlink(out.temporary.c_str());
        return 1;
    }
    return put_in_place(&out) ? 0 : 1;
}

} // namespace

void kvc_build_case_tables() {
    for (int c = 0; c < 256; ++c) {
        trlower[c] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        trupper[c] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
}

int kvc_run(int argc, char **argv) {
    const char *program = argv[0];
    kvc_build_case_tables();

    const char *input = nullptr;
    const char *output = nullptr;
    bool want_stats = false;
    bool consumed = true;
    for (int i = 1; i < argc && consumed; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "-h") == 0) {
            usage(program);
            printf(help_text, KVC_VERSION);
            return 0;
        } else if (strcmp(arg, "-v") == 0) {
            printf("%s\n", KVC_VERSION);
            return 0;
        } else if (strcmp(arg, "-g") == 0) {
            kvc_is_guest = 1;
            if (!lock_guest_mode(program))
                return 1;
        } else if (strcmp(arg, "-r") == 0) {
            kvc_use_bio = 0;
        } else if (strcmp(arg, "-s") == 0) {
            want_stats = true;
        } else if (strcmp(arg, "-c") == 0 || strcmp(arg, "-o") == 0) {
            if (i + 1 >= argc)
                consumed = false;
            else
                (arg[1] == 'c' ? input : output) = argv[++i];
        } else {
            fprintf(stderr, "%s: invalid option '%s'\n\n", program, arg);
            consumed = false;
        }
    }
    if (!input || !consumed) {
        usage(program);
        return 1;
    }

    std::string name = output ? std::string(output) : derived_output_name(input);
    if (!output_name_fits(program, name))
        return 1;

    FILE *policy = fopen(input, "rb");
    if (!policy) {
        fprintf(stderr, "can't open %s\n", input);
        return 1;
    }
    struct stat input_file;
    if (fstat(fileno(policy), &input_file) != 0) {
        fprintf(stderr, "can't open %s\n", input);
        fclose(policy);
        return 1;
    }
    // The statistics file is checked and opened as the output is, before the compile writes to it.
    if (!output_may_be_replaced(name, input_file) || (want_stats && !open_stats(input_file))) {
        fclose(policy);
        return 1;
    }
    std::string directory = input_directory(input);
    auto root = std::make_unique<kvx_root>();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    BIO *stream = kvc_crypto_setup(policy);
    if (!stream) {
        fprintf(stderr, "%s: error setting up bio\n", program);
        return 1;
    }
    parsefilters(directory.c_str(), stream, root.get());
    kvc_crypto_cleanup(stream);
    fclose(policy);
    if (!put_stats_in_place()) {
        kvx_free_filters(root.get());
        return 1;
    }

    int rc = write_output(name, root.get());
    if (rc == 0)
        OPENSSL_thread_stop();
    return rc;
}
