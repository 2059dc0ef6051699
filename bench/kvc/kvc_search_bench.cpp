// Pattern search on the compiler's tables: the walker of written pattern sets (the encoding the
// filter driver reads) over a 64 MiB text with planted matches, for sets of 100, 1,000 and 10,000
// caseless patterns of 4 to 16 bytes, beside a naive loop over every pattern at every position (on
// a shorter text, scaled by its length) and beside a multi-literal engine (caseless literals,
// every match) as the reference for what the table layout costs. Every way must report the same
// matches. Then the automaton's build time and table bytes beside that engine's compile, and
// Horspool search beside memmem.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kvc_pattern_walker.h"
#include "kvc_rule_sets.h"

#ifdef XELD_HAVE_HYPERSCAN
#include <hs.h>
#endif

namespace {

constexpr size_t kTextBytes = 64u << 20;
constexpr double kNaiveAim = 10.0; // the walker at least this many times the naive loop
const char kPatternAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Patterns unique without regard to case.
std::vector<std::string> make_patterns(std::mt19937 &random, size_t count) {
    std::set<std::string> folded;
    std::vector<std::string> patterns;
    while (patterns.size() < count) {
        std::string p(4 + random() % 13, ' ');
        for (char &c : p)
            c = kPatternAlphabet[random() % (sizeof kPatternAlphabet - 1)];
        std::string f = p;
        for (char &c : f)
            c = char(fold(uint8_t(c)));
        if (folded.insert(f).second)
            patterns.push_back(p);
    }
    return patterns;
}

// Letters, digits and blanks, with a pattern planted (case flipped at random) every 4 KiB or so.
std::string make_text(std::mt19937 &random, const std::vector<std::string> &patterns) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
    std::string text(kTextBytes, ' ');
    for (char &c : text)
        c = alphabet[random() % (sizeof alphabet - 1)];
    for (size_t at = random() % 4096; at + 16 < text.size(); at += 2048 + random() % 4096) {
        const std::string &p = patterns[random() % patterns.size()];
        for (size_t i = 0; i < p.size(); ++i)
            text[at + i] = random() % 2 ? char(fold(uint8_t(p[i]))) : char(upper(uint8_t(p[i])));
    }
    return text;
}

uint64_t naive_count(const std::vector<std::string> &patterns, const uint8_t *text, size_t n) {
    uint64_t matches = 0;
    for (size_t at = 0; at < n; ++at)
        for (const std::string &p : patterns) {
            if (p.size() > n - at)
                continue;
            size_t i = 0;
            while (i < p.size() && fold(text[at + i]) == fold(uint8_t(p[i])))
                ++i;
            matches += i == p.size();
        }
    return matches;
}

// Runs body on the text in passes until bytes are scanned; a short run scans a prefix.
void scan_bytes(uint64_t bytes, size_t size, const std::function<void(size_t)> &body) {
    while (bytes > 0) {
        size_t n = bytes < size ? size_t(bytes) : size;
        body(n);
        bytes -= n;
    }
}

// Three significant digits: the naive loop over 10,000 patterns runs at a few hundredths of a MB/s.
void print_rate(const bench::Result &r) {
    printf("%-48s %10.3g MB/s\n", r.name, r.OpsPerSecond() / 1e6);
}

// Runs body with standard output and error sent nowhere: the compiler's statistics lines and the
// image writer's digest line are no part of what is measured.
void quietly(const std::function<void()> &body) {
    fflush(stdout);
    fflush(stderr);
    int out = dup(1), err = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    body();
    fflush(stdout);
    fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    close(null);
}

uint64_t table_bytes(const kvx_pattern_set &e) {
    uint64_t slots = uint64_t(e.match_slots) + e.extra_slots + 1;
    return uint64_t(e.dense_count) * KVX_DENSE_ROW_WORDS * 4 + uint64_t(e.branch_states) * 4 +
           uint64_t(e.branch_count) * 4 + uint64_t(e.state_count) * 8 + slots * (KVX_RULE_SIZE + KVX_COMPANION_WORDS * 4) +
           (uint64_t(e.counter_max) + 1) * 4;
}

