// Filter configuration image: round trips through the writer and the reader, the bytes of the
// file, the writer's failures, and the reader's refusal of damaged, cut and forged images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kvx_image.h"
#include "kvx_layout.h"
#include "kvx_sample.h"
#include "kvx_scramble.h"
#include "kvx_sections.h"
#include "xeld_test_util.h"

using namespace kvx_test;
using testing::ContainsRegex;
using testing::HasSubstr;

namespace {

// A failed write is only recorded here and the bytes are returned anyway, because the ASSERT
// macros need a function that returns void. The writer takes the tables and packet filter out of
// the root, so nothing but the root itself is left for the smart pointer to release.
std::vector<uint8_t> written_sample(const SampleOptions &options = SampleOptions()) {
    auto root = sample_build(options);
    int rc = 0;
    std::vector<uint8_t> file = write_image(root.get(), &rc);
    EXPECT_EQ(0, rc);
    return file;
}

// With full off the log rules are empty, so the start of the tables record follows from the number
// of micro tables alone. The tests that check fixed offsets depend on that.
SampleOptions sparse(int32_t micro_tables) {
    SampleOptions o;
    o.full = false;
    o.micro_tables = micro_tables;
    return o;
}

// The bases against which a section finds its pointer and count, in the order root, tables, packet
// filter. They are plain addresses taken at the time of the call: after a write the root's two
// record pointers are null, so owners must be taken from a result that still has them.
kvx::Owners owners_of(kvx_root *r) {
    return {reinterpret_cast<uint8_t *>(r), reinterpret_cast<uint8_t *>(r->tables),
            reinterpret_cast<uint8_t *>(r->packet_filter)};
}

// Offset of the first byte that is not the expected one, or -1.
long first_wrong_byte(const void *expected, const void *data, uint64_t bytes) {
    const uint8_t *e = static_cast<const uint8_t *>(expected);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // With zero bytes the loop reads nothing, so an empty array may come with a null pointer on
    // the expected side and still give -1.
    for (uint64_t i = 0; i < bytes; ++i)
        if (p[i] != e[i])
            return long(i);
    return -1;
}

// Records compare equal when every byte but their pointer fields does.
bool same_record(const kvx_layout &layout, const void *a, const void *b) {
    // The conversion works in place, so it runs on copies and leaves both records usable by the
    // caller.
    std::vector<uint8_t> x(static_cast<const uint8_t *>(a), static_cast<const uint8_t *>(a) + layout.size);
    std::vector<uint8_t> y(static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(b) + layout.size);
    // Converting to file form turns pointer fields into zeros and the other fields into big-endian
    // bytes. Two records whose arrays lie at different addresses therefore compare equal, while a
    // difference in a converted value still shows.
    kvx_layout_convert(&layout, x.data(), 1);
    kvx_layout_convert(&layout, y.data(), 1);
    return x == y;
}

// A second build of the sample that was written: what every array must read back as.
struct ExpectedSample {
    explicit ExpectedSample(const SampleOptions &options) : root(sample_build(options)) {}
    // The arrays are freed here, in the destructor body, because it runs while the root is still
    // alive; the member's own destructor then deletes the root.
    ~ExpectedSample() { kvx_free_filters(root.get()); }
    std::unique_ptr<kvx_root> root;
};

// Checks every array section of a read image against the sample; stops after the mini part.
void expect_sample_sections(kvx_root *r, bool mini, const SampleOptions &options) {
    // The write consumed the arrays of the first build, so the sample is built again from the same
    // options. The caller must pass the options the image was written with, or the contents
    // differ.
    ExpectedSample expected{options};
    kvx::Owners owners = owners_of(r);
    kvx::Owners want = owners_of(expected.root.get());
    for (size_t n = 0; n < kvx::kSectionCount; ++n) {
        const kvx::Section &s = kvx::kSections[n];
        // Sections behind the end word belong to the whole file only, and a mini image has no
        // bytes for them. The table is walked in file order, so the end word is the place to stop.
        if (s.kind == kvx::Kind::EndWord && mini)
            return;
        // Sections without a pointer field have no array to look up. The two records hold
        // pointers, which differ between builds, so they cannot be compared byte for byte; the
        // round-trip test compares them with same_record instead.
        if (s.pointer == kvx::kNoField || s.layout == &kvx_layout_tables || s.layout == &kvx_layout_packet_filter)
            continue;
        uint64_t bytes = 0;
        // The size comes from the counts of the image that was read, not from the expected sample.
        // A failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_TRUE(kvx::section_bytes(owners, s, &bytes)) << s.name;
        void *data = kvx::section_data(owners, s);
        // An empty array of a read image still gets an address, the place in the image where its
        // data would start, so null is wrong here even for zero bytes.
        ASSERT_NE(nullptr, data) << s.name;
        EXPECT_EQ(-1, first_wrong_byte(kvx::section_data(want, s), data, bytes)) << s.name;
    }
}

} // namespace

