// Writer of the filter configuration image: serialises the native compile result section by
// section through the file layout, hashing and scrambling as it goes. A short write is reported
// and remembered, and writing goes on to the end, so that the caller gets -1 and deletes the file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "kvx_digest.h"
#include "kvx_image.h"
#include "kvx_layout.h"
#include "kvx_scramble.h"
#include "kvx_sections.h"

namespace kvx {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kRewriteBytes = 48; // header words and digest

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

class Writer {
public:
    explicit Writer(FILE *file) : file_(file) {
        if (!digest_.ok())
            fprintf(stderr, "failed to initialize sha\n");
    }

    bool failed() const { return failed_; }

    void write_root(const kvx_root &root) {
        kvx_root file_order = root;
        kvx_layout_convert(&kvx_layout_root, &file_order, 1);
        obfwrite(&file_order, sizeof file_order, 1);
        mark();
    }

    // Rows 2 to 37; owners hold the root's remembered pointers and the two records.
    void write_sections(const Owners &owners) {
        scrambling_ = true;
        for (size_t n = 0; n < kSectionCount; ++n) {
            const Section &s = kSections[n];
            hashing_ = s.hashed;
            switch (s.kind) {
            case Kind::EndWord:
                write_word(KVX_MAGIC);
                break;
            case Kind::PatternSets:
                write_pattern_sets(*reinterpret_cast<const kvx_tables *>(owners.tables));
                break;
            case Kind::Marked:
            case Kind::Padded:
            case Kind::Unmarked: {
                uint64_t bytes = 0;
                if (!section_bytes(owners, s, &bytes))
                    invalid(s.name);
                write_elements(s.name, section_data(owners, s), bytes, s.layout);
                if (s.kind != Kind::Unmarked)
                    pad();
                if (s.kind == Kind::Marked)
                    mark();
                break;
            }
            }
        }
        hashing_ = true;
    }

    // Plain and unhashed, flushed so that a failure of any buffered byte shows here.
    void write_trailer() {
        uint8_t trailer[KVX_TRAILER_SIZE];
        put_be32(trailer, KVX_MAGIC);
        plain_write(trailer, 1, sizeof trailer);
    }

    // Puts the digest into the root and rewrites the file's first bytes with it.
    void write_digest(kvx_root *root) {
        uint8_t digest[kDigestSize];
        if (!digest_.finish(digest)) {
            fprintf(stderr, "failed to finalize sha\n");
            return;
        }
        memcpy(root->digest, digest, sizeof digest);
        if (fseek(file_, 0, SEEK_SET) != 0) {
            fprintf(stderr, "kvx_write_filters: cannot seek back to write the digest: %s\n", strerror(errno));
            failed_ = true;
            return;
        }
        kvx_root file_order = *root;
        kvx_layout_convert(&kvx_layout_root, &file_order, 1);
        plain_write(&file_order, 1, kRewriteBytes);
        printf("hash: %02x%02x%02x%02x\n", digest[0], digest[1], digest[2], digest[3]);
    }

private:
    void report_short(size_t size, size_t count, long written) {
        fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", long(size), long(count), written);
        failed_ = true;
    }

    // Writes size x count bytes through the digest and, when on, the scrambler.
    void obfwrite(const void *data, size_t size, size_t count) {
        size_t n = size * count;
        if (n == 0)
            return;
        const uint8_t *plain = static_cast<const uint8_t *>(data);
        if (hashing_)
            digest_.update(plain, n);
        if (scrambling_) {
            scrambled_.resize(n);
            scrambler_.scramble(scrambled_.data(), plain, n);
            if (fwrite(scrambled_.data(), 1, n, file_) != n)
                report_short(size, count, -1);
        } else {
            size_t written = fwrite(plain, size, count, file_);
            if (written != count)
                report_short(size, count, long(written));
        }
        position_ += n;
    }

    void plain_write(const void *data, size_t size, size_t count) {
        size_t written = fwrite(data, size, count, file_);
        if (written != count)
            report_short(size, count, long(written));
        else if (fflush(file_) != 0)
            report_short(size, count, -1);
    }

    void pad() {
        static const uint8_t zeros[8] = {};
        obfwrite(zeros, 1, padding_after(position_));
    }

    void mark() {
        uint8_t marker[KVX_MARKER_SIZE];
        put_be32(marker, KVX_MAGIC);
        put_be32(marker + 4, tag_++);
        obfwrite(marker, 4, 2);
    }

    void write_word(uint32_t value) {
        uint8_t word[4];
        put_be32(word, value);
        obfwrite(word, 4, 1);
    }

    void invalid(const char *name) {
        fprintf(stderr, "kvx_write_filters: negative count for %s\n", name);
        failed_ = true;
    }

