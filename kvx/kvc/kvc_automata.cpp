// Filter compiler: the pattern-set automata, one case-insensitive Aho-Corasick automaton per tag
// with rules, written into that tag's pattern-set entry. Nodes are numbered in one array by their
// creation number and link one another by that number; only dense nodes carry a row of 256 links.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "kvc.h"

namespace {

// Flag bits of a rule record that the automaton reads or sets.
constexpr uint32_t kRuleApptype8 = 1u << 16;
constexpr uint32_t kRuleApptype4 = 1u << 17;
constexpr uint32_t kSlotSameLength = 1u << 18; // first slot of a list: every rule as long
constexpr uint32_t kSlotLast = 1u << 20;       // last slot of a list
constexpr uint32_t kRuleInit = 1u << 20;       // in the tag's own rules: an init rule
constexpr uint32_t kRuleStartCount = 1u << 22;

// A sparse branch word holds the target from bit 14 up, so states stay below 2^18.
constexpr int32_t kMaxStates = 1 << 18;
constexpr uint32_t kBranchEnd = 256;
// A node is dense when it is shallower than this or has more children than the next.
constexpr int kDenseDepth = 4;
constexpr int kDenseChildren = 4;

// Process-wide, so that rule lists keep the order in which rules were entered over the whole run.
uint32_t insertion_number = 0;

[[noreturn]] void out_of_memory(const char *message) {
    fputs(message, stderr);
    kvc_exit(1);
}

void *trie_realloc(void *p, size_t bytes) {
    void *q = realloc(p, bytes);
    if (!q)
        out_of_memory("addpatern: memory allocation failed\n");
    return q;
}

bool printable(uint8_t c) { return c >= 32 && c < 127; }

void append_byte(std::string *out, uint8_t c) {
    if (printable(c)) {
        *out += char(c);
    } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        *out += hex;
    }
}

struct prule {
    uint32_t number; // insertion number
    int32_t rule;    // index in the tag's rules
};

struct prulelist {
    prule *items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

struct pnode {
    int32_t *row;         // dense nodes: the node of each folded byte, -1 none
    int32_t first_child;  // own children in byte order, through next_sibling
    int32_t next_sibling;
    prulelist rules;
    int32_t depth;
    int32_t id; // creation number = index in the node array
    int32_t parent;
    int32_t children; // child links, with those that optimizepattern fills in
    int32_t fail;
    int32_t state;
    uint8_t byte;
    bool fail_target;
    bool sparse;
};

} // namespace

struct ptrie {
    pnode *nodes = nullptr; // by creation number; node 0 is the root
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t *list = nullptr; // every node, in the order the last step sorted them
};