TEST(KvxRoundTrip, EveryRecordFieldAndSectionComesBack) {
    auto root = sample_build(SampleOptions());
    // Both records are copied by value because the writer releases them. The pointers inside the
    // copies are stale after the write and must not be followed; same_record blanks them before it
    // compares.
    const kvx_tables tables = *root->tables;
    const kvx_packet_filter packet_filter = *root->packet_filter;
    int rc = 0;
    std::vector<uint8_t> file = write_image(root.get(), &rc);
    ASSERT_EQ(0, rc);
    // The result was consumed; the root stays the caller's and now holds the digest.
    EXPECT_EQ(nullptr, root->tables);
    EXPECT_EQ(nullptr, root->packet_filter);
    EXPECT_EQ(nullptr, root->micro_in);
    EXPECT_EQ(nullptr, root->log_rules);

    AlignedImage image(file);
    // The reader works in place on the aligned copy, so the bytes in file stay as they were
    // written and can be compared with the result below.
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    kvx_root *r = image.root();

    kvx_root expected_root = *root;
    // The reader fills in the mini size, which the caller's root does not have. Taking it over
    // keeps this field out of the comparison; it gets its own check further down.
    expected_root.mini_size = r->mini_size;
    EXPECT_TRUE(same_record(kvx_layout_root, &expected_root, r));
    EXPECT_EQ(0, memcmp(file.data() + 28, r->digest, sizeof r->digest));
    EXPECT_EQ(KVX_REVISION, r->revision);
    EXPECT_EQ(KVX_VERSION_4, r->version[3]);
    // The sum is 0x00010203 + 0x05050505 = 0x05060708. Its four bytes all differ, so a setting
    // read in the wrong byte order could not pass.
    EXPECT_EQ(0x10203u + 5 * 0x01010101u, r->settings[5]);
    EXPECT_EQ(1u, r->micro_table_index[31]);
    // The mini size ends right behind the end word, which stays as file bytes.
    EXPECT_EQ(KVX_MAGIC, kvx_load_be32(image.data() + r->mini_size - 4));

    kvx_tables expected_tables = tables;
    // The copy was made before the write, so the magic that the record has after reading is put in
    // by hand.
    expected_tables.magic = KVX_MAGIC;
    EXPECT_TRUE(same_record(kvx_layout_tables, &expected_tables, r->tables));
    EXPECT_EQ(tables.flags, r->tables->flags);
    EXPECT_EQ(tables.log_bands[8], r->tables->log_bands[8]);
    // same_record ignores pointer fields, so this one needs a check of its own.
    EXPECT_EQ(nullptr, r->tables->consumer);
    EXPECT_TRUE(same_record(kvx_layout_packet_filter, &packet_filter, r->packet_filter));

    expect_sample_sections(r, false, SampleOptions());

    ExpectedSample expected{SampleOptions()};
    // Pattern-set arrays hang off the entries of the tables record and not off a section pointer,
    // so expect_sample_sections does not reach them. The sample has three entries, and the middle
    // one is not in use.
    for (int e = 0; e < 3; ++e) {
        const kvx_pattern_set &entry = r->tables->pattern_sets[e];
        for (size_t a = 0; a < kvx::kPatternArrayCount; ++a) {
            const kvx::PatternArray &array = kvx::kPatternArrays[a];
            void *data;
            // The array table gives the pointer field as a byte offset into the entry. Copying the
            // pointer out with memcpy lets one loop handle arrays of different element types.
            memcpy(&data, reinterpret_cast<const uint8_t *>(&entry) + array.pointer, sizeof data);
            // A state count of zero marks an entry that is not in use. It has no arrays in the
            // file, and the reader must leave null there instead of an address.
            if (entry.state_count == 0) {
                EXPECT_EQ(nullptr, data) << e << " " << array.name;
                continue;
            }
            ASSERT_NE(nullptr, data);
            void *want;
            memcpy(&want, reinterpret_cast<const uint8_t *>(&expected.root->tables->pattern_sets[e]) + array.pointer,
                   sizeof want);
            EXPECT_EQ(-1, first_wrong_byte(want, data, array.count(entry) * array.unit))
                << e << " " << array.name;
        }
    }
    // The last pattern-set array ends at the trailer.
    const kvx_pattern_set &last = r->tables->pattern_sets[2];
    // counter_max is the highest index, so the array has counter_max + 1 elements of 4 bytes. That
    // its end meets the trailer shows that the walk used up the whole file with no bytes left
    // over.
    EXPECT_EQ(image.size() - KVX_TRAILER_SIZE, image.offset_of(last.counters) + 4 * (last.counter_max + 1));
}

TEST(KvxRoundTrip, EmptyArraysAreOnlyTheirMarkers) {
    std::vector<uint8_t> file = written_sample(sparse(1));
    AlignedImage image(file);
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    kvx_root *r = image.root();
    // With one micro table in each direction, a section is one table and the marker behind it. The
    // offsets below add up from that: incoming, outgoing one row later, log rules after two rows,
    // and the tables record one marker further, as the empty log rules take no bytes of their own.
    const uint64_t row = KVX_MICRO_TABLE_SIZE + KVX_MARKER_SIZE;
    EXPECT_EQ(uint64_t(KVX_SCRAMBLED_START), image.offset_of(r->micro_in));
    EXPECT_EQ(KVX_SCRAMBLED_START + row, image.offset_of(r->micro_out));
    EXPECT_EQ(KVX_SCRAMBLED_START + 2 * row, image.offset_of(r->log_rules));
    EXPECT_EQ(KVX_SCRAMBLED_START + 2 * row + KVX_MARKER_SIZE, image.offset_of(r->tables));
    // In the plain file each micro table is followed by its marker; the empty log rules are one.
    AlignedImage plain(file);
    // A second copy is needed because the reader has already changed the first one in place.
    // Descrambling alone keeps the markers in their big-endian file form.
    to_plain_form(plain.data(), plain.size(), true);
    const uint8_t *p = plain.data();
    // A marker is the 4-byte magic followed by a 4-byte tag that numbers the section. The root's
    // marker has tag 1, so the incoming tables, outgoing tables and log rules follow with 2, 3 and
    // 4.
    EXPECT_EQ("acfeedac00000002", xeld_test::Hex(p + KVX_SCRAMBLED_START + KVX_MICRO_TABLE_SIZE, 8));
    EXPECT_EQ("acfeedac00000003", xeld_test::Hex(p + KVX_SCRAMBLED_START + row + KVX_MICRO_TABLE_SIZE, 8));
    EXPECT_EQ("acfeedac00000004", xeld_test::Hex(p + KVX_SCRAMBLED_START + 2 * row, 8));
    expect_sample_sections(r, false, sparse(1));
}

