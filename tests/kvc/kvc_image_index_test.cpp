// The image reader over a compiled policy: every index word a consumer follows, set out of the
// table it names and written again with a fresh digest, as anyone can, makes the image refused;
// the same image written again unchanged still loads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvc_test_util.h"
#include "kvx_sample.h"
#include "kvx_sections.h"

using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::Result;
using xeld_test::TempDir;

namespace {

// The compile result that a read image holds, copied as the compile driver hands it to the
// writer: the records and every array in memory of their own.
std::unique_ptr<kvx_root> result_of(kvx_root *read) {
    // The copy is bitwise, so scalars and in-record arrays such as micro_table_index come along
    // with any altered word, while the pointers still lead into the read image until the steps
    // below replace them.
    auto root = std::make_unique<kvx_root>(*read);
    // The digest and mini_size of the read image are cleared, so the writer starts from a result
    // that carries neither.
    memset(root->digest, 0, sizeof root->digest);
    root->mini_size = 0;
    // Both records come from malloc because the writer frees what hangs under a root. The root
    // record itself stays with the unique_ptr.
    auto *t = static_cast<kvx_tables *>(malloc(sizeof(kvx_tables)));
    auto *p = static_cast<kvx_packet_filter *>(malloc(sizeof(kvx_packet_filter)));
    memcpy(t, read->tables, sizeof *t);
    memcpy(p, read->packet_filter, sizeof *p);
    root->tables = t;
    root->packet_filter = p;
    // The same three owners in the same order, root, tables and packet filter, so one Section can
    // find its pointer field in the read records and then in the copied ones.
    const kvx::Owners from = {reinterpret_cast<uint8_t *>(read), reinterpret_cast<uint8_t *>(read->tables),
                              reinterpret_cast<uint8_t *>(read->packet_filter)};
    const kvx::Owners to = {reinterpret_cast<uint8_t *>(root.get()), reinterpret_cast<uint8_t *>(t),
                            reinterpret_cast<uint8_t *>(p)};
    auto copy = [](const void *data, uint64_t bytes) -> void * {
        // An empty array becomes a null pointer, so a zero-sized malloc result never stands in for
        // one.
        if (bytes == 0)
            return nullptr;
        void *c = malloc(bytes);
        memcpy(c, data, bytes);
        return c;
    };
    for (size_t n = 0; n < kvx::kSectionCount; ++n) {
        const kvx::Section &s = kvx::kSections[n];
        uint64_t bytes = 0;
        // The two records are sections as well, but they were copied above. Copying them again
        // would leave t, p and the owners in "to" pointing at records that root no longer names.
        if (s.pointer == kvx::kNoField || s.layout == &kvx_layout_tables || s.layout == &kvx_layout_packet_filter ||
            !kvx::section_bytes(from, s, &bytes))
            continue;
        kvx::set_section_data(to, s, copy(kvx::section_data(from, s), bytes));
    }
    // The arrays of a pattern set hang off its entry and need a pass of their own. It comes after
    // the section loop because the entries changed here must be the copied ones, or the read image
    // would lose its pointers.
    for (int32_t e = 0; e < t->pattern_set_count; ++e) {
        kvx_pattern_set &entry = t->pattern_sets[e];
        if (entry.state_count == 0)
            continue;
        for (const kvx::PatternArray &array : kvx::kPatternArrays) {
            // array.pointer is the byte offset of a pointer field in the entry. The pointer is
            // read and written with memcpy, so one loop serves arrays of different element types.
            uint8_t *field = reinterpret_cast<uint8_t *>(&entry) + array.pointer;
            void *data;
            memcpy(&data, field, sizeof data);
            data = copy(data, array.count(entry) * array.unit);
            memcpy(field, &data, sizeof data);
        }
    }
    return root;
}

// One index word of the read image and the values that lie out of its table.
struct IndexWord {
    const char *kind;
    // Points into the read image, so a value stored here is picked up by the next result_of. It is
    // good only as long as that image lives.
    uint8_t *at;
    int width; // 2 or 4 bytes
    // Tried one after another. An empty list means the word is counted under its kind but not
    // altered.
    std::vector<uint32_t> out_of_range;
};

class IndexWords {
public:
    void add(const char *kind, void *at, std::vector<uint32_t> bad, int width = 4) {
        words_.push_back({kind, static_cast<uint8_t *>(at), width, std::move(bad)});
        // Counts words, not bad values, so the test can tell that the policy holds a kind at all.
        ++kinds_[kind];
    }
    // An index below count.
    void index(const char *kind, void *at, int64_t count, int width = 4) {
        // Tries the first value past the table and the largest the width holds: a count of 5 gives
        // 5 and 0xffffffff, or 5 and 0xffff at width 2. At width 2 the count must fit in 16 bits,
        // since the value is cut to that when stored.
        add(kind, at, {uint32_t(count), width == 2 ? 0xffffu : 0xffffffffu}, width);
    }
    // A run {first, count} within rows: each word pushed one past the end.
    void run(const char *kind, uint8_t *at, int64_t rows) {
        // Both words are read before either is altered, so each bad value is worked out against
        // its unaltered partner. With 10 rows and the run {4, 3}, first becomes 8 (8 + 3 = 11) and
        // count becomes 7 (4 + 7 = 11).
        uint32_t first = get(at), count = get(at + 4);
        add(kind, at, {uint32_t(rows - count + 1), 0xffffffffu});
        add(kind, at + 4, {uint32_t(rows - first + 1), 0xffffffffu});
    }
    static uint32_t get(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    const std::vector<IndexWord> &words() const { return words_; }
    const std::map<std::string, int> &kinds() const { return kinds_; }

private:
    std::vector<IndexWord> words_;
    std::map<std::string, int> kinds_;
};

// Rows are stepped by their byte size, as they have no C++ type here. The offset is computed in 64
// bits, and a count of zero or below visits nothing.
template <typename F> void each_row(void *rows, int64_t count, uint32_t size, F f) {
    for (int64_t i = 0; i < count; ++i)
        f(static_cast<uint8_t *>(rows) + uint64_t(i) * size);
}

void automaton_words(IndexWords *w, kvx_pattern_set &e, int32_t instructions) {
    using namespace kvx;
    // slots counts slot 0 too: 3 match slots and 2 extra ones give 6, numbered 0 to 5.
    const uint32_t n = e.state_count, slots = e.match_slots + e.extra_slots + 1;
    // A dense word keeps the target state above two low bits, and those bits are preserved so that
    // only the state is wrong. With 10 states, the word 13 (state 3, low bits 1) becomes 10 << 2 |
    // 1 = 41.
    for (uint64_t c = 0; c < uint64_t(e.dense_count) * KVX_DENSE_ROW_WORDS; ++c)
        w->add("dense target", &e.dense[c], {n << 2 | (e.dense[c] & 3)});
    // Branch words hold the target above 14 low bits. An end word has no target: the last one is
    // overwritten with 0, which leaves the array without its closing end, and the earlier ones are
    // only counted.
    for (uint32_t b = 0; b < e.branch_count; ++b) {
        if (e.branches[b] == kBranchEnd)
            w->add(b + 1 == e.branch_count ? "last branch end" : "branch end", &e.branches[b],
                   b + 1 == e.branch_count ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        else
            w->add("branch target", &e.branches[b], {n << 14 | (e.branches[b] & 0x3fff), 0xffffffffu});
    }
    // The bound differs by kind of state. With 8 branch words a dense state is first tried with 9,
    // as 8 itself is not claimed to be refused, while a sparse state is tried with 8.
    for (uint32_t s = 0; s < e.branch_states; ++s)
        w->add(s < e.dense_count ? "dense branch index" : "sparse branch index", &e.branch_index[s],
               {s < e.dense_count ? e.branch_count + 1 : e.branch_count, 0xffffffffu});
    // A failure link keeps its state above one low bit: with 10 states, the link 7 (state 3, bit
    // 1) becomes 21.
    for (uint32_t s = 0; s < n; ++s) {
        w->add("failure link", &e.failure[s], {n << 1 | (e.failure[s] & 1), 0xffffffffu});
        w->index("first rule", &e.first_rule[s], slots);
    }
    // counter_max is the highest counter, not a count, so the loop includes it and counter_max + 1
    // is the first bad value for the words that name a counter.
    for (uint32_t c = 0; c <= e.counter_max; ++c)
        w->index("counter slot", &e.counters[c], slots);
    w->add("language counters", &e.language_counters, {e.counter_max + 1});
    // One row fewer than there are slots is visited and the lambda steps one row on, so 6 slots
    // give rows 1 to 5 and the walk ends at the last row.
    each_row(e.match_rules, slots - 1, KVX_RULE_SIZE, [&](uint8_t *rule) {
        rule += KVX_RULE_SIZE; // slot 0 is unused
        w->add("match rule counter", rule + kRuleCounter, {e.counter_max + 1, 0xffff}, 2);
        w->index("match rule code", rule + kRuleCode, instructions);
    });
}

// Gathers addresses within r without changing anything, so r must outlive the returned list.
IndexWords index_words(kvx_root *r) {
    using namespace kvx;
    IndexWords w;
    kvx_tables *t = r->tables;
    kvx_packet_filter *p = r->packet_filter;
    for (uint32_t &index : r->micro_table_index)
        w.index("micro table", &index, r->micro_table_count);
    // The first filter and the filter count of an apptype lie in two separate arrays, so run(),
    // which expects the pair side by side, cannot be used. The arithmetic is the same.
    for (int32_t a = 0; a < t->apptype_count; ++a) {
        w.add("apptype first filter", &t->apptype_first_filter[a],
              {uint32_t(t->filter_count) - t->apptype_filter_count[a] + 1, 0xffffffffu});
        w.add("apptype filter count", &t->apptype_filter_count[a],
              {uint32_t(t->filter_count) - t->apptype_first_filter[a] + 1, 0xffffffffu});
    }
    // Walks the whole array instead of stopping at apptype_count, so every entry has to name an
    // existing rule.
    for (uint32_t &first : t->apptype_first_conntype_rule)
        w.index("apptype first conntype rule", &first, t->conntype_rule_count);
    each_row(t->conntype_rules, t->conntype_rule_count, KVX_CONNTYPE_RULE_SIZE, [&](uint8_t *c) {
        w.index("conntype apptype", c + kConntypeApptype, t->apptype_count, 2);
        w.index("conntype code", c + kConntypeForward, t->instruction_count);
        w.index("conntype code", c + kConntypeBackward, t->instruction_count);
    });
    each_row(t->contexts, t->context_count, KVX_CONTEXT_SIZE, [&](uint8_t *c) {
        w.index("context code", c + kContextCode, t->instruction_count);
        w.index("context depends", c + kContextDepends, t->context_count);
    });
    each_row(t->filters, t->filter_count, KVX_FILTER_DEF_SIZE, [&](uint8_t *f) {
        w.index("filter context", f + kFilterContext, t->context_count);
        // A string base may equal strings_size: with 100 bytes of strings, 100 is let through and
        // 101 is the first bad value. The sum is widened first so that it cannot overflow.
        w.index("filter string base", f + kFilterStringBase, int64_t(t->strings_size) + 1);
    });
    for (int32_t e = 0; e < t->event_count; ++e)
        w.index("event index", &t->event_index[e], t->event_rule_count);
    // The last event rule is left out, so its pattern and code words are not altered, although an
    // event index may still name that row.
    each_row(t->event_rules, t->event_rule_count - 1, KVX_RULE_SIZE, [&](uint8_t *rule) {
        w.index("event rule event", rule + kRulePattern, t->event_count);
        w.index("event rule code", rule + kRuleCode, t->instruction_count);
    });
    each_row(p->rules, p->rule_count, KVX_PACKET_RULE_SIZE, [&](uint8_t *rule) {
        w.index("packet rule schedule", rule + kPacketSchedule, p->schedule_count);
        w.index("packet rule context", rule + kPacketContext, t->context_count);
        // Each end of a packet rule holds four {first, count} pairs of 8 bytes, which gives the
        // steps of 8.
        for (uint32_t end : {kPacketSource, kPacketDest}) {
            w.run("packet rule address masks", rule + end, p->ip_mask_count);
            w.run("packet rule address ranges", rule + end + 8, p->ip_range_count);
            w.run("packet rule ports", rule + end + 16, p->port_count);
            w.run("packet rule MACs", rule + end + 24, p->mac_count);
        }
        w.run("packet rule users", rule + kPacketLocalUsers, p->user_count);
        w.run("packet rule users", rule + kPacketRemoteUsers, p->user_count);
        w.run("packet rule processes", rule + kPacketProcesses, p->process_count);
    });
    each_row(p->users, p->user_count, KVX_USER_ENTRY_SIZE, [&](uint8_t *u) {
        w.run("user strings", u, p->strings_size);
        w.run("user strings", u + 8, p->strings_size);
    });
    each_row(p->processes, p->process_count, KVX_PROCESS_ENTRY_SIZE,
             [&](uint8_t *e) { w.run("process strings", e, p->strings_size); });
    for (int32_t e = 0; e < t->pattern_set_count; ++e)
        if (t->pattern_sets[e].state_count != 0)
            automaton_words(&w, t->pattern_sets[e], t->instruction_count);
    return w;
}

// Every call works on a fresh deep copy, as the writer uses up what it is given. EXPECT is used
// for rc because ASSERT needs a void function. A zero rc for an altered image also shows that the
// refusal comes from the reader.
std::vector<uint8_t> written(kvx_root *read) {
    auto root = result_of(read);
    // The writer's output is captured and dropped. The capture has to end before the next call,
    // since gtest allows one at a time.
    testing::internal::CaptureStdout();
    int rc = 0;
    std::vector<uint8_t> bytes = kvx_test::write_image(root.get(), &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    return bytes;
}

int read_rc(const std::vector<uint8_t> &bytes) {
    kvx_test::AlignedImage image(bytes);
    return kvx_read_filters(image.size(), image.data());
}

TEST(KvcImageIndexes, EveryIndexOutOfItsTableIsRefusedWithAFreshDigest) {
    TempDir dir;
    Result r = compile_raw(dir, xeld_test::ReadFile(XELD_SOURCE_DIR "/tests/kvc/fuzz_seeds/every-element.xml"));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled image(dir / "policy.qrf");
    ASSERT_TRUE(image.ok());
    // Written again unchanged, the result is the very file, and it loads.
    ASSERT_TRUE(written(image.root()) == image.bytes());

    // The words point into image, so each change below is made in its memory and reaches a file
    // through written().
    IndexWords words = index_words(image.root());
    // The policy holds every kind of index the reader judges.
    for (const char *kind :
         {"micro table", "apptype first filter", "conntype apptype", "conntype code", "context code", "filter context",
          "filter string base", "event index", "event rule event", "event rule code", "packet rule schedule",
          "packet rule context", "packet rule ports", "packet rule users", "packet rule processes", "user strings",
          "process strings", "dense target", "branch target", "last branch end", "sparse branch index",
          "failure link", "first rule", "counter slot", "match rule code"})
        EXPECT_LT(0, words.kinds().count(kind) ? words.kinds().at(kind) : 0) << kind;

    // Counts, by kind, the altered images that gave anything but KVX_ERR_FORMAT. Collecting them
    // lets one run show all the kinds that fail.
    std::map<std::string, int> loaded;
    int mutations = 0;
    for (const IndexWord &word : words.words()) {
        // The original bytes are kept and put back after the last bad value, so no image has more
        // than one wrong word.
        uint32_t kept = 0;
        memcpy(&kept, word.at, size_t(word.width));
        for (uint32_t bad : word.out_of_range) {
            if (word.width == 2) {
                // Narrowed before the copy, so the right two bytes are stored whatever the byte
                // order of the machine.
                uint16_t v = uint16_t(bad);
                memcpy(word.at, &v, sizeof v);
            } else {
                memcpy(word.at, &bad, sizeof bad);
            }
            ++mutations;
            if (read_rc(written(image.root())) != KVX_ERR_FORMAT)
                ++loaded[word.kind];
        }
        memcpy(word.at, &kept, size_t(word.width));
    }
    EXPECT_TRUE(loaded.empty()) << testing::PrintToString(loaded);
    // Loads only if every altered word was put back, which also shows that the refusals above came
    // from the one word changed.
    EXPECT_EQ(KVX_OK, read_rc(written(image.root())));

    // The writer sets the tables record's magic word, and the digest leaves that record out: a
    // changed word needs no fresh digest, only the reader's look.
    std::vector<uint8_t> plain = image.plain();
    const size_t magic = image.offset_of(image.tables());
    // Flips a single bit in the fourth byte of the tables record, enough to make the magic word
    // wrong.
    plain[magic + 3] ^= 1;
    kvx_test::to_file_form(plain.data(), plain.size(), true);
    EXPECT_EQ(KVX_ERR_FORMAT, read_rc(plain));
    printf("%d index words, %d images with one out of its table\n", int(words.words().size()), mutations);
}

} // namespace