namespace {

bool matching(const pnode &n) { return n.rules.count > 0; }

// Rows go to exactly the dense nodes: those of depth below 4 when made, the others with their
// fifth child; optimizepattern only adds links to rows.
bool dense(const pnode &n) { return n.row != nullptr; }

int32_t *new_row() {
    int32_t *row = static_cast<int32_t *>(trie_realloc(nullptr, 256 * sizeof(int32_t)));
    memset(row, 0xff, 256 * sizeof(int32_t));
    return row;
}

int32_t child(const ptrie *t, int32_t n, uint8_t c) {
    const pnode &node = t->nodes[n];
    if (node.row)
        return node.row[c];
    for (int32_t k = node.first_child; k >= 0 && t->nodes[k].byte <= c; k = t->nodes[k].next_sibling)
        if (t->nodes[k].byte == c)
            return k;
    return -1;
}

int32_t new_node(ptrie *t, int32_t parent, uint8_t c) {
    if (t->count == t->capacity) {
        int32_t capacity = t->capacity ? t->capacity + t->capacity / 2 : 4;
        t->nodes = static_cast<pnode *>(trie_realloc(t->nodes, size_t(capacity) * sizeof(pnode)));
        t->list = static_cast<int32_t *>(trie_realloc(t->list, size_t(capacity) * sizeof(int32_t)));
        t->capacity = capacity;
    }
    int32_t id = t->count++;
    pnode &n = t->nodes[id];
    n = pnode();
    n.first_child = n.next_sibling = -1;
    n.id = id;
    n.parent = parent;
    n.byte = c;
    n.fail = 0;
    n.depth = parent < 0 ? 0 : t->nodes[parent].depth + 1;
    // Shallow nodes are dense whatever their children: their row serves lookups from the start.
    n.row = n.depth < kDenseDepth ? new_row() : nullptr;
    t->list[id] = id;
    if (parent >= 0) {
        pnode &p = t->nodes[parent];
        int32_t *link = &p.first_child;
        while (*link >= 0 && t->nodes[*link].byte < c)
            link = &t->nodes[*link].next_sibling;
        n.next_sibling = *link;
        *link = id;
        if (p.row)
            p.row[c] = id;
        // A fifth child makes a deep node dense: its row is built now, once.
        if (++p.children == kDenseChildren + 1 && !p.row) {
            p.row = new_row();
            for (int32_t k = p.first_child; k >= 0; k = t->nodes[k].next_sibling)
                p.row[t->nodes[k].byte] = k;
        }
    }
    return id;
}

int cmp_depth(const pnode &a, const pnode &b) { return a.depth - b.depth; }
int cmp_id(const pnode &a, const pnode &b) { return a.id - b.id; }

template <int (*Compare)(const pnode &, const pnode &)> void sort_list(ptrie *t) {
    std::stable_sort(t->list, t->list + t->count,
                     [t](int32_t a, int32_t b) { return Compare(t->nodes[a], t->nodes[b]) < 0; });
}

// The path from the root, at most about limit characters.
std::string path_of(const ptrie *t, int32_t n, size_t limit) {
    std::vector<uint8_t> bytes;
    for (; n > 0; n = t->nodes[n].parent)
        bytes.push_back(t->nodes[n].byte);
    std::string out;
    for (size_t i = bytes.size(); i-- > 0 && out.size() < limit;)
        append_byte(&out, bytes[i]);
    return out;
}

int insertrule1(prulelist *list, int32_t rule, uint32_t number) {
    int32_t at = 0;
    while (at < list->count && list->items[at].number < number)
        ++at;
    if (at < list->count && list->items[at].number == number)
        return 0;
    if (list->count == list->capacity) {
        list->capacity = list->capacity ? list->capacity * 2 : 2;
        list->items = static_cast<prule *>(trie_realloc(list->items, size_t(list->capacity) * sizeof(prule)));
    }
    memmove(list->items + at + 1, list->items + at, size_t(list->count - at) * sizeof(prule));
    list->items[at] = {number, rule};
    ++list->count;
    return 1;
}

ptrie *new_trie() {
    ptrie *t = new (std::nothrow) ptrie();
    if (!t)
        out_of_memory("addpatern: memory allocation failed\n");
    new_node(t, -1, 0);
    return t;
}

} // namespace

void addpattern1(ptrie **trie, const uint8_t *bytes, int length, int32_t rule) {
    if (!*trie)
        *trie = new_trie();
    ptrie *t = *trie;
    int32_t n = 0;
    for (int i = 0; i < length; ++i) {
        uint8_t c = trlower[bytes[i]];
        int32_t next = child(t, n, c);
        n = next >= 0 ? next : new_node(t, n, c);
    }
    insertrule1(&t->nodes[n].rules, rule, ++insertion_number);
}

void add_faillinks(ptrie *t) {
    sort_list<cmp_depth>(t);
    for (int32_t i = 0; i < t->count; ++i) {
        pnode &n = t->nodes[t->list[i]];
        if (n.depth <= 1) {
            n.fail = 0;
            continue;
        }
        int32_t f = t->nodes[n.parent].fail;
        for (;;) {
            int32_t link = child(t, f, n.byte);
            if (link >= 0) {
                n.fail = link;
                t->nodes[link].fail_target = true;
                break;
            }
            if (f == 0) {
                n.fail = 0;
                break;
            }
            f = t->nodes[f].fail;
        }
    }
    // Shallower nodes come first, so each inherits the matches of its whole failure chain.
    for (int32_t i = 0; i < t->count; ++i) {
        pnode &n = t->nodes[t->list[i]];
        const pnode &target = t->nodes[n.fail];
        if (n.id == 0 || !matching(target))
            continue;
        for (int32_t r = 0; r < target.rules.count; ++r)
            insertrule1(&n.rules, target.rules.items[r].rule, target.rules.items[r].number);
    }
}