TEST(KvxFileBytes, HeaderRootMarkerAndTrailerAreThePlainGoldenBytes) {
    std::vector<uint8_t> file = written_sample(sparse(1));
    struct Golden {
        long offset; // from the end when negative
        const char *bytes;
    };
    // These places lie before the scrambled part or in the trailer, so they can be read from the
    // file without descrambling. The first row is 28 bytes long and stops where the 20-byte digest
    // begins; the next row starts right behind it at 48. The word at 4152 is the micro-table
    // count, 1 for this sample.
    const Golden golden[] = {
        {0, "000013c7" "00000000" "0000000c" "00000006" "00000000" "000016a9" "00000000"},
        {48, "00000000" "00000400" "00010203"},
        {4152, "00000001" "00000000" "00000000"},
        {4344, "acfeedac00000001"},
        {-4, "acfeedac"},
    };
    for (const Golden &g : golden) {
        // Two hex digits stand for one byte, so the first row's 56 digits compare 28 bytes. A
        // negative offset counts back from the end: -4 selects the last four bytes of the file.
        size_t n = strlen(g.bytes) / 2;
        size_t at = g.offset >= 0 ? size_t(g.offset) : file.size() - size_t(-g.offset);
        EXPECT_EQ(g.bytes, xeld_test::Hex(file.data() + at, n)) << g.offset;
    }
}

TEST(KvxFileBytes, ScramblerRunsItsKeyOverThePlainBytes) {
    // Worked by hand from the key: t = k + key[i], out = p ^ (t mod 256), k = t + p.
    struct Case {
        std::vector<uint8_t> plain;
        const char *scrambled;
    };
    // The zero bytes show the running sum itself: it is 0x63, then 0xbe. With plain bytes 1 and 2
    // the first output is 0x63 ^ 1 = 0x62. That 1 is added to the sum, so the next t is 0xbf and
    // the output 0xbf ^ 2 = 0xbd. Each plain byte thus influences the bytes scrambled after it.
    const Case cases[] = {
        {std::vector<uint8_t>(12, 0), "63beb2bf61ba579dce318c80"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "62bdb6c16ecf6bb1fb54c8ce"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out(c.plain.size());
        kvx::Scrambler().scramble(out.data(), c.plain.data(), out.size());
        EXPECT_EQ(c.scrambled, xeld_test::Hex(out.data(), out.size()));
        // Descrambling works in place and must start at the same byte as scrambling did, since the
        // running sum is built up from there.
        kvx::Scrambler().descramble(out.data(), out.size());
        EXPECT_EQ(c.plain, out);
    }
}

TEST(KvxFileBytes, DigestCoversAllButTheTwoRecordsAndTheTrailer) {
    std::vector<uint8_t> file = written_sample();
    AlignedImage image(file);
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const uint64_t tables = image.offset_of(image.root()->tables);
    const uint64_t packet_filter = image.offset_of(image.root()->packet_filter);
    // The hash leaves out one continuous stretch: the tables record, its marker, the packet-filter
    // record and its marker. The two pieces collected below are right only while these lie next to
    // each other.
    ASSERT_EQ(tables + KVX_TABLES_SIZE + KVX_MARKER_SIZE, packet_filter);

    AlignedImage plain(file);
    to_plain_form(plain.data(), plain.size(), true);
    // The digest cannot cover its own value, so its 20 bytes count as zeros. The rest of the root
    // is hashed.
    memset(plain.data() + 28, 0, 20);
    // The hash runs over the plain form, not over the scrambled bytes of the file. The second
    // piece starts behind the packet filter's marker and takes in the end word and the sections
    // after it.
    std::vector<uint8_t> hashed(plain.data(), plain.data() + tables);
    hashed.insert(hashed.end(), plain.data() + packet_filter + KVX_PACKET_FILTER_SIZE + KVX_MARKER_SIZE,
                  plain.data() + plain.size() - KVX_TRAILER_SIZE);
    uint8_t digest[20];
    unsigned int len = 0;
    ASSERT_EQ(1, EVP_Digest(hashed.data(), hashed.size(), digest, &len, EVP_sha1(), nullptr));
    EXPECT_EQ(xeld_test::Hex(digest, 20), xeld_test::Hex(file.data() + 28, 20));
}

TEST(KvxFileBytes, TwoWritesOfOneResultAreIdenticalAndCarryNoAddresses) {
    std::vector<uint8_t> first = written_sample();
    std::vector<uint8_t> second = written_sample();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second);

    // Equal files do not prove that no address was written, because the allocator may hand the
    // second build the same addresses again. The pointer fields are therefore looked at one by
    // one.
    AlignedImage image(first);
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const uint64_t tables = image.offset_of(image.root()->tables);
    const uint64_t packet_filter = image.offset_of(image.root()->packet_filter);
    AlignedImage plain(first);
    to_plain_form(plain.data(), plain.size(), true);
    // A named std::function is used because the lambda calls itself for nested records. A field
    // with count n stands for n consecutive elements, so element j lies 8 * j bytes further for
    // pointers and j times the nested size for records.
    std::function<void(const kvx_layout &, uint64_t)> expect_zero_pointers = [&](const kvx_layout &layout,
                                                                               uint64_t at) {
        for (uint32_t f = 0; f < layout.field_count; ++f) {
            const kvx_field &field = layout.fields[f];
            for (uint32_t j = 0; j < field.count; ++j) {
                if (field.type == KVX_PTR)
                    EXPECT_EQ("0000000000000000", xeld_test::Hex(plain.data() + at + field.offset + 8 * j, 8))
                        << layout.name << " +" << field.offset;
                else if (field.type == KVX_SUB)
                    expect_zero_pointers(*field.sub, at + field.offset + j * field.sub->size);
            }
        }
    };
    // These three records are checked at their offsets in the plain form. The root's fields sit at
    // the start of the file, which scrambling does not touch.
    expect_zero_pointers(kvx_layout_root, 0);
    expect_zero_pointers(kvx_layout_tables, tables);
    expect_zero_pointers(kvx_layout_packet_filter, packet_filter);
}

