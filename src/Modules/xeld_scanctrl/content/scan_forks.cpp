// The forked readings beside the HTML reading: made on the reading's request by the kinds table,
// each fed from the head of the list exactly the bytes the main reading consumed (plus what it
// still owes from the look-back), and destroyed once finished. Forks run this scanner too, so they
// fork and defer in their turn.
#include <assert.h>
#include <string.h>

#include <algorithm>

#include "bt_builtins.h"
#include "bt_chars.h"
#include "pre_scan.h"
#include "scan_active.h"
#include "scan_html.h"
#include "scan_html_step.h"
#include "scan_stream.h"

namespace {

using namespace scan_html;

enum { kIeReading = 3, kCondHidden = 4, kCondReveal = 5, kOpenComment = 6, kIgnoredBlock = 9, kOpenQuote = 10 };

// An open comment's or open quote's reading: what it finds, and what it could not read, stand only
// if its comment or quote runs to the end of the file.
bool is_voidable(int kind) {
    return kind == kOpenComment || kind == kOpenQuote;
}

struct ForkKind {
    const char *name;
    bool copy;  // takes the forking context's state words (and a copy of its child)
    scan_feed_fn feed;
    scan_fn scan;
    int state;  // -1: as made
    uint64_t bits;
};
// Indexed by -2 - the request code; the kind is minus the code.
const ForkKind kKinds[] = {
    {"server script stream", false, pre_scan_copy, scan_asp_buf_for_active_content, -1, 0},
    {"IE mode stream", true, pre_scan_skip_null, scan_bin_buf_for_active_content, -1, SCAN_HTML_IE_READING},
    {"cond hidden stream", false, pre_scan_skip_null, scan_bin_buf_for_active_content, kSlComment,
     SCAN_HTML_IE_READING | SCAN_HTML_COND_HIDDEN},
    {"cond reveal stream", false, pre_scan_skip_null, scan_bin_buf_for_active_content, kSlComment,
     SCAN_HTML_IE_READING | SCAN_HTML_COND_REVEAL},
    {"open ml comment stream", false, pre_scan_skip_null, scan_bin_buf_for_active_content, kSlComment,
     SCAN_HTML_IE_READING},
    {"utf7 stream", true, pre_scan_utf7_decode, scan_bin_buf_for_active_content, -1, SCAN_HTML_UTF7_READING},
    {"pcdata comment stream", true, pre_scan_copy, scan_bin_buf_for_active_content, -1, 0},
    {"ignored block", false, pre_scan_skip_null, scan_bin_buf_for_active_content, kData,
     SCAN_HTML_IE_READING | SCAN_HTML_IGNORED_BLOCK},
    {"open quote", false, pre_scan_skip_null, scan_bin_buf_for_active_content, kData, SCAN_HTML_IE_READING},
};

// Puts the k bytes before cursor into the fork's buffer, where its reading starts.
void give_back(scan_ctx *fork, const uint8_t *cursor, size_t k) {
    memcpy(fork->fill, cursor - k, k);
    fork->fill += k;
    fork->total += k;
}

// An IE fork reads again, the IE way, the construct the copied state is in: from its start, as far
// as the look-back and the fork's room reach.
void back_up_ie_fork(const scan_ctx *ctx, scan_ctx *fork, const uint8_t *hist, const uint8_t *cursor, int e) {
    if (!hist || hist > cursor) return;
    const size_t unit = bt_unit_size(e);
    size_t a = cursor - hist;
    const size_t room = fork->end - fork->fill;
    if (a > room) a = room;
    a = bt_whole_units(a, e);
    const uint8_t *from = cursor - a;
    // Distance back to the nearest character of the classes (a + unit when none).
    auto back_to = [&](unsigned bits) { return bt_chars_rfind(&bt_chars_html_chars, bits, from, a, e); };
    size_t k;
    switch (fork->state) {
    case kTagName:
    case kPcdata:
        k = back_to(kLt);
        if (k > a) return;
        give_back(fork, cursor, k);
        if (fork->state == kTagName) {
            fork->state = kData;
            fork->tag = 0;
            fork->flags &= ~kTagBits;
        }
        return;
    case kAttrName:
    case kAttrValue: {
        unsigned bits = kBlank | kSquote | kDquote | kSlash;
        if (fork->state == kAttrValue)
            bits = (ctx->flags & SCAN_HTML_SQUOTE)   ? kSquote
                   : (ctx->flags & SCAN_HTML_DQUOTE) ? kDquote
                                                     : kBlank | kEquals;
        k = back_to(bits);
        if (k > a) return;
        // The bytes after that character (a whole unit in UTF-16, not one byte).
        give_back(fork, cursor, k - unit);
        if (fork->state == kAttrName) {
            fork->state = kElem;
            fork->flags &= ~kAttributeBits;
        } else {
            // The value is read again from its start: by a copy of its child, which has read it,
            // the child would take its start for more of it (a false finding, at small reads only).
            scan_new_child(fork);
        }
        return;
    }
    case kMlComment:
        // A "-->" cut at the fork point.
        if (3 * unit <= a) give_back(fork, cursor, 3 * unit);
        return;
    default: return;
    }
}

// The request's fork, linked at the head. One that cannot be made still marks its kind in the
// forking context: without it the reading asks again without moving, the pass is stuck and the
// rest of the file goes unread (conditional comments alone fill the tree). It is counted for the
// file's severity-4 line, where it was made silently before.
void fork_scan_right_ctx(scan_ctx *ctx, int code, const uint8_t *hist, const uint8_t *cursor, int e) {
    const ForkKind &k = kKinds[SCAN_FORK_SERVER_SCRIPT - code];
    const uint8_t kind = (uint8_t)-code;
    const uint64_t bit = scan_html_fork_bit(code);
    scan_fork *fork = scan_new_fork(ctx, (k.copy ? SCAN_INHERIT_STATE : 0) | SCAN_SIDE_READING, k.feed, k.scan);
    if (!fork) {
        ctx->flags |= bit;
        scan_count_cut(ctx, 1, 0);
        if (is_voidable(kind)) ctx->void_refused++;
        if (!ctx->root->fork_failed) {
            ctx->root->fork_failed = 1;
            SCAN_LOG(ctx, "Fork %s failed - ctx(%d,%d) @%jd/%jd", k.name, (int)kind, (int)ctx->depth + 1,
                     SCAN_AT(ctx, cursor));
        }
        // An IE reading reads a hidden conditional comment as a comment and leaves its content to
        // the fork. Without the fork it reads the content as markup itself, as IE does: a
        // fail-safe toward detection, where the fork's reading would otherwise be lost. (A
        // revealed one's content the IE reading reads itself anyway.)
        if (code == SCAN_FORK_COND_HIDDEN && (ctx->flags & SCAN_HTML_IE_READING)) ctx->state = kSlComment;
        return;
    }
    scan_ctx *f = fork->ctx;
    f->kind = kind;
    f->voidable |= is_voidable(kind);
    if (k.state >= 0) f->state = (uint32_t)k.state;
    f->flags |= k.bits;
    if (code == SCAN_FORK_IGNORED_BLOCK) {
        f->tag = 0;
        f->element = (int32_t)ctx->tag;
    }
    if (code == SCAN_FORK_IE) back_up_ie_fork(ctx, f, hist, cursor, e);
    if (code == SCAN_FORK_COND_HIDDEN || code == SCAN_FORK_COND_REVEAL)
        f->cond_from = (uint64_t)scan_offset(ctx, cursor);
    ctx->flags |= bit;
    SCAN_LOG(ctx, "Forked %s - ctx(%d,%d) @%jd/%jd", k.name, (int)f->kind, (int)f->depth, SCAN_AT(ctx, cursor));
    // An open comment's or ignored block's fork goes after the IE reading, which is fed first:
    // where that reading makes its twin of it, the fork still stands where it was made and the
    // two are compared there (merge_with_own). Fed first, it read on and forked ahead of the twin.
    scan_fork *ie = nullptr;
    if ((code == SCAN_FORK_OPEN_COMMENT || code == SCAN_FORK_IGNORED_BLOCK) && !(ctx->flags & SCAN_HTML_IE_READING))
        ie = scan_find_fork(ctx, kIeReading);
    if (!ie) {
        scan_push_fork(ctx, fork);
        return;
    }
    f->twin_at = ie->ctx->total + 1;
    fork->prev = ie;
    fork->next = ie->next;
    if (ie->next) ie->next->prev = fork;
    ie->next = fork;
}

void destroy_fork(scan_ctx *ctx, scan_fork *fork, int result) {
    assert(ctx->owed != fork);  // only a feed ends a fork that is owed bytes, and it pays them first
    SCAN_LOG(ctx, "Destroy ctx(%d,%d) = %d", (int)fork->ctx->kind, (int)fork->ctx->depth, result);
    ctx->flags &= ~scan_html_fork_bit(-(int)fork->ctx->kind);
    if (is_voidable(fork->ctx->kind)) {
        // Its cuts are void if its quote or comment ends after all (void_cuts).
        ctx->void_refused += fork->ctx->forks_refused;
        ctx->void_unscanned += fork->ctx->unscanned;
    }
    scan_unlink_fork(ctx, fork);
    scan_free_fork(fork);
}


bool any_finished(const scan_ctx *ctx) {
    for (const scan_fork *fork = ctx->forks; fork; fork = fork->next)
        if (fork->ctx->flags & SCAN_FLAG_FINISHED) return true;
    return false;
}

// Most steps feed nothing: the finished forks are destroyed, in list order, as feed_forks does.
inline void destroy_finished_forks(scan_ctx *ctx) {
    for (scan_fork *fork = ctx->forks, *after; fork; fork = after) {
        after = fork->next;
        if (fork->ctx->flags & SCAN_FLAG_FINISHED) destroy_fork(ctx, fork, 0);
    }
}

// Gives one fork the unfed bytes that end at end (with what its back-up still owes). A positive
// result of a fork that does not defer it, else 0. A fork finished by then is destroyed.
int feed_fork(scan_ctx *ctx, scan_fork *fork, const uint8_t *hist, const uint8_t *end, size_t unfed, int encoding,
              bool whole) {
    scan_ctx *f = fork->ctx;
    int result = 0;
    if (!(f->flags & SCAN_FLAG_FINISHED)) {
        if ((ctx->flags & SCAN_FLAG_EOF) && whole) f->flags |= SCAN_FLAG_EOF;
        if (fork->backup && (!hist || fork->backup > (size_t)(end - unfed - hist))) {
            SCAN_LOG(ctx, " scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd", (int)f->kind, (int)f->depth,
                     (int)fork->backup, SCAN_AT(ctx, end - unfed));
            f->flags |= SCAN_FLAG_FINISHED;
            return 0;
        }
        const size_t handed = unfed + fork->backup;
        // Fed until the feed stops taking bytes: a decoder whose output outgrows its input (UTF-7)
        // stops where the room ends, and a back-up longer than the look-back could never be given
        // again. What stays is a construct the chunk cuts, a few bytes.
        // (Called once at least: a feed of no bytes still passes the end of the input on.)
        size_t used = 0;
        do {
            const size_t took = scan_next_buf(f, fork->feed, fork->scan, end - handed + used, handed - used, encoding,
                                              encoding, 0, &result);
            if (took == 0) break;
            used += took;
        } while (used < handed && result <= 0 && !(f->flags & SCAN_FLAG_FINISHED));
        if (result > 0) used = handed;
        fork->backup = (uint32_t)(handed - used);
        if (result > 0) {
            if (is_voidable(f->kind)) {
                int32_t &slot = f->kind == kOpenComment ? ctx->found : ctx->found_alt;
                if (slot == 0) slot = result;
                f->flags |= SCAN_FLAG_FINISHED;
            } else {
                return result;
            }
        }
        if (!(f->flags & SCAN_FLAG_FINISHED)) return 0;
    }
    destroy_fork(ctx, fork, result);
    return 0;
}

bool is_conditional(const scan_ctx *f) { return f->kind == kCondHidden || f->kind == kCondReveal; }

}  // namespace