#ifdef XELD_HAVE_HYPERSCAN
class Engine {
public:
    explicit Engine(const std::vector<std::string> &patterns) {
        std::vector<const char *> expressions;
        std::vector<unsigned> flags, ids;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < patterns.size(); ++i) {
            expressions.push_back(patterns[i].data());
            flags.push_back(HS_FLAG_CASELESS);
            ids.push_back(unsigned(i));
            lengths.push_back(patterns[i].size());
        }
        hs_compile_error_t *error = nullptr;
        if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(), unsigned(patterns.size()),
                                 HS_MODE_BLOCK, nullptr, &db_, &error) != HS_SUCCESS) {
            fprintf(stderr, "engine: %s\n", error ? error->message : "compile failed");
            hs_free_compile_error(error);
            db_ = nullptr;
            return;
        }
        if (hs_alloc_scratch(db_, &scratch_) != HS_SUCCESS)
            scratch_ = nullptr;
    }
    ~Engine() {
        hs_free_scratch(scratch_);
        hs_free_database(db_);
    }
    bool ok() const { return db_ && scratch_; }
    size_t bytes() const {
        size_t n = 0;
        return db_ && hs_database_size(db_, &n) == HS_SUCCESS ? n : 0;
    }
    uint64_t count(const uint8_t *text, size_t n) {
        uint64_t matches = 0;
        hs_scan(db_, reinterpret_cast<const char *>(text), unsigned(n), 0, scratch_, on_match, &matches);
        return matches;
    }

private:
    static int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *context) {
        ++*static_cast<uint64_t *>(context);
        return 0;
    }
    hs_database_t *db_ = nullptr;
    hs_scratch_t *scratch_ = nullptr;
};
#endif

bool search_set(std::mt19937 &random, size_t count) {
    printf("\n%zu patterns of 4 to 16 bytes, 64 MiB text\n", count);
    std::vector<std::string> patterns = make_patterns(random, count);
    std::string text_string = make_text(random, patterns);
    const uint8_t *text = reinterpret_cast<const uint8_t *>(text_string.data());
    const size_t size = text_string.size();

    // (b) the build, and the tables it writes.
    bench::Result build = bench::Measure("automaton build", 3, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i)
            quietly([&] {
                kvc_test::RuleSets sets;
                for (const std::string &p : patterns)
                    sets.add(0, p);
                sets.build();
            });
    });
    kvc_test::RuleSets sets;
    for (size_t i = 0; i < patterns.size(); ++i)
        sets.add(0, patterns[i]).code = uint32_t(i);
    std::unique_ptr<kvc_test::ReadBack> image;
    quietly([&] { sets.build(); });
    printf("tables: %u states (%u dense), %llu bytes\n", sets.entry(0).state_count, sets.entry(0).dense_count,
           (unsigned long long)table_bytes(sets.entry(0)));
    quietly([&] { image = sets.write_and_read(); });
    if (!image->ok()) {
        fprintf(stderr, "kvc_search_bench: the written image does not read back\n");
        return false;
    }
    kvc_test::PatternWalker walker(image->tables()->pattern_sets[0]);

    // (a) search.
    uint64_t walker_matches = walker.count(text, size);
    std::string name = "walker, " + std::to_string(count) + " patterns";
    bench::Result walk = bench::Measure(name.c_str(), size, [&](uint64_t n) {
        scan_bytes(n, size, [&](size_t part) { bench::Keep(walker.count(text, part)); });
    });
    print_rate(walk);

    // The naive loop on a prefix that takes about as long as a few walks.
    size_t prefix = (4u << 20) * 100 / count;
    uint64_t naive_matches = naive_count(patterns, text, prefix), walker_prefix = walker.count(text, prefix);
    std::string naive_name = "naive loop, " + std::to_string(count) + " patterns";
    bench::Result naive = bench::Measure(naive_name.c_str(), prefix, [&](uint64_t n) {
        bench::Keep(naive_count(patterns, text, size_t(n)));
    });
    print_rate(naive);
    bench::PrintRatio(walk, naive);
    double ratio = walk.OpsPerSecond() / naive.OpsPerSecond();
    bool met = ratio >= kNaiveAim && naive_matches == walker_prefix;
    printf("  matches in the first %zu bytes: walker %llu, naive %llu; aim: at least %.0fx the naive loop%s\n", prefix,
           (unsigned long long)walker_prefix, (unsigned long long)naive_matches, kNaiveAim, met ? "" : "  MISSED");