TEST(KvxFileBytes, HashLineShowsTheFirstDigestBytes) {
    auto root = sample_build(sparse(1));
    // The writer prints the line to standard output, so the capture has to start before the write.
    testing::internal::CaptureStdout();
    int rc = 0;
    std::vector<uint8_t> file = write_image(root.get(), &rc);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc);
    // The line shows 4 of the 20 digest bytes, that is eight hex digits. The caller's root must
    // hold the full digest after the write, equal to the one in the file.
    EXPECT_EQ("hash: " + xeld_test::Hex(file.data() + 28, 4) + "\n", out);
    EXPECT_EQ(xeld_test::Hex(file.data() + 28, 20), xeld_test::Hex(root->digest, 20));
}

// Element layouts: what a native element becomes in the file.
TEST(KvxLayout, ElementFieldsBecomeBigEndianByTheirWidth) {
    struct Store {
        uint32_t offset;
        int width;
        uint64_t value;
    };
    struct Expect {
        uint32_t offset;
        const char *bytes;
    };
    struct Case {
        const char *name;
        const kvx_layout *layout;
        std::vector<Store> native;
        std::vector<Expect> file;
    };
    // In the log slot the byte at 3 selects how the rest is converted. With 3, the bytes from 8 on
    // are two 4-byte values; with 9 they are 2-byte values; with 17 there is an 8-byte value at
    // 16. In the log rule, slot 1 starts at 24 + 24 = 48, so its selector is at 51 and its value
    // at 48 + 8 = 56. In the tables record, the pointer at 2984 must come out as zeros.
    const Case cases[] = {
        {"log slot range", &kvx_layout_log_slot, {{3, 1, 3}, {8, 4, 0x11223344}, {12, 4, 0x55667788}},
         {{0, "00000003"}, {8, "1122334455667788"}}},
        {"log slot IP lists", &kvx_layout_log_slot, {{3, 1, 9}, {8, 2, 0x0102}, {10, 2, 0x0304}, {12, 2, 0x0506}},
         {{8, "010203040506"}}},
        {"log slot wide range", &kvx_layout_log_slot, {{3, 1, 17}, {16, 8, 0x0102030405060708}},
         {{16, "0102030405060708"}}},
        {"log slot protocol", &kvx_layout_log_slot, {{3, 1, 1}, {12, 2, 2048}, {14, 1, 6}, {15, 1, 3}},
         {{12, "08000603"}}},
        {"log rule slot 1", &kvx_layout_log_rule, {{0, 2, 100}, {16, 8, 0xc0000000}, {24 + 24 + 3, 1, 4}, {56, 4, 7}},
         {{0, "0064"}, {16, "00000000c0000000"}, {56, "00000007"}}},
        {"packet rule", &kvx_layout_packet_rule,
         {{8, 2, 0x0611}, {40 + 32, 4, 0x80000000}, {76 + 32, 4, 0x20000000}, {140, 2, 0x0012}, {142, 2, 0x0010}},
         {{8, "0611"}, {72, "80000000"}, {108, "20000000"}, {140, "00120010"}}},
        {"connection-type rule", &kvx_layout_conntype_rule, {{16, 2, 0xa000}, {18, 2, 8}, {24, 2, 42}},
         {{16, "a0000008"}, {24, "002a"}}},
        {"instruction", &kvx_layout_instruction, {{0, 2, 0x82}, {2, 2, 0x1800}, {4, 4, 0xdeadbeef}},
         {{0, "0082 1800 deadbeef"}}},
        {"tables record", &kvx_layout_tables,
         {{2976, 2, 1}, {2984, 8, 0x7fff12345678}, {3144, 8, KVX_TFLAG_PROFILE}, {8 + 112 + 40, 4, 9}},
         {{2976, "0001"}, {2984, "0000000000000000"}, {3144, "2000000000000000"}, {160, "00000009"}}},
    };
    for (const Case &c : cases) {
        // The element starts as zeros, so bytes that a case does not store are known too and can
        // be part of an expected string, as in 00000003 for a selector stored at byte 3.
        std::vector<uint8_t> element(c.layout->size, 0);
        for (const Store &s : c.native)
            memcpy(element.data() + s.offset, &s.value, size_t(s.width)); // little-endian host
        kvx_layout_convert(c.layout, element.data(), 1);
        for (const Expect &e : c.file) {
            std::string want = e.bytes;
            // The expected strings may use spaces to separate fields, but Hex gives none. They are
            // removed before the length is used, because half of it is the number of bytes to
            // compare.
            want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
            EXPECT_EQ(want, xeld_test::Hex(element.data() + e.offset, want.size() / 2)) << c.name << " +" << e.offset;
        }
    }
}