// A conditional fork that may still fork in its turn: one in raw text with no fork of its own
// meets no conditional comment until its end tag, and needs no comparison at every step.
bool scan_html::compared_stepwise(const scan_ctx *ctx) {
    for (const scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        const scan_ctx *f = fork->ctx;
        if (is_conditional(f) && (!(f->flags & SCAN_HTML_RAW_TEXT) || f->forks)) return true;
    }
    return false;
}

namespace {

// The meeting point as an offset of the forking reading's stream, which both forks share.
uint64_t meeting_at(const scan_ctx *f) {
    return f->cond_end == 0 || f->cond_end == SCAN_REJOINED ? f->cond_end : f->cond_from + f->cond_end;
}


// Flags include the finished bit: a finished fork is like no other.
bool same_words(const scan_ctx *a, const scan_ctx *b) {
    return a->state == b->state && a->substate == b->substate && a->tag == b->tag && a->element == b->element &&
           a->flags == b->flags;
}

// The same buffered bytes: the unread ones, and the look-back as far as both have it. A fork made
// lately has less of it than one that has read on since, from the same stream: the older one,
// which is kept, sees all that the newer one does.
bool same_bytes(const scan_ctx *a, const scan_ctx *b) {
    const size_t unread = a->fill - a->data;
    if (unread != (size_t)(b->fill - b->data)) return false;
    const size_t back = std::min(a->data - a->hist, b->data - b->hist);
    return memcmp(a->data - back, b->data - back, back + unread) == 0;
}

// Whether fork a stands, where both were fed to, as fork b does, its child and its own forks too,
// so that the two read the rest of the file alike.
bool alike(const scan_fork *fa, const scan_fork *fb, int depth) {
    const scan_ctx *a = fa->ctx, *b = fb->ctx;
    if (a->kind != b->kind || !same_words(a, b) || fa->backup || fb->backup || a->unfed || b->unfed || a->owed ||
        b->owed || a->found != b->found || a->found_alt != b->found_alt || a->sniffed != b->sniffed ||
        meeting_at(a) != meeting_at(b) || a->cond_element != b->cond_element || a->cond_uncut != b->cond_uncut ||
        a->capture_len != b->capture_len || !same_bytes(a, b))
        return false;
    if (a->capture_len && memcmp(a->capture, b->capture, a->capture_len) != 0) return false;
    const scan_ctx *ca = a->child, *cb = b->child;
    if (ca || cb) {
        if (!ca || !cb || !same_words(ca, cb) || ca->child || cb->child || ca->forks || cb->forks ||
            ca->sniffed != cb->sniffed || !same_bytes(ca, cb))
            return false;
    }
    const scan_fork *x = a->forks, *y = b->forks;
    for (; x && y; x = x->next, y = y->next)
        if (depth >= 4 || !alike(x, y, depth + 1)) return false;
    return !x && !y;
}

// Two forks of one kind beside each other that stand alike are one reading: the newer is finished
// and the older reads for both, the kind's mark staying with their reading. A hidden reading that
// opens raw text (a style, title, textarea, noscript or iframe element) inside its comment never
// meets its forking reading again, and the IE reading forks anew at every such comment: without
// this, a few dozen of them filled the tree and hid what followed. A check when a fork is made
// cannot see it: the new fork starts in the comment, the live ones already stand in raw text.
// Forks of the other kinds meet so where a conditional fork hands its own to its reading
// (hand_over_alike): each one that stood in an ignored block had made that block's reading as
// its reading had, at another of the comments.
void merge_alike_forks(scan_ctx *ctx) {
    for (scan_fork *fork = ctx->forks, *after; fork; fork = after) {
        after = fork->next;
        if (fork->scan != scan_bin_buf_for_active_content) continue;  // alike compares this reading's words
        // A finished older fork is like none that reads on (alike compares the finished bit).
        for (const scan_fork *older = fork->next; older; older = older->next) {
            if (older->scan == fork->scan && alike(fork, older, 0)) {
                const uint64_t bit = scan_html_fork_bit(-(int)fork->ctx->kind);
                destroy_fork(ctx, fork, 0);
                ctx->flags |= bit;
                break;
            }
        }
    }
}

// Bits that make no difference between a conditional fork and its forking reading (an IE reading):
// marks of forks that only a top-level or a standard reading makes, and the hidden fork's kind bit.
constexpr uint64_t kNoMatterBits = SCAN_HTML_FORK_SERVER_SCRIPT | SCAN_HTML_FORK_IE | SCAN_HTML_FORK_OPEN_COMMENT |
                                   SCAN_HTML_FORK_UTF7 | SCAN_HTML_COND_HIDDEN;

// Whether conditional fork fork, fed to end, stands as its forking reading ctx does there: the same
// words, nothing of its own unread or owed, the same look-back as far as both have it, and a child
// like ctx's.
bool like_its_reading(const scan_ctx *ctx, const scan_fork *fork, const uint8_t *hist, const uint8_t *end) {
    const scan_ctx *f = fork->ctx;
    if (!is_conditional(f) || fork->backup || f->fill != f->data || f->unfed || f->owed || f->found ||
        f->found_alt || f->capture_len || f->state != ctx->state || f->substate != ctx->substate ||
        f->tag != ctx->tag || f->element != ctx->element || ((f->flags ^ ctx->flags) & ~kNoMatterBits))
        return false;
    const size_t back = std::min((size_t)(f->data - f->hist), (size_t)(end - hist));
    if (memcmp(f->data - back, end - back, back) != 0) return false;
    for (const scan_fork *g = f->forks; g; g = g->next)
        if (g->backup) return false;
    const scan_ctx *ca = f->child, *cb = ctx->child;
    if (!ca || !cb) return !ca && !cb;
    return same_words(ca, cb) && !ca->child && !cb->child && !ca->forks && !cb->forks && ca->sniffed == cb->sniffed &&
           same_bytes(ca, cb);
}

// A conditional fork that stands as its forking reading does reads the rest alike: its own forks
// (the readings that went another way at later comments) are handed to that reading and the fork
// is finished. Downlevel-revealed comments that open raw text otherwise nested a fork per comment,
// each one alike its forking reading, until the tree was full. A handed fork's stream starts
// where it did, now counted in the forking reading's offsets.
void hand_over_alike(scan_ctx *ctx, const uint8_t *hist, const uint8_t *end) {
    for (scan_fork *fork = ctx->forks, *after; fork; fork = after) {
        after = fork->next;
        if (!like_its_reading(ctx, fork, hist, end)) continue;
        scan_ctx *f = fork->ctx;
        ctx->void_refused += f->void_refused;  // of its quote's readings, handed over with them
        ctx->void_unscanned += f->void_unscanned;
        // The handed forks are looked at next: nested alike in their turn, they go up too.
        if (f->forks) after = f->forks;
        while (scan_fork *g = f->forks) {
            scan_unlink_fork(f, g);
            g->ctx->parent = ctx;
            g->ctx->depth = f->depth;
            if (is_conditional(g->ctx)) g->ctx->cond_from += f->cond_from;
            // In the list where the fork was: feeding and the deferred results keep their order.
            g->prev = fork->prev;
            g->next = fork;
            if (fork->prev) fork->prev->next = g;
            else ctx->forks = g;
            fork->prev = g;
        }
        destroy_fork(ctx, fork, 0);
    }
}

// The IE reading beside a standard one makes the same forks of the kinds that read the IE way
// whoever makes them (an open comment's, an ignored block's, an open quote's) where the two
// read alike, and those read the rest alike, each with the forks it makes in its turn: at small
// reads the two trees grew side by side until the tree was full. Where the IE reading's fork of
// such a kind stands as ctx's own does, it is finished and the IE reading keeps the kind's mark:
// ctx's fork reads for both, and the IE reading drops the mark where it ends the comment or quote
// (finish_fork) as ctx does. An open quote's forks are twins only in values of one quote: the
// IE reading's backquoted value goes on past the double quote that ends ctx's, and its fork with
// it (ctx's, finished there, read for it only a while).
bool same_quote(const scan_ctx *a, const scan_ctx *b) {
    constexpr uint64_t kQuoteBits = SCAN_HTML_SQUOTE | SCAN_HTML_DQUOTE | SCAN_HTML_BQUOTE;
    return a->state == kAttrValue && b->state == kAttrValue && ((a->flags ^ b->flags) & kQuoteBits) == 0;
}

void merge_ie_twins(scan_ctx *ctx) {
    constexpr uint64_t kTwinBits = SCAN_HTML_FORK_OPEN_COMMENT | SCAN_HTML_FORK_IGNORED_BLOCK | SCAN_HTML_FORK_OPEN_QUOTE;
    if (!(ctx->flags & SCAN_HTML_FORK_IE) || !(ctx->flags & kTwinBits)) return;
    scan_fork *ie = scan_find_fork(ctx, kIeReading);
    if (!ie || !(ie->ctx->flags & ctx->flags & kTwinBits)) return;
    for (uint8_t kind : {kOpenComment, kIgnoredBlock, kOpenQuote}) {
        if (!(ie->ctx->flags & ctx->flags & scan_html_fork_bit(-(int)kind))) continue;
        const scan_fork *own = scan_find_fork(ctx, kind);
        scan_fork *twin = own ? scan_find_fork(ie->ctx, kind) : nullptr;
        if (!twin || ie->ctx->owed == twin || (twin->ctx->flags & SCAN_FLAG_FINISHED) || !alike(twin, own, 0))
            continue;
        if (kind == kOpenQuote && !same_quote(ctx, ie->ctx)) continue;
        const uint64_t bit = scan_html_fork_bit(-(int)kind);
        destroy_fork(ie->ctx, twin, 0);
        ie->ctx->flags |= bit;
    }
}

// The IE reading ie has just made, at offset at, a fork of a kind its forking reading makes too:
// where the forking reading's own one was made at the same point and has read nothing since, and
// the two stand alike, the new one is finished and ie keeps the kind's mark. A twin made a step
// later than its standard reading's (its "<" read on the next feed) else read on beside it, each
// forking for the same readings, where at small reads the two were compared before they forked.
void merge_with_own(scan_ctx *ie, int code, uint64_t at) {
    const uint8_t kind = (uint8_t)-code;
    scan_fork *twin = ie->forks;
    if (!ie->parent || !twin || twin->ctx->kind != kind || twin->ctx->total != 0) return;
    const scan_fork *own = scan_find_fork(ie->parent, kind);
    if (!own || own->ctx->total != 0 || own->ctx->twin_at != at + 1 || !alike(twin, own, 0)) return;
    destroy_fork(ie, twin, 0);
    ie->flags |= scan_html_fork_bit(code);
}

// Feeds the forks the unfed bytes that end at end, in list order; a positive result of a fork that
// does not defer it, else 0. Finished forks are destroyed, unfed or not. at_step: ctx's words are
// those of the point end (a step's end), where a conditional fork may be compared with it.
int feed_forks(scan_ctx *ctx, const uint8_t *hist, const uint8_t *end, int encoding, bool whole,
               bool at_step = false) {
    if (scan_fork *owed = ctx->owed) {
        ctx->owed = nullptr;
        // While it is still the only fork its bytes go with the rest. Else the forks made since
        // start later: it first gets what it was owed, alone, as it would have at that fork point.
        if (ctx->forks != owed || owed->next) {
            const uint32_t later = ctx->unfed - ctx->owed_unfed;
            if (int found = feed_fork(ctx, owed, hist, end - later, ctx->owed_unfed, encoding, false)) return found;
            ctx->unfed = later;
        }
    }
    const size_t unfed = ctx->unfed;
    ctx->unfed = 0;
    unsigned conditional = 0;
    uint32_t kinds = 0;  // of the forks fed; a kind met twice may be one reading
    bool twice = false;
    for (scan_fork *fork = ctx->forks, *after; fork; fork = after) {
        after = fork->next;
        conditional += is_conditional(fork->ctx);
        const uint32_t kind = 1u << (fork->ctx->kind & 31);
        twice |= (kinds & kind) != 0;
        kinds |= kind;
        if (int found = feed_fork(ctx, fork, hist, end, unfed, encoding, whole)) return found;
    }
    if (twice) merge_alike_forks(ctx);
    if (conditional && at_step) hand_over_alike(ctx, hist, end);
    if (!(ctx->flags & SCAN_HTML_IE_READING)) merge_ie_twins(ctx);
    return 0;
}

// At a fork point, whether the feed owed to the forks may wait for the next feed: when the one
// fork there is can only be finished by its own reading (so nothing but a feed takes it away or
// changes what it is owed), has no back-up and is no conditional fork, which a feed here compares
// with this reading where it stands (hand_over_alike); a later feed pays the debt alone, with no
// comparison. The fork made now gets only what comes after this point; see feed_forks.
bool may_owe(const scan_ctx *ctx) {
    const scan_fork *fork = ctx->forks;
    if (!fork || fork->next || fork->backup || (ctx->owed && ctx->owed != fork)) return false;
    const scan_ctx *f = fork->ctx;
    return !(f->flags & SCAN_FLAG_FINISHED) && f->kind != 1 && f->kind != kOpenComment && f->kind != kOpenQuote &&
           !is_conditional(f);
}

}  // namespace