void optimizepattern(ptrie *t) {
    for (int32_t i = 0; i < t->count; ++i) {
        pnode &n = t->nodes[t->list[i]];
        if (!n.row)
            continue;
        // Along the failure chain; a dense target's row already holds what lies beyond it.
        for (int32_t f = n.fail; f != 0; f = t->nodes[f].fail) {
            const pnode &target = t->nodes[f];
            for (int c = 0; c < 256; ++c) {
                if (n.row[c] >= 0)
                    continue;
                int32_t link = child(t, f, uint8_t(c));
                if (link >= 0) {
                    n.row[c] = link;
                    ++n.children;
                }
            }
            if (target.row)
                break;
        }
    }
    const int32_t *root = t->nodes[0].row;
    for (int32_t i = 0; i < t->count; ++i) {
        pnode &n = t->nodes[t->list[i]];
        if (!n.row)
            continue;
        for (int c = 0; c < 256; ++c)
            if (n.row[c] < 0)
                n.row[c] = root[c] >= 0 ? root[c] : 0;
    }
}

namespace {

// The match-rule slots and counter cells that the counter steps add behind the matching states'
// slots 1 to match_slots, worked out before anything is allocated: the arrays are then exactly as
// long as what is written. The counter array runs to the highest counter number the language
// defined or these steps gave a cell.
struct counter_plan {
    std::vector<int32_t> extra;                          // rule index of each slot from match_slots + 1
    std::vector<std::pair<uint32_t, uint32_t>> cells;    // counter number -> slot
    uint32_t counter_max = 0;
};

void plan_counters(pinfo *p, const kvc_tag_rules &tag, const std::vector<int32_t> &slots, counter_plan *plan) {
    const kvx_rule *rules = tag.rules.data;
    const uint32_t defined = uint32_t(tag.counters);
    std::vector<uint32_t> cell(kMaxCounters + 2, 0);
    plan->counter_max = defined;
    uint32_t next_slot = uint32_t(slots.size()) + 1;
    auto give = [&](uint32_t counter, uint32_t slot) {
        cell[counter] = slot;
        plan->cells.push_back({counter, slot});
        plan->counter_max = std::max(plan->counter_max, counter);
    };
    auto copy_counter_rule = [&](uint32_t counter) {
        int32_t index = tag.counter_rule[counter];
        if (index < 0 || index >= tag.rules.count)
            index = 0;
        give(counter, next_slot++);
        plan->extra.push_back(index);
    };
    uint32_t counter = defined;
    for (int32_t r = 0; r < tag.rules.count; ++r) {
        if (!(rules[r].flags & kRuleInit))
            continue;
        if (++counter > kMaxCounters) {
            errf(p, "too many counters");
            break;
        }
        give(counter, next_slot++);
        plan->extra.push_back(r);
    }
    // Slots copied here are looked at in their turn as well.
    for (uint32_t k = 1; k < next_slot; ++k) {
        const kvx_rule &rule = rules[k <= slots.size() ? slots[k - 1] : plan->extra[k - slots.size() - 1]];
        uint32_t u = rule.counter;
        if (u == 0)
            continue;
        if (u > kMaxCounters) {
            errf(p, "too many counters");
            continue;
        }
        if (cell[u] != 0)
            continue;
        if (rule.trail_classes == 0) {
            copy_counter_rule(u);
            continue;
        }
        give(u, k);
        if ((rule.flags & kRuleStartCount) && u + 1 <= defined) {
            if (u + 1 > kMaxCounters)
                errf(p, "too many counters");
            else
                copy_counter_rule(u + 1);
        }
    }
}

} // namespace

void initpattern(kvx_pattern_set *entry) { memset(entry, 0, sizeof *entry); }