#ifdef XELD_HAVE_HYPERSCAN
    bench::Result compile = bench::Measure("engine compile", 3, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i)
            Engine e(patterns);
    });
    bench::PrintRatio(build, compile);
    Engine engine(patterns);
    if (engine.ok()) {
        printf("engine database: %zu bytes\n", engine.bytes());
        uint64_t engine_matches = engine.count(text, size);
        std::string engine_name = "multi-literal engine, " + std::to_string(count) + " patterns";
        bench::Result scan = bench::Measure(engine_name.c_str(), size, [&](uint64_t n) {
            scan_bytes(n, size, [&](size_t part) { bench::Keep(engine.count(text, part)); });
        });
        print_rate(scan);
        bench::PrintRatio(walk, scan);
        bool same = engine_matches == walker_matches;
        printf("  matches in 64 MiB: walker %llu, engine %llu%s\n", (unsigned long long)walker_matches,
               (unsigned long long)engine_matches, same ? "" : "  MISMATCH");
        met = met && same;
    } else {
        printf("multi-literal engine: skipped (no database)\n");
    }
#else
    bench::Print(build);
    printf("multi-literal engine: skipped (not built with it)\n");
    printf("  matches in 64 MiB: walker %llu\n", (unsigned long long)walker_matches);
#endif
    return met;
}

// (c) Horspool against memmem, a 12-byte pattern planted near the end of the text.
void search_string(std::mt19937 &random) {
    printf("\nstring search over 64 MiB\n");
    std::string text = make_text(random, {"unused"});
    const std::string needle = "pLaNtEdNeEdL";
    text.replace(text.size() - 100, needle.size(), needle);
    uint32_t table[KVX_STRING_SEARCH_WORDS] = {};
    std::string pattern = needle;
    hp_prep(reinterpret_cast<uint8_t *>(&pattern[0]), int(pattern.size()), table, 0);
    uint32_t caseless[KVX_STRING_SEARCH_WORDS] = {};
    std::string lowered = needle;
    hp_prep(reinterpret_cast<uint8_t *>(&lowered[0]), int(lowered.size()), caseless, 1);
    caseless[258] = 1;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text.data());
    auto hp = [&](const uint32_t *tab, const std::string &p, size_t n) {
        return hp_scan(tab, reinterpret_cast<const uint8_t *>(p.data()), t, int(n), 0);
    };
    long found_hp = hp(table, pattern, text.size()), found_ci = hp(caseless, lowered, text.size());
    const void *at = memmem(text.data(), text.size(), needle.data(), needle.size());
    long found_memmem = at ? long(static_cast<const char *>(at) - text.data() + needle.size()) : -1;
    bench::Result h = bench::Measure("hp_scan", text.size(), [&](uint64_t n) {
        scan_bytes(n, text.size(), [&](size_t part) { bench::Keep(hp(table, pattern, part)); });
    });
    bench::Result ci = bench::Measure("hp_scan without regard to case", text.size(), [&](uint64_t n) {
        scan_bytes(n, text.size(), [&](size_t part) { bench::Keep(hp(caseless, lowered, part)); });
    });
    bench::Result m = bench::Measure("memmem", text.size(), [&](uint64_t n) {
        scan_bytes(n, text.size(), [&](size_t part) { bench::Keep(memmem(text.data(), part, needle.data(), needle.size())); });
    });
    print_rate(h);
    print_rate(ci);
    print_rate(m);
    bench::PrintRatio(h, m);
    bench::PrintRatio(ci, m);
    printf("  found at: hp_scan %ld, caseless %ld, memmem %ld%s\n", found_hp, found_ci, found_memmem,
           found_hp == found_memmem && found_ci == found_memmem ? "" : "  MISMATCH");
}

} // namespace

int main() {
    kvc_build_case_tables();
    std::mt19937 random(38);
    bool met = true;
    for (size_t count : {100, 1000, 10000})
        met = search_set(random, count) && met;
    search_string(random);
    printf("\nwalker aims %s\n", met ? "met" : "MISSED");
    return 0;
}