TEST(KvxLayout, EveryLayoutOfTheFileHasOrderedFieldsInsideItsElement) {
    std::vector<const kvx_layout *> layouts = {&kvx_layout_root};
    for (size_t n = 0; n < kvx::kSectionCount; ++n)
        if (kvx::kSections[n].layout)
            layouts.push_back(kvx::kSections[n].layout);
    // Pattern arrays have a table of their own, so their layouts are added separately to those of
    // the sections.
    for (const kvx::PatternArray &a : kvx::kPatternArrays)
        layouts.push_back(a.layout);
    // The list grows while it is walked, as nested layouts are appended. An index stays valid when
    // the vector reallocates, which an iterator would not, and the reference below points to the
    // layout itself rather than into the vector.
    for (size_t i = 0; i < layouts.size(); ++i) {
        const kvx_layout &l = *layouts[i];
        uint32_t end = 0;
        for (uint32_t f = 0; f < l.field_count; ++f) {
            const kvx_field &field = l.fields[f];
            // For a plain number the type's value is its width in bytes. A pointer takes 8 bytes
            // in the file even though it is written as zeros, and a nested record takes its own
            // size.
            uint32_t width = field.type == KVX_SUB ? field.sub->size : field.type == KVX_PTR ? 8 : uint32_t(field.type);
            EXPECT_GE(field.offset, end) << l.name << " field " << f;
            // A field must be aligned to its width, but a nested record wider than 8 bytes only to
            // 4. A 112-byte pattern-set entry at offset 8 therefore passes.
            EXPECT_EQ(0u, field.offset % (width > 8 ? 4 : width)) << l.name << " field " << f;
            end = field.offset + field.count * width;
            if (field.type == KVX_SUB)
                layouts.push_back(field.sub);
        }
        EXPECT_LE(end, l.size) << l.name;
    }
    for (size_t n = 0; n < kvx::kSectionCount; ++n) {
        const kvx::Section &s = kvx::kSections[n];
        // One counted unit may consist of several elements, but it must hold a whole number of
        // them, or the conversion would end inside an element. Sections counted in single bytes
        // are exempt.
        if (s.layout && s.unit > 1) {
            EXPECT_EQ(0u, s.unit % s.layout->size) << s.name;
        }
    }
}

// Writer failures.
TEST(KvxWrite, ShortWritesGiveMinusOneWithTheObfwriteLine) {
    struct Case {
        const char *name;
        std::function<FILE *()> open;
    };
    // Both streams open normally and fail when data reaches the system. On Linux a write to
    // /dev/full reports a full disk; in the second case the descriptor is closed underneath the
    // stream.
    const Case cases[] = {
        {"full device", [] { return fopen("/dev/full", "wb"); }},
        {"closed descriptor",
         [] {
             FILE *f = tmpfile();
             if (f)
                 close(fileno(f));
             return f;
         }},
    };
    for (const Case &c : cases) {
        auto root = sample_build(SampleOptions());
        // Captured first: the capture's own files must not take the number of a closed descriptor.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        FILE *f = c.open();
        // A stream that could not be opened gives -2, which cannot be mistaken for the writer's
        // own -1.
        int rc = f ? kvx_write_filters(root.get(), f) : -2;
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // This is asserted only after both captures have ended. An ASSERT that left the test
        // earlier would keep the output streams redirected for the tests that follow.
        ASSERT_NE(nullptr, f) << c.name;
        // The stream object has to be released even where its descriptor is already closed.
        fclose(f);
        EXPECT_EQ(-1, rc) << c.name;
        EXPECT_THAT(err, ContainsRegex("obfwrite [0-9]+\\*[0-9]+ bytes, but only -?[0-9]+ was written\n")) << c.name;
        // A failed write consumes the result just like a successful one, so a caller must not use
        // or free the tables afterwards.
        EXPECT_EQ(nullptr, root->tables) << c.name;
    }
}

TEST(KvxWrite, MissingArrayOrNegativeCountIsAnErrorThatKeepsTheLayout) {
    {
        auto root = sample_build(SampleOptions());
        free(root->packet_filter->rules);
        // The array is taken away while rule_count stays, so the record promises rules that have
        // no data. The pointer has to be cleared after the free, or the writer would use released
        // memory.
        root->packet_filter->rules = nullptr;
        testing::internal::CaptureStderr();
        int rc = 0;
        std::vector<uint8_t> file = write_image(root.get(), &rc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, rc);
        EXPECT_THAT(err, HasSubstr("no data for packet rules"));
        AlignedImage image(file);
        // The writer reports the error but fills the missing array with zeros. The sections behind
        // it keep their places and the digest matches, so the file can still be read, with the
        // rule count intact and each rule all zeros.
        ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
        const kvx_packet_filter *pf = image.root()->packet_filter;
        EXPECT_EQ(std::string(size_t(pf->rule_count) * KVX_PACKET_RULE_SIZE, '\0'),
                  std::string(reinterpret_cast<const char *>(pf->rules), size_t(pf->rule_count) * KVX_PACKET_RULE_SIZE));
    }
    {
        auto root = sample_build(SampleOptions());
        // A negative count gives no size to fill up, so only the message and the return value are
        // checked and the bytes are dropped.
        root->tables->event_count = -1;
        testing::internal::CaptureStderr();
        int rc = 0;
        write_image(root.get(), &rc);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("negative count for event index"));
        EXPECT_EQ(-1, rc);
    }
}