void compilepattern(pinfo *p, ptrie *t, kvx_pattern_set *entry, int tag_number) {
    const kvc_tag_rules &tag = p->tags[tag_number];
    sort_list<cmp_id>(t);
    int32_t state = 0, sparse_nodes = 0, sparse_branches = 0;
    for (int32_t i = 0; i < t->count; ++i) {
        pnode &n = t->nodes[i];
        if (dense(n)) {
            n.state = state++;
        } else {
            n.sparse = true;
            ++sparse_nodes;
            sparse_branches += n.children;
        }
    }
    const int32_t d = state;
    printf("total %d; simple tr: %d totbranch=%d\n", t->count, sparse_nodes, sparse_branches);
    for (int32_t i = 0; i < t->count; ++i)
        if (t->nodes[i].sparse)
            t->nodes[i].state = state++;
    const int32_t n_states = state;
    if (kvc_statsfp)
        for (int32_t i = 0; i < t->count; ++i) {
            const pnode &n = t->nodes[i];
            fprintf(kvc_statsfp, "%d\t%d\t%d\t%s\n", n.state, n.depth, n.children, matching(n) ? "*" : "");
        }
    if (n_states >= kMaxStates) {
        errf(p, "too many states in pattern set %d", tag_number);
        return;
    }

    // The matching states' slots in node order, then what the counter steps add.
    std::vector<int32_t> slots;
    counter_plan plan;
    try {
        for (int32_t i = 1; i < t->count; ++i)
            for (int32_t r = 0; r < t->nodes[i].rules.count; ++r)
                slots.push_back(t->nodes[i].rules.items[r].rule);
        plan_counters(p, tag, slots, &plan);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    const uint32_t match_slots = uint32_t(slots.size());
    const size_t rule_slots = size_t(match_slots) + plan.extra.size() + 1;

    auto allocate = [](size_t count, size_t size) {
        void *q = calloc(count ? count : 1, size);
        if (!q)
            out_of_memory("compilepattern: memory allocation failed\n");
        return q;
    };
    const uint32_t branch_words = uint32_t(sparse_branches + sparse_nodes);
    entry->dense = static_cast<uint32_t *>(allocate(size_t(d) * KVX_DENSE_ROW_WORDS, 4));
    entry->branch_index = static_cast<uint32_t *>(allocate(size_t(n_states), 4));
    entry->branches = static_cast<uint32_t *>(allocate(branch_words, 4));
    entry->failure = static_cast<uint32_t *>(allocate(size_t(n_states), 4));
    entry->first_rule = static_cast<uint32_t *>(allocate(size_t(n_states), 4));
    entry->match_rules = static_cast<kvx_rule *>(allocate(rule_slots, sizeof(kvx_rule)));
    entry->companions = static_cast<uint32_t *>(allocate(rule_slots, KVX_COMPANION_WORDS * 4));
    entry->counters = static_cast<uint32_t *>(allocate(size_t(plan.counter_max) + 1, 4));
    entry->state_count = uint32_t(n_states);
    entry->branch_states = uint32_t(n_states);
    entry->branch_count = branch_words;
    entry->first_oneway = entry->first_matching = entry->dense_count = uint32_t(d);
    entry->match_slots = match_slots;
    entry->extra_slots = uint32_t(plan.extra.size());
    entry->language_counters = uint32_t(tag.counters);
    entry->counter_max = plan.counter_max;

    auto target_bits = [t](int32_t target, uint32_t sparse_bit, uint32_t matching_bit) {
        const pnode &to = t->nodes[target];
        return (to.sparse ? sparse_bit : 0) | (matching(to) ? matching_bit : 0);
    };
    uint32_t slot = 1, branch = 0;
    for (int32_t i = 0; i < t->count; ++i) {
        const pnode &n = t->nodes[i];
        const pnode &fail = t->nodes[n.fail];
        entry->failure[n.state] = uint32_t(fail.state) * 2 + (fail.sparse ? 1 : 0);
        if (matching(n) && i > 0) {
            const kvx_rule *rules = tag.rules.data;
            uint32_t first = slot, any = 0;
            bool same_length = true;
            for (int32_t r = 0; r < n.rules.count; ++r) {
                const kvx_rule &rule = rules[n.rules.items[r].rule];
                any |= rule.flags & (kRuleApptype4 | kRuleApptype8);
                same_length = same_length && rule.length == rules[n.rules.items[0].rule].length;
                entry->match_rules[slot++] = rule;
            }
            entry->first_rule[n.state] = first;
            entry->match_rules[first].flags |= any | (same_length ? kSlotSameLength : 0);
            entry->match_rules[slot - 1].flags |= kSlotLast;
        }
        if (!n.sparse) {
            uint32_t *row = entry->dense + size_t(n.state) * KVX_DENSE_ROW_WORDS;
            for (int c = 0; c < 256; ++c) {
                int32_t target = n.row[trlower[c]];
                row[c] = uint32_t(t->nodes[target].state) * 4 + target_bits(target, 2, 1);
            }
        } else {
            entry->branch_index[n.state] = branch;
            for (int32_t k = n.first_child; k >= 0; k = t->nodes[k].next_sibling)
                entry->branches[branch++] = t->nodes[k].byte | uint32_t(t->nodes[k].state) << 14 |
                                            target_bits(k, 1u << 13, 1u << 12);
            entry->branches[branch++] = kBranchEnd;
        }
    }
    for (size_t e = 0; e < plan.extra.size(); ++e)
        entry->match_rules[match_slots + 1 + e] = tag.rules.data[plan.extra[e]];
    for (const auto &c : plan.cells)
        entry->counters[c.first] = c.second;
}

void freepattern(ptrie *t) {
    if (!t)
        return;
    for (int32_t i = 0; i < t->count; ++i) {
        free(t->nodes[i].row);
        free(t->nodes[i].rules.items);
    }
    free(t->nodes);
    free(t->list);
    delete t;
}

namespace {

std::string PN(const ptrie *t, int32_t node) {
    if (node == 0)
        return "root";
    const pnode &n = t->nodes[node];
    char head[48];
    snprintf(head, sizeof head, "id %d depth %d: ", n.id, n.depth);
    return head + path_of(t, node, 250) + (matching(n) ? "*" : "") + (n.children == 0 ? "!" : "");
}

void dumptrie(const ptrie *t, int32_t node, FILE *out) {
    const pnode &n = t->nodes[node];
    fprintf(out, "node %03d (%s) %s%s%s", n.id, node == 0 ? "root" : path_of(t, node, 250).c_str(),
            matching(n) ? "* " : "", n.sparse ? "XXX " : "", n.children == 0 ? "! " : "");
    if (n.fail != 0)
        fprintf(out, "fail-> %s", PN(t, n.fail).c_str());
    fputc('\n', out);
    for (int c = 0; c < 256; ++c) {
        int32_t k = n.row ? n.row[c] : child(t, node, uint8_t(c));
        if (k >= 0)
            fprintf(out, "\t%02x '%c' -> %d (%s)\n", c, printable(uint8_t(c)) ? c : '.', k, PN(t, k).c_str());
    }
}

} // namespace

void dumppset(const ptrie *t, FILE *out) {
    fprintf(out, "%d nodes\n", t->count);
    for (int32_t i = 0; i < t->count; ++i)
        dumptrie(t, t->list[i], out);
    fputc('\n', out);
}

void build_pattern_set(pinfo *p, int tag_number) {
    kvc_tag_rules &tag = p->tags[tag_number];
    kvx_pattern_set *entry = &p->tables->pattern_sets[tag_number];
    initpattern(entry);
    const char *pool = p->tables->strings;
    // Every tag with rules gets an automaton, if only its root.
    ptrie *trie = new_trie();
    int pattern_chars = 0;
    uint64_t *single_byte = tag_number == 0 || tag_number == 6   ? p->single_byte[0]
                            : tag_number == 1 || tag_number == 7 ? p->single_byte[1]
                                                                 : nullptr;
    for (int32_t r = 0; r < tag.rules.count; ++r) {
        const kvx_rule &rule = tag.rules[r];
        if (rule.length == 0)
            continue;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pool + rule.pattern);
        if (single_byte && rule.length == 1) {
            uint8_t c = trlower[bytes[0]];
            single_byte[c * 4 + rule.apptype / 64] |= uint64_t(1) << (rule.apptype % 64);
        }
        // The root never matches: a rule with nothing left between its class bytes is not entered.
        int entered = int(rule.length) - rule.lead_classes - rule.trail_classes;
        if (entered > 0)
            addpattern1(&trie, bytes + rule.lead_classes, entered, r);
        pattern_chars += rule.length;
        if (kvc_statsfp) {
            std::string shown;
            for (int i = 0; i < entered; ++i)
                append_byte(&shown, bytes[rule.lead_classes + i]);
            const char *name = static_cast<const char *>(fltmap_find(&p->filter_names, rule.apptype, rule.filter));
            fprintf(kvc_statsfp, "%d\t%s\t%d\t%s\n", tag_number, shown.c_str(), entered > 0 ? entered : 0,
                    name ? name : "?");
        }
    }
    add_faillinks(trie);
    optimizepattern(trie);
    compilepattern(p, trie, entry, tag_number);
    if (entry->state_count != 0)
        fprintf(stderr,
                "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; compressed states=%d "
                "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                tag_number, tag.rules.count, pattern_chars, trie->count, int(entry->state_count),
                int(entry->branch_states), int(entry->first_oneway), int(entry->first_matching),
                int(entry->state_count - entry->first_matching), int(entry->match_slots));
    freepattern(trie);
}

void build_pattern_sets(pinfo *p) {
    for (int tag = 0; tag < KVX_PATTERN_SETS; ++tag)
        if (p->tags[tag].rules.count > 0)
            build_pattern_set(p, tag);
}
