// Filter compiler: the preload file, a filter configuration file of an earlier compile whose
// payload-side tables (instructions, type definitions, application types) the new compile starts
// from. The read image is dropped afterwards, so everything taken over is copied out of it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kvc.h"

namespace {

// Whole file into a buffer aligned for the reader; false when it was not all read. Without
// memory for it *image stays null.
bool read_whole(FILE *f, uint64_t **image, long *size) {
    if (fseek(f, 0, SEEK_END) != 0 || (*size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
        return false;
    *image = static_cast<uint64_t *>(malloc((size_t(*size) / 8 + 1) * 8));
    return *image && fread(*image, 1, size_t(*size), f) == size_t(*size);
}

// The plain header words: true to use the file.
bool revision_accepted(const uint8_t *file) {
    uint32_t revision = kvx_load_be32(file);
    uint32_t v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = kvx_load_be32(file + 8 + 4 * i);
    bool same_version = revision == KVX_REVISION && v[0] == KVX_VERSION_1 && v[1] == KVX_VERSION_2 && v[2] == KVX_VERSION_3;
    if (same_version && v[3] == KVX_VERSION_4)
        return true;
    fprintf(stderr, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", int(v[0]), int(v[1]),
            int(v[2]), int(v[3]), int(revision), int(KVX_VERSION_1), int(KVX_VERSION_2), int(KVX_VERSION_3),
            int(KVX_VERSION_4), int(KVX_REVISION));
    return same_version;
}

// The checks of a preload image, in order; the tables record of the read image when it is to be
// used, else null after saying why.
const kvx_tables *checked_image(uint64_t *image, long size) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(image);
    // Too short to hold the header words and the trailer that the checks read.
    if (size_t(size) < KVX_ROOT_SIZE + KVX_MARKER_SIZE + KVX_TRAILER_SIZE || size > INT32_MAX) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        return nullptr;
    }
    if (!revision_accepted(bytes))
        return nullptr;
    uint32_t trailer = kvx_load_be32(bytes + size - KVX_TRAILER_SIZE);
    if (trailer != KVX_MAGIC) {
        fprintf(stderr, "bad trailing magic %x, corrupt blob\n", trailer);
        return nullptr;
    }
    if (kvx_read_filters(size_t(size), image) != KVX_OK) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        return nullptr;
    }
    const kvx_root *root = reinterpret_cast<const kvx_root *>(image);
    printf("config size %d mini size %d\n", int(size), int(root->mini_size));
    uint32_t end_word = kvx_load_be32(bytes + root->mini_size - 4);
    if (end_word != KVX_MAGIC) {
        fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", end_word);
        free(image);
        kvc_exit(1);
    }
    // The per-type counters of the compile state have room for every internal type only.
    if (root->tables->apptype_count > KVX_APPTYPES) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        return nullptr;
    }
    return root->tables;
}

void take_over(pinfo *p, const kvx_tables &from) {
    p->instructions.replace(xcopy(from.instructions, from.instruction_count), from.instruction_count);
    p->type_entries.replace(xcopy(from.type_entries, from.type_entry_count), from.type_entry_count);
    p->bpreg_tables.replace(xcopy(reinterpret_cast<const kvc_bpreg_table *>(from.bpreg_tables), from.bpreg_table_count),
                            from.bpreg_table_count);
    p->munch_tables.replace(xcopy(reinterpret_cast<const kvc_munch_table *>(from.munch_tables), from.munch_table_count),
                            from.munch_table_count);
    p->string_searches.replace(
        xcopy(reinterpret_cast<const kvc_string_search *>(from.string_searches), from.string_search_count),
        from.string_search_count);
    free(p->tables->strings);
    p->tables->strings = xcopy(from.strings, from.strings_size);
    p->tables->strings_size = from.strings_size;
    memcpy(p->tables->apptype_first_conntype_rule, from.apptype_first_conntype_rule,
           sizeof from.apptype_first_conntype_rule);
    p->apptype_count = from.apptype_count;
    memcpy(p->apptype_var_slots.data, from.apptype_var_slots, size_t(from.apptype_count) * sizeof(uint32_t));
    p->conntype_rules.replace(xcopy(from.conntype_rules, from.conntype_rule_count), from.conntype_rule_count);
}

} // namespace

void preload(pinfo *p, const char *directory) {
    std::string path = std::string(directory) + "/preload.qrf";
    // Opened without blocking and used only as a regular file: a FIFO or device by that name
    // must neither hang the compile nor be read as a policy.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (fd >= 0)
            close(fd);
        printf("can't open preload file - ignored %s\n", path.c_str());
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("preload file is not a regular file - ignored %s\n", path.c_str());
        fclose(f);
        return;
    }
    uint64_t *image = nullptr;
    long size = 0;
    bool complete = read_whole(f, &image, &size);
    fclose(f);
    if (!image)
        return;
    if (!complete)
        fprintf(stderr, "error reading preload file - ignored\n");
    else if (const kvx_tables *tables = checked_image(image, size))
        take_over(p, *tables);
    free(image);
}