// Reader refusals. The sample image is written once; each case damages a copy.
namespace {

struct SampleFile {
    std::vector<uint8_t> bytes;
    uint64_t micro_in, tables, packet_filter, end_word;
};

const SampleFile &sample_file() {
    // The sample is built on the first call and shared from then on. It is const, and the tests
    // damage copies of it. Because the reader works in place, the offset of a pointer in the image
    // it read is also the offset in the file.
    static const SampleFile file = [] {
        SampleFile f;
        f.bytes = written_sample();
        AlignedImage image(f.bytes);
        EXPECT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
        kvx_root *r = image.root();
        f.micro_in = image.offset_of(r->micro_in);
        f.tables = image.offset_of(r->tables);
        f.packet_filter = image.offset_of(r->packet_filter);
        // The mini size ends right behind the 4-byte end word, so the word itself starts 4 bytes
        // earlier.
        f.end_word = r->mini_size - 4;
        return f;
    }();
    return file;
}

void put_be(uint8_t *p, int width, uint64_t v) {
    // The lowest byte goes last: width 4 and value 17 give 00 00 00 11. A stored 0xffffffff is
    // read back as -1 by a signed 4-byte count.
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

} // namespace

TEST(KvxRead, DamagedImagesGetTheirFailureCode) {
    // A change to a raw scrambled byte also disturbs what is descrambled after it. Changing the
    // plain form hits just the chosen field, which is needed to reach the check of a single count
    // or marker.
    enum Form { Raw, Plain };
    struct Case {
        const char *name;
        Form form; // Plain: changed in the plain form and scrambled again
        std::function<uint64_t(const SampleFile &)> at;
        int width; // 1: XOR the byte with value; 2, 4: store value big-endian
        uint64_t value;
        int rc;
    };
    // Offsets follow the file layout: pattern-set entries start at 8 in the tables record and are
    // 112 bytes long, so 8 + 2 * 112 + 108 is a field of entry 2. The tag behind the outgoing
    // tables lies after two incoming tables, a marker, two outgoing tables and the 4-byte magic;
    // it gets 4 instead of 3. The digest is not renewed, so a change outside the two records can
    // fail on it as well.
    const Case cases[] = {
        {"root setting slot", Raw, [](const SampleFile &) { return 56 + 4 * 5; }, 1, 0x01, KVX_ERR_FORMAT},
        {"root revision", Raw, [](const SampleFile &) { return 3; }, 1, 0x01, KVX_ERR_FORMAT},
        {"stored digest", Raw, [](const SampleFile &) { return 28; }, 1, 0x80, KVX_ERR_FORMAT},
        {"root marker tag", Raw, [](const SampleFile &) { return KVX_ROOT_SIZE + 7; }, 1, 0x01, KVX_ERR_FORMAT},
        {"scrambled micro table byte", Raw, [](const SampleFile &f) { return f.micro_in + 100; }, 1, 0x01,
         KVX_ERR_FORMAT},
        {"scrambled byte of a count in the tables record", Raw,
         [](const SampleFile &f) { return f.tables + 3064 + 3; }, 1, 0x40, KVX_ERR_FORMAT},
        {"trailer byte", Raw, [](const SampleFile &f) { return f.bytes.size() - 1; }, 1, 0x01, KVX_ERR_TRAILER},
        {"marker tag behind the outgoing micro tables", Plain,
         [](const SampleFile &f) { return f.micro_in + 4 * KVX_MICRO_TABLE_SIZE + KVX_MARKER_SIZE + 4; }, 4, 4,
         KVX_ERR_FORMAT},
        {"marker magic of the tables record", Plain,
         [](const SampleFile &f) { return f.tables + KVX_TABLES_SIZE; }, 1, 0x01, KVX_ERR_FORMAT},
        {"end word", Plain, [](const SampleFile &f) { return f.end_word; }, 1, 0x01, KVX_ERR_FORMAT},
        {"pattern-set count above 16", Plain, [](const SampleFile &f) { return f.tables + 4; }, 4, 17,
         KVX_ERR_FORMAT},
        {"negative pattern-set count", Plain, [](const SampleFile &f) { return f.tables + 4; }, 4, 0xffffffff,
         KVX_ERR_FORMAT},
        {"state counts past the image", Plain, [](const SampleFile &f) { return f.tables + 8 + 108; }, 4,
         0x40000000, KVX_ERR_FORMAT},
        {"match slots that overflow 32 bits", Plain, [](const SampleFile &f) { return f.tables + 8 + 84; }, 4,
         0xffffffff, KVX_ERR_FORMAT},
        {"negative packet-rule count", Plain, [](const SampleFile &f) { return f.packet_filter + 24; }, 4,
         0xffffffff, KVX_ERR_FORMAT},
        {"instruction count past the image", Plain, [](const SampleFile &f) { return f.tables + 3064; }, 4,
         0x7fffffff, KVX_ERR_FORMAT},
        {"negative word-pair count", Plain, [](const SampleFile &f) { return f.tables + 2976; }, 2, 0x8000,
         KVX_ERR_FORMAT},
        {"pool size past the image", Plain, [](const SampleFile &f) { return f.packet_filter + 72; }, 4,
         0xfffffff0, KVX_ERR_FORMAT},
        {"micro-table count past the image", Raw, [](const SampleFile &) { return 4152; }, 4, 0x7fffffff,
         KVX_ERR_FORMAT},
        {"negative log-rule count", Raw, [](const SampleFile &) { return 4312; }, 4, 0xffffffff, KVX_ERR_FORMAT},
        // The two records are not hashed: the reader judges the fields it can.
        {"flag bit outside the known ones", Plain, [](const SampleFile &f) { return f.tables + 3144 + 7; }, 1, 0x01,
         KVX_ERR_FORMAT},
        {"first connection-type rule past the rule count", Plain,
         [](const SampleFile &f) { return f.tables + 1864 + 4 * 5; }, 4, 2, KVX_ERR_FORMAT},
        {"first one-way state past the states", Plain, [](const SampleFile &f) { return f.tables + 8 + 100; }, 4, 4,
         KVX_ERR_FORMAT},
        {"dense states past the states", Plain, [](const SampleFile &f) { return f.tables + 8 + 2 * 112 + 108; }, 4,
         3, KVX_ERR_FORMAT},
        // What it cannot judge is not noticed when the layout stays.
        {"log band word of the tables record", Plain, [](const SampleFile &f) { return f.tables + 2940; }, 1, 0x01,
         KVX_OK},
        {"pointer bytes of the packet-filter record", Plain, [](const SampleFile &f) { return f.packet_filter + 16; },
         1, 0x5a, KVX_OK},
    };
    const SampleFile &f = sample_file();
    for (const Case &c : cases) {
        AlignedImage image(f.bytes);
        if (c.form == Plain)
            to_plain_form(image.data(), image.size(), true);
        uint8_t *p = image.data() + c.at(f);
        // XOR with a nonzero value changes the byte whatever it held, so such a case cannot turn
        // into a no-op when the sample changes. The wider cases need an exact count and store it.
        if (c.width == 1)
            *p ^= uint8_t(c.value);
        else
            put_be(p, c.width, c.value);
        // Must use the same form as the conversion above, or the reader would descramble bytes
        // that were never scrambled and fail for another reason than the one in the case.
        if (c.form == Plain)
            to_file_form(image.data(), image.size(), true);
        EXPECT_EQ(c.rc, kvx_read_filters(image.size(), image.data())) << c.name;
    }
}

// An image is read to its last section; bytes after it and before a trailer make it damaged,
// whatever they are: random bytes ending in the trailer, a second copy of the image, padding.
TEST(KvxRead, BytesBetweenTheLastSectionAndTheTrailerAreDamage) {
    const std::vector<uint8_t> &file = sample_file().bytes;
    const std::vector<uint8_t> trailer(file.end() - KVX_TRAILER_SIZE, file.end());
    std::vector<uint8_t> random_tail = file;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The byte is
    // taken from bit 16 upwards because the low bits of such a generator repeat after a short
    // period.
    uint32_t seed = 12345;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1103515245u + 12345u;
        random_tail.push_back(uint8_t(seed >> 16));
    }
    // Each variant ends in a proper trailer, so the trailer check passes and the refusal comes
    // from the extra bytes.
    random_tail.insert(random_tail.end(), trailer.begin(), trailer.end());
    std::vector<uint8_t> twice = file;
    twice.insert(twice.end(), file.begin(), file.end());
    std::vector<uint8_t> padded(file.begin(), file.end() - KVX_TRAILER_SIZE);
    padded.insert(padded.end(), 8, 0);
    padded.insert(padded.end(), trailer.begin(), trailer.end());
    const struct {
        const char *name;
        const std::vector<uint8_t> &bytes;
    } cases[] = {{"5,000 random bytes and the trailer", random_tail}, {"a copy of itself", twice}, {"eight zeros", padded}};
    for (const auto &c : cases) {
        AlignedImage image(c.bytes);
        EXPECT_EQ(KVX_ERR_FORMAT, kvx_read_filters(image.size(), image.data())) << c.name;
    }
    // The unchanged file must still be accepted, which shows that the refusals above are due to
    // the added bytes.
    AlignedImage whole(file);
    EXPECT_EQ(KVX_OK, kvx_read_filters(whole.size(), whole.data()));
}

