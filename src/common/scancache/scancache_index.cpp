// The scan cache's two intrusive indexes. They run under the cache's mutex and never allocate
// per entry: the key index allocates only its bucket tables, with plain calloc so that the
// library's allocation test hook never lands on them. Entries are 64-byte aligned, so the tree
// keeps a node's colour in bit 0 of its parent link.
#include "scancache_index.h"

#include <stdlib.h>

#include <initializer_list>

namespace {

const size_t kFirstBucketCount = 64;

// Writes of the links and priorities that Warm reads without the refresh mutex.
template <typename T, typename V>
void Set(T &field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
template <typename T>
T Peek(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

cachenode *Parent(const cachenode *n) { return reinterpret_cast<cachenode *>(n->parent_red & ~uintptr_t(1)); }
bool IsRed(const cachenode *n) { return n && (n->parent_red & 1); }
void SetParent(cachenode *n, cachenode *parent) {
    Set(n->parent_red, reinterpret_cast<uintptr_t>(parent) | (n->parent_red & 1));
}
void SetRed(cachenode *n, bool red) { Set(n->parent_red, (n->parent_red & ~uintptr_t(1)) | (red ? 1 : 0)); }
void Untree(cachenode *n) {
    Set(n->left, nullptr);
    Set(n->right, nullptr);
    Set(n->parent_red, 0);
}

// Starts loading, for writing, the line of n that the priority index reads and writes: an entry's
// first line is the key index's.
void PrefetchLinks(const cachenode *n) {
    if (n) __builtin_prefetch(&n->hash_pprev, 1);
}

// The ring of head: one H, sequence numbers rising from the head, links both ways, members off
// the tree.
bool RingValid(const cachenode *head) {
    const cachenode *entry = head;
    do {
        const cachenode *next = entry->next;
        if (!next || next->prev != entry || next->H != head->H) return false;
        if (next != head && (next->seq <= entry->seq || next->left || next->right || next->parent_red))
            return false;
        entry = next;
    } while (entry != head);
    return true;
}

// Black nodes on every path below n, counting n; -1 when the paths disagree, a red node has a red
// child, a link is wrong, the order of H is broken or a ring is.
int BlackHeight(const cachenode *n) {
    if (!n) return 1;
    if (!RingValid(n)) return -1;
    for (const cachenode *child : {n->left, n->right}) {
        if (!child) continue;
        if (Parent(child) != n || (IsRed(n) && IsRed(child))) return -1;
    }
    if ((n->left && n->left->H >= n->H) || (n->right && n->right->H <= n->H)) return -1;
    const int left = BlackHeight(n->left), right = BlackHeight(n->right);
    if (left < 0 || left != right) return -1;
    return left + (IsRed(n) ? 0 : 1);
}

}  // namespace

KeyIndex::~KeyIndex() {
    for (int i = 0; i < table_count_; i++) free(tables_[i].buckets);
}

void KeyIndex::Prefetch(const CacheKey &key) const {
    const Table *table = __atomic_load_n(&published_, __ATOMIC_ACQUIRE);
    if (!table) return;
    cachenode *const *bucket = &table->buckets[Slot(key, table->count)];
    const cachenode *first = __atomic_load_n(bucket, __ATOMIC_RELAXED);
    if (first) {  // maybe gone by now: only prefetched, never read here
        __builtin_prefetch(first);
        __builtin_prefetch(reinterpret_cast<const char *>(first) + 64);
    }
}

cachenode *KeyIndex::Find(const CacheKey &key) const {
    if (!bucket_count_) return nullptr;
    for (cachenode *entry = *Bucket(key); entry; entry = entry->hash_next)
        if (memcmp(entry->key.bytes, key.bytes, sizeof key.bytes) == 0) return entry;
    return nullptr;
}

// entry goes first in the chain of bucket.
void KeyIndex::Link(cachenode **bucket, cachenode *entry) {
    entry->hash_next = *bucket;
    entry->hash_pprev = bucket;
    if (entry->hash_next) entry->hash_next->hash_pprev = &entry->hash_next;
    SetLink(bucket, entry);
}

KeyIndex::InsertResult KeyIndex::Insert(cachenode *entry) {
    if (Find(entry->key)) return kDuplicate;
    if (count_ >= bucket_count_) Grow();
    if (!bucket_count_) return kNoMemory;
    Link(Bucket(entry->key), entry);
    count_++;
    return kInserted;
}

void KeyIndex::Erase(cachenode *entry) {
    SetLink(entry->hash_pprev, entry->hash_next);
    if (entry->hash_next) entry->hash_next->hash_pprev = entry->hash_pprev;
    entry->hash_next = nullptr;
    entry->hash_pprev = nullptr;
    count_--;
}

void KeyIndex::Clear() {
    for (size_t i = 0; i < bucket_count_; i++) SetLink(&buckets_[i], nullptr);
    count_ = 0;
}

// The old table stays allocated (a racing Prefetch may still read it); the tables' sizes double,
// so all of them together take less than the current one again.
void KeyIndex::Grow() {
    if (table_count_ == static_cast<int>(sizeof tables_ / sizeof tables_[0])) return;
    const size_t new_count = bucket_count_ ? bucket_count_ * 2 : kFirstBucketCount;
    cachenode **grown = static_cast<cachenode **>(calloc(new_count, sizeof *grown));
    if (!grown) return;
    for (size_t i = 0; i < bucket_count_; i++) {
        for (cachenode *entry = buckets_[i], *next; entry; entry = next) {
            next = entry->hash_next;
            Link(&grown[Slot(entry->key, new_count)], entry);
        }
    }
    Table *table = &tables_[table_count_++];
    table->buckets = grown;
    table->count = new_count;
    buckets_ = grown;
    bucket_count_ = new_count;
    __atomic_store_n(&published_, table, __ATOMIC_RELEASE);
}

// The tree holds the ring heads only.
bool PriorityIndex::IsHead(const cachenode *entry) const { return entry == root_ || Parent(entry); }

bool PriorityIndex::Insert(cachenode *entry) {
    cachenode *parent = nullptr;
    cachenode **link = &root_;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (entry->H < parent->H) {
            link = &parent->left;
        } else if (parent->H < entry->H) {
            link = &parent->right;
            leftmost = false;
        } else {
            return JoinRing(parent, entry);
        }
    }
    Set(entry->prev, entry);
    Set(entry->next, entry);
    TreeInsert(entry, parent, link, leftmost);
    return true;
}

// entry joins the ring of head (of its H) at its place by sequence, searched from the end, where
// a new sequence number belongs.
bool PriorityIndex::JoinRing(cachenode *head, cachenode *entry) {
    cachenode *after = head->prev;
    while (after != head && after->seq > entry->seq) after = after->prev;
    if (after->seq == entry->seq) return false;
    const bool new_head = after->seq > entry->seq;  // after is the head: entry goes before it
    if (new_head) after = head->prev;
    Set(entry->prev, after);
    Set(entry->next, after->next);
    Set(after->next->prev, entry);
    Set(after->next, entry);
    Untree(entry);
    if (new_head) TakeTreePlace(head, entry);
    return true;
}

void PriorityIndex::Erase(cachenode *entry) {
    if (entry->next == entry) {
        TreeErase(entry);
    } else {
        cachenode *next = entry->next;
        Set(entry->prev->next, next);
        Set(next->prev, entry->prev);
        if (IsHead(entry)) TakeTreePlace(entry, next);
    }
    Set(entry->prev, nullptr);
    Set(entry->next, nullptr);
}

// Without the refresh mutex, under the cache's shared lock: no entry can be freed then, so every
// link read here leads to a live entry, though the tree may change under the walk (it is bounded).
void PriorityIndex::Warm(const cachenode *entry, uint64_t H) const {
    const cachenode *next = Peek(entry->next);
    PrefetchLinks(Peek(entry->prev));
    PrefetchLinks(next);
    if (H == Peek(entry->H)) {
        if (next == entry) return;  // alone in its ring: only its sequence changes
        const uintptr_t parent_red = Peek(entry->parent_red);
        if (parent_red || Peek(root_) == entry) {  // the ring's head: the ring turns, no search
            PrefetchLinks(Peek(entry->left));
            PrefetchLinks(Peek(entry->right));
            PrefetchLinks(reinterpret_cast<const cachenode *>(parent_red & ~uintptr_t(1)));
            return;
        }
    }
    const cachenode *node = Peek(root_);
    for (int depth = 0; node && depth < 64; depth++) {
        const uint64_t node_H = Peek(node->H);
        if (node_H == H) {
            PrefetchLinks(Peek(node->prev));  // the ring's last, where the entry goes
            return;
        }
        node = H < node_H ? Peek(node->left) : Peek(node->right);
    }
}

cachenode *PriorityIndex::FindHead(uint64_t H) const {
    cachenode *node = root_;
    while (node && node->H != H) node = H < node->H ? node->left : node->right;
    return node;
}

void PriorityIndex::Refresh(cachenode *entry, uint64_t H, uint64_t seq) {
    if (H != entry->H) {
        Erase(entry);
        Set(entry->H, H);
        entry->seq = seq;
        Insert(entry);  // seq is new: its slot is free
        return;
    }
    entry->seq = seq;
    if (entry->next == entry) return;  // alone in its ring: the tree keeps its place
    if (IsHead(entry)) {               // the ring turns: the entry is its last now
        TakeTreePlace(entry, entry->next);
        return;
    }
    cachenode *head = FindHead(H);
    if (head->prev == entry) return;  // already last
    Set(entry->prev->next, entry->next);
    Set(entry->next->prev, entry->prev);
    cachenode *last = head->prev;
    Set(entry->prev, last);
    Set(entry->next, head);
    Set(last->next, entry);
    Set(head->prev, entry);
}

// to, of from's ring, becomes the ring's head in from's place in the tree.
void PriorityIndex::TakeTreePlace(cachenode *from, cachenode *to) {
    Set(to->left, from->left);
    Set(to->right, from->right);
    Set(to->parent_red, from->parent_red);
    if (to->left) SetParent(to->left, to);
    if (to->right) SetParent(to->right, to);
    Replace(from, to, Parent(from));
    Untree(from);
    if (lowest_ == from) lowest_ = to;
}

// Puts new_child where old_child hung under parent (the root when parent is NULL).
void PriorityIndex::Replace(cachenode *old_child, cachenode *new_child, cachenode *parent) {
    if (!parent)
        Set(root_, new_child);
    else if (parent->left == old_child)
        Set(parent->left, new_child);
    else
        Set(parent->right, new_child);
    if (new_child) SetParent(new_child, parent);
}

// Lowers x to its left (left) or right side, raising its child on the other side in its place.
void PriorityIndex::Rotate(cachenode *x, bool left) {
    cachenode *cachenode::*const down = left ? &cachenode::left : &cachenode::right;
    cachenode *cachenode::*const up = left ? &cachenode::right : &cachenode::left;
    cachenode *y = x->*up;
    Set(x->*up, y->*down);
    if (y->*down) SetParent(y->*down, x);
    Replace(x, y, Parent(x));
    Set(y->*down, x);
    SetParent(x, y);
}

void PriorityIndex::TreeInsert(cachenode *entry, cachenode *parent, cachenode **link,
                               bool leftmost) {
    Set(entry->left, nullptr);
    Set(entry->right, nullptr);
    Set(entry->parent_red, reinterpret_cast<uintptr_t>(parent) | 1);
    Set(*link, entry);
    if (leftmost) lowest_ = entry;
    InsertFixup(entry);
}

void PriorityIndex::InsertFixup(cachenode *z) {
    while (IsRed(Parent(z))) {
        cachenode *p = Parent(z);
        cachenode *g = Parent(p);  // p is red, so it is not the root
        const bool left_side = p == g->left;
        cachenode *uncle = left_side ? g->right : g->left;
        if (IsRed(uncle)) {
            SetRed(p, false);
            SetRed(uncle, false);
            SetRed(g, true);
            z = g;
            continue;
        }
        if (z == (left_side ? p->right : p->left)) {
            z = p;
            Rotate(z, left_side);
            p = Parent(z);
        }
        SetRed(p, false);
        SetRed(g, true);
        Rotate(g, !left_side);
    }
    SetRed(root_, false);
}

// Takes z, a ring of one, out of the tree.
void PriorityIndex::TreeErase(cachenode *z) {
    if (z == lowest_) {  // the lowest has no left child: its successor is near
        cachenode *next = z->right;
        if (next) {
            while (next->left) next = next->left;
        } else {
            next = Parent(z);
        }
        lowest_ = next;
    }

    cachenode *x, *x_parent;
    bool removed_black;
    if (!z->left || !z->right) {
        x = z->left ? z->left : z->right;
        x_parent = Parent(z);
        removed_black = !IsRed(z);
        Replace(z, x, Parent(z));
    } else {
        cachenode *y = z->right;  // z's successor takes its place
        while (y->left) y = y->left;
        removed_black = !IsRed(y);
        x = y->right;
        if (Parent(y) == z) {
            x_parent = y;
        } else {
            x_parent = Parent(y);
            Replace(y, x, Parent(y));
            Set(y->right, z->right);
            SetParent(y->right, y);
        }
        Replace(z, y, Parent(z));
        Set(y->left, z->left);
        SetParent(y->left, y);
        SetRed(y, IsRed(z));
    }
    Untree(z);
    if (removed_black) EraseFixup(x, x_parent);
}

// x (possibly NULL) under parent carries one black too few.
void PriorityIndex::EraseFixup(cachenode *x, cachenode *parent) {
    while (x != root_ && !IsRed(x)) {
        const bool left_side = x == parent->left;
        cachenode *w = left_side ? parent->right : parent->left;  // not NULL: its side is heavier
        if (IsRed(w)) {
            SetRed(w, false);
            SetRed(parent, true);
            Rotate(parent, left_side);
            w = left_side ? parent->right : parent->left;
        }
        cachenode *near = left_side ? w->left : w->right;
        cachenode *far = left_side ? w->right : w->left;
        if (!IsRed(near) && !IsRed(far)) {
            SetRed(w, true);
            x = parent;
            parent = Parent(x);
            continue;
        }
        if (!IsRed(far)) {
            SetRed(near, false);
            SetRed(w, true);
            Rotate(w, !left_side);
            w = left_side ? parent->right : parent->left;
            far = left_side ? w->right : w->left;
        }
        SetRed(w, IsRed(parent));
        SetRed(parent, false);
        SetRed(far, false);
        Rotate(parent, left_side);
        x = root_;
    }
    if (x) SetRed(x, false);
}

bool PriorityIndex::Valid() const {
    if (!root_) return lowest_ == nullptr;
    if (IsRed(root_) || Parent(root_)) return false;
    const cachenode *lowest = root_;
    while (lowest->left) lowest = lowest->left;
    return lowest == lowest_ && BlackHeight(root_) > 0;
}