// A conditional fork and its forking reading read alike from a point where both stand in text
// outside tags with nothing open; the fork is then finished and forks for nothing more. Without
// that, each went on forking at every later conditional comment, so that a handful of them filled
// the tree and values that needed a scanner of their own went unscanned. A fork that passed the
// point otherwise reads on and may meet its forking reading at the next one.
void scan_html::offer_meeting(scan_ctx *ctx, const uint8_t *end) {
    // A UTF-7 reading's bytes may hold NULs, which the fork's feed drops: its offsets are not the
    // fork's.
    if (ctx->state != kData || ctx->tag || ctx->child || (ctx->flags & (kInsideBits | SCAN_HTML_UTF7_READING)))
        return;
    const uint64_t at = (uint64_t)scan_offset(ctx, end);
    for (scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        scan_ctx *f = fork->ctx;
        if ((f->kind == kCondHidden || f->kind == kCondReveal) && at > f->cond_from &&
            !(f->flags & SCAN_FLAG_FINISHED)) {
            f->cond_end = at - f->cond_from;
            f->cond_element = ctx->element;
            f->cond_uncut = 0;
            ctx->offered = 1;
        }
    }
}

void scan_html::void_cuts(scan_ctx *ctx, uint8_t kind) {
    uint32_t refused = ctx->void_refused;
    uint64_t unscanned = ctx->void_unscanned;
    ctx->void_refused = 0;
    ctx->void_unscanned = 0;
    for (scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        scan_ctx *f = fork->ctx;
        if (f->kind != kind) continue;
        refused += f->forks_refused;
        unscanned += f->unscanned;
        f->forks_refused = 0;  // it is finished: nothing is added at its end
        f->unscanned = 0;
    }
    for (scan_ctx *c = ctx; c; c = c->parent) {
        c->forks_refused -= refused;
        c->unscanned -= unscanned;
    }
}