// The pointer bytes of a pattern-set entry not in use are not hashed; whatever they hold, the
// reader gives no address there.
TEST(KvxRead, PointerBytesOfAPatternSetNotInUseGiveNoAddress) {
    const SampleFile &f = sample_file();
    AlignedImage image(f.bytes);
    to_plain_form(image.data(), image.size(), true);
    for (int entry : {1, 5})  // unused within the count, and past it
        for (const kvx::PatternArray &array : kvx::kPatternArrays)
            memset(image.data() + f.tables + 8 + 112 * entry + array.pointer, 0x5a, sizeof(void *));
    // The digest needs no update, because the tables record is left out of it. The read below
    // therefore has to succeed in spite of the changed bytes.
    to_file_form(image.data(), image.size(), true);
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    for (int entry : {1, 5})
        for (const kvx::PatternArray &array : kvx::kPatternArrays) {
            void *data;
            memcpy(&data, reinterpret_cast<uint8_t *>(&image.root()->tables->pattern_sets[entry]) + array.pointer,
                   sizeof data);
            EXPECT_EQ(nullptr, data) << entry << " " << array.name;
        }
}

TEST(KvxRead, CutImagesAreRefusedBeforeAnythingOutsideIsRead) {
    const std::vector<uint8_t> &file = sample_file().bytes;
    struct Case {
        size_t length;
        bool add_trailer; // the cut file gets the trailer bytes again
        int rc;
    };
    // Lengths that do not end in the trailer give the trailer code, except where the image is too
    // short to look for one. With the trailer put back, the reader gets further and must notice
    // that the sections run past the end.
    const Case cases[] = {
        {0, false, KVX_ERR_FORMAT},
        {1, false, KVX_ERR_FORMAT},
        {3, false, KVX_ERR_FORMAT},
        {100, false, KVX_ERR_TRAILER},
        {KVX_ROOT_SIZE + 4, false, KVX_ERR_FORMAT}, // ends in the root marker's magic: too short
        {KVX_SCRAMBLED_START - 1, false, KVX_ERR_TRAILER},
        {20000, false, KVX_ERR_TRAILER},
        {file.size() - 1, false, KVX_ERR_TRAILER},
        {KVX_SCRAMBLED_START, true, KVX_ERR_FORMAT},
        {20000, true, KVX_ERR_FORMAT},
        {file.size() - 8, true, KVX_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + long(c.length));
        if (c.add_trailer)
            cut.insert(cut.end(), file.end() - KVX_TRAILER_SIZE, file.end());
        AlignedImage image(cut);
        EXPECT_EQ(c.rc, kvx_read_filters(image.size(), image.data())) << c.length << " " << c.add_trailer;
        if (c.rc == KVX_ERR_TRAILER) {
            // The trailer is checked before descrambling starts, so an image refused for it comes
            // back byte for byte as it was passed in.
            EXPECT_EQ(0, memcmp(cut.data(), image.data(), cut.size())) << "changed before the trailer check";
        }
    }
}

TEST(KvxRead, ImageOffEightByteAlignmentIsRefused) {
    const std::vector<uint8_t> &file = sample_file().bytes;
    // Rounding down loses at most 7 bytes and the two extra words add 16, so there is room for the
    // file plus the shift of 4.
    std::vector<uint64_t> words(file.size() / 8 + 2);
    // The vector's storage is aligned to 8, so 4 bytes further is certainly off. The image is
    // otherwise intact, which leaves the alignment as the reason to refuse it.
    uint8_t *odd = reinterpret_cast<uint8_t *>(words.data()) + 4;
    memcpy(odd, file.data(), file.size());
    EXPECT_EQ(KVX_ERR_FORMAT, kvx_read_filters(file.size(), odd));
}