    // Converts the elements chunk by chunk into file order; a missing array is written as zeros
    // so that the sections behind it stay where the reader looks for them.
    void write_elements(const char *name, const void *data, uint64_t bytes, const kvx_layout *layout) {
        if (bytes > 0 && !data) {
            fprintf(stderr, "kvx_write_filters: no data for %s (%llu bytes)\n", name, (unsigned long long)bytes);
            failed_ = true;
        }
        const uint8_t *from = static_cast<const uint8_t *>(data);
        size_t per_chunk = std::max<size_t>(1, kChunkBytes / layout->size) * layout->size;
        while (bytes > 0) {
            size_t n = size_t(std::min<uint64_t>(bytes, per_chunk));
            chunk_.assign(n, 0);
            if (from) {
                memcpy(chunk_.data(), from, n);
                from += n;
            }
            // Bytes behind the last whole element (a size that is no multiple) go as they are.
            kvx_layout_convert(layout, chunk_.data(), n / layout->size);
            if (n % layout->size == 0)
                obfwrite(chunk_.data(), layout->size, n / layout->size);
            else
                obfwrite(chunk_.data(), 1, n);
            bytes -= n;
        }
    }

    void write_pattern_sets(const kvx_tables &tables) {
        int32_t used = tables.pattern_set_count;
        if (used < 0 || used > KVX_PATTERN_SETS) {
            fprintf(stderr, "kvx_write_filters: %d pattern sets\n", used);
            failed_ = true;
            return;
        }
        for (int32_t e = 0; e < used; ++e) {
            const kvx_pattern_set &entry = tables.pattern_sets[e];
            if (entry.state_count == 0)
                continue;
            for (size_t a = 0; a < kPatternArrayCount; ++a) {
                const PatternArray &array = kPatternArrays[a];
                void *data;
                memcpy(&data, reinterpret_cast<const uint8_t *>(&entry) + array.pointer, sizeof data);
                write_elements(array.name, data, array.count(entry) * array.unit, array.layout);
            }
        }
    }

    FILE *file_;
    Digest digest_;
    Scrambler scrambler_;
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> scrambled_;
    uint64_t position_ = 0;
    uint32_t tag_ = 1;
    bool hashing_ = true;
    bool scrambling_ = false;
    bool failed_ = false;
};

// Frees every array of the result, children before the records that hold their pointers.
void free_result(const Owners &owners) {
    for (size_t n = kSectionCount; n-- > 0;) {
        const Section &s = kSections[n];
        if (s.kind == Kind::PatternSets && owners.tables) {
            auto *tables = reinterpret_cast<kvx_tables *>(owners.tables);
            for (kvx_pattern_set &entry : tables->pattern_sets)
                for (size_t a = 0; a < kPatternArrayCount; ++a) {
                    void *data;
                    memcpy(&data, reinterpret_cast<uint8_t *>(&entry) + kPatternArrays[a].pointer, sizeof data);
                    free(data);
                }
        } else if (s.pointer != kNoField && owners.of(s)) {
            free(section_data(owners, s));
        }
    }
}

// Moves the result's pointers from root into sources, which then owns them; root keeps none.
Owners take_result(kvx_root *root, kvx_root *sources) {
    *sources = *root;
    root->micro_in = nullptr;
    root->micro_out = nullptr;
    root->log_rules = nullptr;
    root->packet_filter = nullptr;
    root->tables = nullptr;
    return {reinterpret_cast<uint8_t *>(sources), reinterpret_cast<uint8_t *>(sources->tables),
            reinterpret_cast<uint8_t *>(sources->packet_filter)};
}

} // namespace
} // namespace kvx

int kvx_write_filters(kvx_root *root, FILE *file) {
    using namespace kvx;
    Writer writer(file);

    if (root->tables)
        root->tables->magic = KVX_MAGIC;
    root->revision = KVX_REVISION;
    root->version[0] = KVX_VERSION_1;
    root->version[1] = KVX_VERSION_2;
    root->version[2] = KVX_VERSION_3;
    root->version[3] = KVX_VERSION_4;
    root->reserved1 = 0;
    // A root that was written before still holds its digest; the digest covers a zero field.
    memset(root->digest, 0, sizeof root->digest);

    kvx_root sources;
    Owners owners = take_result(root, &sources);
    // Both records carry the counts of what follows them; a missing one is written as empty.
    kvx_tables no_tables = {};
    kvx_packet_filter no_packet_filter = {};
    Owners written = owners;
    if (!written.tables)
        written.tables = reinterpret_cast<uint8_t *>(&no_tables);
    if (!written.packet_filter)
        written.packet_filter = reinterpret_cast<uint8_t *>(&no_packet_filter);

    writer.write_root(*root);
    writer.write_sections(written);
    writer.write_trailer();
    writer.write_digest(root);

    free_result(owners);
    return writer.failed() ? -1 : 0;
}

void kvx_free_filters(kvx_root *root) {
    using namespace kvx;
    kvx_root sources;
    free_result(take_result(root, &sources));
}