bool scan_html::rejoined(scan_ctx *ctx, const uint8_t *next) {
    const uint64_t at = (uint64_t)scan_offset(ctx, next);
    if (at < ctx->cond_end) return false;
    const bool alike = at == ctx->cond_end && ctx->state == kData && ctx->tag == 0 &&
                       ctx->element == ctx->cond_element && !(ctx->flags & kInsideBits) && !ctx->child;
    ctx->cond_end = alike ? SCAN_REJOINED : 0;
    return alike;
}

namespace {

// A conditional fork's steps never run past its meeting offset: they stand on it, and are compared
// there, at every read size. Given more bytes, a step that reads all it has (text up to the next
// "<") ran over it at large reads and stopped on it at small ones. A step that needs bytes past
// the offset to decide gets them, and from then on the fork reads as it would have with them
// (it can still stand on the offset by a step's own end).
int steps_to_meeting(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
                     int encoding, const uint8_t **last) {
    const uint64_t meet = ctx->cond_end;
    const uint64_t at = (uint64_t)scan_offset(ctx, cursor);
    if (meet == 0 || meet == SCAN_REJOINED || ctx->cond_uncut || at > meet || meet - at >= len)
        return scan_html_steps(ctx, hist, cursor, len, next, encoding, last);
    const size_t cut = (size_t)(meet - at);
    if (cut == 0) {
        if (rejoined(ctx, cursor)) {
            *next = cursor;
            if (last) *last = cursor;
            return 0;
        }
        return scan_html_steps(ctx, hist, cursor, len, next, encoding, last);
    }
    const int r = scan_html_steps(ctx, hist, cursor, cut, next, encoding, last);
    if (r != 0 || ctx->cond_end == SCAN_REJOINED) return r;
    // More data wanted: either compared on the offset and unlike (the rest is ahead), or the step
    // needs bytes beyond it.
    if (*next < cursor + cut) ctx->cond_uncut = 1;
    if (*next > cursor) return -1;
    return scan_html_steps(ctx, hist, cursor, len, next, encoding, last);
}

}  // namespace