TEST(KvxReadMini, FileCutBehindTheEndWordIsAMiniImage) {
    const SampleFile &f = sample_file();
    // The scrambler runs forward from a fixed start, so a shorter prefix of the file descrambles
    // to the same plain bytes. The stored digest also covers sections that are cut off here, so it
    // cannot match and the mini read has to succeed without it.
    AlignedImage image(f.bytes.data(), f.end_word + 4);
    ASSERT_EQ(KVX_OK, kvx_read_filters_mini(image.size(), image.data()));
    kvx_root *r = image.root();
    expect_sample_sections(r, true, SampleOptions());
    const kvx_tables *t = r->tables;
    const kvx_packet_filter *p = r->packet_filter;
    // The record in the file still carries the counts of the whole image. The reader must clear
    // them along with the pointers of sections behind the end word, or a user of the result would
    // loop over data that is not in the buffer.
    EXPECT_EQ(0, t->pattern_set_count);
    EXPECT_EQ(nullptr, t->strings);
    EXPECT_EQ(0u, t->strings_size);
    EXPECT_EQ(nullptr, t->word_pairs);
    EXPECT_EQ(0, t->word_pair_count);
    EXPECT_EQ(nullptr, t->uri_options);
    EXPECT_EQ(0u, t->uri_options_size);
    EXPECT_EQ(nullptr, t->event_index);
    EXPECT_EQ(0, t->event_count);
    EXPECT_EQ(nullptr, t->event_rules);
    EXPECT_EQ(0, t->event_rule_count);
    EXPECT_EQ(0, t->instruction_count);
    EXPECT_EQ(0, t->type_entry_count);
    EXPECT_EQ(0, t->munch_table_count);
    EXPECT_EQ(0, t->bpreg_table_count);
    EXPECT_EQ(0, t->string_search_count);
    EXPECT_EQ(nullptr, t->filters);
    EXPECT_EQ(0, t->filter_count);
    EXPECT_EQ(nullptr, p->strings);
    EXPECT_EQ(0u, p->strings_size);
    EXPECT_EQ(nullptr, p->users);
    EXPECT_EQ(0, p->user_count);
    EXPECT_EQ(nullptr, p->processes);
    EXPECT_EQ(0, p->process_count);
    // Sections of the mini part keep their counts.
    EXPECT_EQ(3, t->apptype_count);
    EXPECT_EQ(2, p->rule_count);
    // There is no further part to separate in a mini image, so its mini size reads as zero; the
    // read of a whole file sets it.
    EXPECT_EQ(0u, r->mini_size);
}

TEST(KvxReadMini, ImagesThatAreNoMiniPartGetTheirFailureCode) {
    const SampleFile &f = sample_file();
    struct Case {
        const char *name;
        size_t length;
        int rc;
    };
    // The end word is scrambled, so it can be recognised only after the bytes before it have been
    // descrambled. That is why the cut at 9000 fails on the sections with the format code, while
    // kvx_read_filters reports a similar cut as a missing trailer.
    const Case cases[] = {
        {"whole file", f.bytes.size(), KVX_ERR_TRAILER},
        {"cut before the end word", f.end_word, KVX_ERR_TRAILER},
        {"shorter than the root section", KVX_SCRAMBLED_START - 1, KVX_ERR_FORMAT},
        {"cut inside the micro tables", 9000, KVX_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        AlignedImage image(f.bytes.data(), c.length);
        EXPECT_EQ(c.rc, kvx_read_filters_mini(image.size(), image.data())) << c.name;
    }
    // A mini image ends in a scrambled end word, not in the plain trailer.
    AlignedImage mini(f.bytes.data(), f.end_word + 4);
    EXPECT_EQ(KVX_ERR_TRAILER, kvx_read_filters(mini.size(), mini.data()));
}

TEST(KvxRead, DebugTraceShowsSectionsMarkersAndFailures) {
    const SampleFile &f = sample_file();
    // This switch is global and affects the reader in later tests too. The checks here are
    // EXPECTs, so the reset at the end is reached even when one of them fails.
    kvx_debug = 1;
    AlignedImage good(f.bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KVX_OK, kvx_read_filters(good.size(), good.data()));
    std::string trace = testing::internal::GetCapturedStdout();
    // 0x10f8 is 4344, the size of the root, where its marker lies. Another 8 bytes lead to 0x1100,
    // the first incoming micro table.
    EXPECT_THAT(trace, HasSubstr("ptrread @0 sz 4344 tag 1\ncheck @10f8 magic=acfeedac tag=1\n"));
    EXPECT_THAT(trace, HasSubstr("vecread @1100 sz 16416 n=2 tag 2\n"));
    EXPECT_THAT(trace, ContainsRegex("pad @[0-9a-f]+ pad=[1-7]\n"));

    AlignedImage bad_digest(f.bytes);
    // Byte 56 belongs to the first root setting. It is hashed but is neither a count nor a marker,
    // so the sections still line up and the digest is what fails.
    bad_digest.data()[56] ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KVX_ERR_FORMAT, kvx_read_filters(bad_digest.size(), bad_digest.data()));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("HASH check failed\n"));

    AlignedImage bad_marker(f.bytes);
    // This turns the low byte of the root marker's tag from 1 into 0. The message names tag 1, the
    // one expected at this place, not the one found.
    bad_marker.data()[KVX_ROOT_SIZE + 7] ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KVX_ERR_FORMAT, kvx_read_filters(bad_marker.size(), bad_marker.data()));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("structure integrity check failed at tag 1\n"));
    kvx_debug = 0;
}