// The forks get the consumed bytes when the pass may end (a result, no progress, the input used
// up) or before a new fork, not after every step of the main reading: within a pass the bytes stay
// buffered, and what the main reading does meanwhile never depends on what a fork has read (a
// closed comment or quote finishes its fork, which is then destroyed unfed as before; before a
// result of the main reading the forks read what preceded it), so the result is the same.
int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding) {
    const int e = scan_encoding(encoding);
    for ([[maybe_unused]] const uint8_t *start = cursor;;) {
        // Steps run on in the reading itself while no fork is finished (a finished fork is
        // destroyed before the next step); those before the last leave only their bytes, unfed.
        // While a conditional fork may fork its reading feeds it after every step, so that it is
        // compared with its reading and with its elder siblings (hand_over_alike,
        // merge_alike_forks) before it can fork in its turn: fed a whole buffer at once, a fork
        // that forks at every later comment nested one fork per comment before any comparison.
        // (Whether it may is known from its last feed; one that leaves raw text within a feed and
        // forks makes its own reading stepwise in turn, which bounds the nesting there.)
        const bool stepwise = compared_stepwise(ctx);
        const uint8_t *last = cursor;
        int r = steps_to_meeting(ctx, hist, cursor, len, next, encoding,
                                 stepwise || any_finished(ctx) ? nullptr : &last);
        if (last != cursor) {
            if (ctx->forks) ctx->unfed += (uint32_t)(last - cursor);
            len -= last - cursor;
            cursor = last;
        }
        assert(r != -1 || *next > cursor || cursor == start);  // a chained step moved
        // A conditional fork that met its forking reading finishes once its own forks, fed up to
        // that point, have finished too (they meet it there in their turn); the rest is left unread.
        const bool rejoined = ctx->cond_end == SCAN_REJOINED;
        if (!ctx->forks) {
            ctx->unfed = 0;
            ctx->offered = 0;
        } else if (r > 0) {
            // What the forks would have found in the bytes before this step comes first.
            int found = feed_forks(ctx, hist, cursor, encoding, false);
            return found > 0 ? found : r;
        }
        if (r > 0) return r;
        const size_t n = bt_whole_units(*next - cursor, e);
        const bool whole = (size_t)(*next - cursor) >= len;
        const bool fork_request = scan_html_is_fork_request(r);
        if (ctx->forks) {
            ctx->unfed += (uint32_t)n;
            // A meeting offered to the conditional forks is fed at once, so that each is compared
            // on it before another offer moves it, at every read size.
            const bool feed = r >= 0 || n == 0 || whole || fork_request || rejoined || ctx->offered || stepwise;
            ctx->offered = 0;
            // A request where the reading stands may wait too when it marks its kind's bit: the
            // flags change, so the pass does not end on it as stuck. With bytes unfed, the calls
            // since the last that moved are all such requests (any other still call feeds), one per
            // bit, so neither does the pass reach its stall limit before the next feed.
            const bool stands_safely = n == 0 && ctx->unfed > 0 && scan_html_fork_bit(r) != 0;
            if (fork_request && !whole && (n > 0 || stands_safely) && may_owe(ctx)) {
                ctx->owed = ctx->forks;
                ctx->owed_unfed = ctx->unfed;
            } else if (r == 0 && !whole && (ctx->flags & SCAN_FLAG_EOF)) {
                // The reading waits at the end of the input for bytes that never come: the forks
                // still get their end, which no later feed would bring (a value that ends there
                // is then read to its end). What it holds is the start of a cut construct (a "<"
                // the file ends on), which completes nothing in a fork either, and ends a
                // character reference only as the end does: it is not fed.
                int found = feed_forks(ctx, hist, cursor + n, encoding, true);
                if (found > 0) return found;
            } else if (feed) {
                int found = feed_forks(ctx, hist, cursor + n, encoding, whole, true);
                if (found > 0) return found;
            } else {
                destroy_finished_forks(ctx);
            }
        }
        if (rejoined) {
            ctx->cond_end = 0;
            if (!ctx->forks) {
                ctx->flags |= SCAN_FLAG_FINISHED;
                *next = cursor + len;
                return 0;
            }
        }
        if (fork_request) {
            fork_scan_right_ctx(ctx, r, hist, *next, e);
            // The IE reading, fed to this point, made its twin of the new fork here too: the two are
            // compared at once, before a long step of this reading feeds the twin ahead of it and
            // it forks for readings the new fork makes too (a quote's whole value at whole reads).
            if (!(ctx->flags & SCAN_HTML_IE_READING) && ctx->unfed == 0 && !ctx->owed) merge_ie_twins(ctx);
            else if (ctx->kind == kIeReading && (r == SCAN_FORK_OPEN_COMMENT || r == SCAN_FORK_IGNORED_BLOCK))
                merge_with_own(ctx, r, (uint64_t)scan_offset(ctx, *next));
        }
        // The next step, as scan_buf would call it, where that is the same.
        if (!scan_may_chain(r, cursor, *next, len) || !step_moves(ctx, *next, len - (*next - cursor), e))
            return r;
        SCAN_LOG_CHAINED(ctx, r, *next);
        len -= *next - cursor;
        cursor = *next;
    }
}
