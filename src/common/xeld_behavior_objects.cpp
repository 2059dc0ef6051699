// Behaviour object records: allocation, release, dump, and the cloning of tag chains. Chains are
// walked in loops, not by recursion, so a long chain cannot exhaust the stack.
#include <stdlib.h>

#include "xeld_alloc.h"
#include "xeld_behavior.h"
#include "xeld_dump_text.h"
#include "xeld_hex.h"
#include "xeld_log.h"

namespace {

// Zeroed memory leaves the text and record pointers NULL, so a half-filled record can go to its
// release function at any time. No constructor runs, so Record must be plain data, and it needs a
// version field. NULL means out of memory.
template <typename Record>
Record *new_object(uint32_t version) {
    Record *record = static_cast<Record *>(xeld_calloc(1, sizeof(Record)));
    if (record != NULL)
        record->version = version;
    return record;
}

// The texts of a tag, in the order it releases them.
struct TagText {
    // Used for the log line of a failed copy; it has no part in finding the field.
    const char *name;
    // A pointer to member rather than an address, so that one loop can reach the same text in two
    // tags, as clone_one_tag does with source and clone.
    char *xeld_object_tag::*field;
};

// Shared by cloning and release: a text added here is both copied and freed. XELDObjectTagDump
// names the texts itself and needs its own edit.
const TagText kTagTexts[] = {
    {"evtName", &xeld_object_tag::evtName},
    {"provider", &xeld_object_tag::provider},
    {"cves", &xeld_object_tag::cves},
    {"mitreTactics", &xeld_object_tag::mitreTactics},
    {"mitreTechniques", &xeld_object_tag::mitreTechniques},
    {"extraData", &xeld_object_tag::extraData},
    {"behaviorType", &xeld_object_tag::behaviorType},
};

// One tag without its chain; a text that cannot be copied stays NULL (logged).
xeld_object_tag *clone_one_tag(const xeld_object_tag *source) {
    // The clone gets XELD_OBJECT_TAG_VERSION instead of the source's version, and its next stays
    // NULL until the caller links it.
    xeld_object_tag *clone = XELDObjectTagAlloc();
    if (clone == NULL)
        return NULL;
    clone->evtID = source->evtID;
    for (const TagText &text : kTagTexts) {
        clone->*text.field = xeld_strdup(source->*text.field);
        // A NULL source text is a valid absence; only a present text without a copy is a failure.
        // The clone is still returned, so it can hold fewer texts than its source.
        if (source->*text.field != NULL && clone->*text.field == NULL)
            XELD_LOG(LOG_ERR, "[TagObject] Failed to copy %s of tag %u", text.name, source->evtID);
    }
    clone->action = source->action;
    clone->rating = source->rating;
    return clone;
}

}  // namespace

xeld_object_file_t *XELDObjectFileAlloc(void) { return new_object<xeld_object_file_t>(XELD_OBJECT_VERSION); }

// Takes void * so that it fits ObjectKind directly. Process and memory records also call it for
// the file they own, which may be NULL.
void XELDObjectFileFree(void *file) {
    xeld_object_file_t *f = static_cast<xeld_object_file_t *>(file);
    if (f == NULL)
        return;
    free(f->path);
    free(f->username);
    free(f->groupname);
    // The digests are binary blocks, each with its own allocation, and not texts: they may contain
    // zero bytes and carry no terminator to rely on.
    free(f->md5);
    free(f->sha1);
    free(f->sha256);
    free(f);
}

void XELDObjectFileDump(const xeld_object_file_t *f) {
    if (f == NULL)
        return;
    XELD_LOG(LOG_DEBUG,
             "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
             "ctime=%llu, mtime=%llu, path=%s",
             static_cast<int>(f->version), static_cast<unsigned long long>(f->size), f->flags, f->uid, f->gid,
             xeld_dump_text(f->username), xeld_dump_text(f->groupname),
             static_cast<unsigned long long>(f->ctime), static_cast<unsigned long long>(f->mtime),
             xeld_dump_text(f->path));
    // Turning the digests into hex is wasted work when the line would not be printed, so it is
    // skipped while debug logging is off.
    if (!XELD_LOG_ENABLED(LOG_DEBUG))
        return;
    // An absent digest prints as empty text.
    char md5[2 * XELD_MD5_SIZE + 1];
    // Two hex digits for each byte and one place for the NUL: the 20 bytes of a SHA-1 digest need
    // 41 characters.
    char sha1[2 * XELD_SHA1_SIZE + 1];
    char sha256[2 * XELD_SHA256_SIZE + 1];
    hash_binary_to_string(f->md5, md5, XELD_MD5_SIZE, 0);
    hash_binary_to_string(f->sha1, sha1, XELD_SHA1_SIZE, 0);
    hash_binary_to_string(f->sha256, sha256, XELD_SHA256_SIZE, 0);
    XELD_LOG(LOG_DEBUG, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", md5, sha1, sha256);
}

xeld_object_process_t *XELDObjectProcessAlloc(void) {
    return new_object<xeld_object_process_t>(XELD_OBJECT_VERSION);
}

// The process record owns its texts and its image file, so a producer must store heap copies and
// never one file record in two processes: it would be freed twice.
void XELDObjectProcessFree(void *process) {
    xeld_object_process_t *p = static_cast<xeld_object_process_t *>(process);
    if (p == NULL)
        return;
    free(p->cid);
    free(p->cmdline);
    free(p->rusername);
    free(p->rgroupname);
    free(p->eusername);
    free(p->egroupname);
    // The image has texts and digests of its own, which a plain free would leak.
    XELDObjectFileFree(p->image);
    free(p);
}

void XELDObjectProcessDump(const xeld_object_process_t *p) {
    if (p == NULL)
        return;
    // name fills its 16 bytes when the producer leaves no NUL.
    XELD_LOG(LOG_DEBUG, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%.16s, cmdline=\"%s\", cid=%s",
             static_cast<int>(p->version), p->pid, p->tid, p->ppid, p->sid, p->name, xeld_dump_text(p->cmdline),
             xeld_dump_text(p->cid));
    XELD_LOG(LOG_DEBUG,
             "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, euid=%d, "
             "egid=%d, eusername=%s, egroupname=%s",
             static_cast<unsigned long long>(p->ctime), static_cast<unsigned long long>(p->mtime), p->ruid,
             p->rgid, xeld_dump_text(p->rusername), xeld_dump_text(p->rgroupname), p->euid, p->egid,
             xeld_dump_text(p->eusername), xeld_dump_text(p->egroupname));
    // These two lines frame the image's own lines. They are printed for a NULL image too, with
    // nothing between them.
    XELD_LOG(LOG_DEBUG, "[PROCOBJ] Dump process image file start");
    XELDObjectFileDump(p->image);
    XELD_LOG(LOG_DEBUG, "[PROCOBJ] Dump process image file end");
}

xeld_object_netconn_t *XELDObjectNetConnAlloc(void) {
    return new_object<xeld_object_netconn_t>(XELD_OBJECT_VERSION);
}

void XELDObjectNetConnFree(void *netconn) {
    xeld_object_netconn_t *n = static_cast<xeld_object_netconn_t *>(netconn);
    if (n == NULL)
        return;
    // Both addresses are owned texts, so a producer must store heap copies rather than pointers
    // into its own buffers.
    free(n->localAddr);
    free(n->remoteAddr);
    free(n);
}

void XELDObjectNetConnDump(const xeld_object_netconn_t *n) {
    if (n == NULL)
        return;
    // The ports are printed as they are stored, with no change of byte order here.
    XELD_LOG(LOG_DEBUG,
             "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
             "remoteAddr=%s",
             static_cast<int>(n->version), n->family, n->protocol, n->localPort, n->remotePort,
             xeld_dump_text(n->localAddr), xeld_dump_text(n->remoteAddr));
}

xeld_object_dnsquery_t *XELDObjectDNSQueryAlloc(void) {
    return new_object<xeld_object_dnsquery_t>(XELD_OBJECT_VERSION);
}

void XELDObjectDNSQueryFree(void *dnsquery) {
    xeld_object_dnsquery_t *d = static_cast<xeld_object_dnsquery_t *>(dnsquery);
    if (d == NULL)
        return;
    free(d->queryPath);
    free(d);
}

void XELDObjectDNSQueryDump(const xeld_object_dnsquery_t *d) {
    if (d == NULL)
        return;
    XELD_LOG(LOG_DEBUG, "[DNSQueryObj] version=%d, queryPath=%s", static_cast<int>(d->version),
             xeld_dump_text(d->queryPath));
}

xeld_object_memory_t *XELDObjectMemoryAlloc(void) {
    return new_object<xeld_object_memory_t>(XELD_OBJECT_VERSION);
}

void XELDObjectMemoryFree(void *memory) {
    xeld_object_memory_t *m = static_cast<xeld_object_memory_t *>(memory);
    if (m == NULL)
        return;
    // Released as a record, since the file owns further blocks; NULL is accepted for memory that
    // has no file.
    XELDObjectFileFree(m->file);
    free(m);
}

void XELDObjectMemoryDump(const xeld_object_memory_t *m) {
    if (m == NULL)
        return;
    // At least eight digits, as before, but a 64-bit address is printed whole, not cut to 32 bits.
    XELD_LOG(LOG_DEBUG, "[MemObject] version=%d, start=0x%08llx, end=0x%08llx, flags=0x%08llx, type=%u, mode=%u",
             static_cast<int>(m->version), static_cast<unsigned long long>(m->start),
             static_cast<unsigned long long>(m->end), static_cast<unsigned long long>(m->flags), m->type,
             m->mode);
    XELD_LOG(LOG_DEBUG, "[MemObject] dump memory file object start");
    XELDObjectFileDump(m->file);
    XELD_LOG(LOG_DEBUG, "[MemObject] dump memory file object end");
}

xeld_object_apicall_t *XELDObjectAPICallAlloc(void) {
    return new_object<xeld_object_apicall_t>(XELD_OBJECT_VERSION);
}

void XELDObjectAPICallFree(void *apicall) {
    xeld_object_apicall_t *a = static_cast<xeld_object_apicall_t *>(apicall);
    if (a == NULL)
        return;
    // The name, the return value and the argument slots are heap texts or NULL. free accepts NULL,
    // so unused slots need no test.
    free(a->apiName);
    free(a->rv);
    for (char *arg : a->args)
        free(arg);
    free(a);
}

void XELDObjectAPICallDump(const xeld_object_apicall_t *a) {
    if (a == NULL)
        return;
    XELD_LOG(LOG_DEBUG, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s",
             static_cast<int>(a->version), a->apiType, a->apiId, a->hookNum, xeld_dump_text(a->apiName),
             xeld_dump_text(a->rv));
    // Unused slots are skipped, but the printed index stays the slot's real position: with slots 0
    // and 2 filled, the lines are args[0] and args[2].
    for (int i = 0; i < XELD_APICALL_ARG_COUNT; i++)
        if (a->args[i] != NULL)
            XELD_LOG(LOG_DEBUG, "[APICallObject] args[%d]=%s", i, a->args[i]);
}

xeld_object_tag *XELDObjectTagAlloc(void) { return new_object<xeld_object_tag>(XELD_OBJECT_TAG_VERSION); }

// Frees the given tag and everything linked after it. To free one tag alone, its next must be
// cleared first, and a tag in the middle of a chain must be unlinked from the one before it.
void XELDObjectTagFree(void *tag) {
    xeld_object_tag *t = static_cast<xeld_object_tag *>(tag);
    while (t != NULL) {
        // Read before the tag is freed, as next lies inside the freed block.
        xeld_object_tag *next = t->next;
        for (const TagText &text : kTagTexts)
            free(t->*text.field);
        free(t);
        t = next;
    }
}

// A NULL tag prints nothing at all, not even the start and end lines, so in the log an event
// without a tag shows just its label.
void XELDObjectTagDump(const xeld_object_tag *tag) {
    if (tag == NULL)
        return;
    XELD_LOG(LOG_DEBUG, "[TagObject] Dump tag object start");
    // Numbers the tags by their place in the chain, from [TagObj-0] on, so that lines with equal
    // event ids can be told apart.
    int index = 0;
    for (const xeld_object_tag *t = tag; t != NULL; t = t->next, index++)
        XELD_LOG(LOG_DEBUG,
                 "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
                 "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u, rating=%u",
                 index, static_cast<int>(t->version), t->evtID, xeld_dump_text(t->evtName),
                 xeld_dump_text(t->provider), xeld_dump_text(t->cves), xeld_dump_text(t->mitreTactics),
                 xeld_dump_text(t->mitreTechniques), xeld_dump_text(t->extraData),
                 xeld_dump_text(t->behaviorType), t->action, t->rating);
    XELD_LOG(LOG_DEBUG, "[TagObject] Dump tag object end");
}

// Copies the chain in its own order; the caller owns the result and frees it with
// XELDObjectTagFree. The result is NULL when tag is NULL or its first tag cannot be cloned. A
// failure further on gives the shorter chain made so far, so a non-NULL result can have fewer tags
// than the source.
xeld_object_tag *XELDObjectTagClone(const xeld_object_tag *tag) {
    if (tag == NULL)
        return NULL;
    xeld_object_tag *head = clone_one_tag(tag);
    if (head == NULL)
        return NULL;
    // Keeping the end at hand lets a clone be appended without walking the chain again for every
    // tag.
    xeld_object_tag *tail = head;
    for (const xeld_object_tag *source = tag->next; source != NULL; source = source->next) {
        xeld_object_tag *clone = clone_one_tag(source);
        if (clone == NULL) {
            // tail is the last tag that was cloned, so the log names the place where the copy
            // stops.
            XELD_LOG(LOG_ERR, "[TagObject] Failed to clone the tag chain after tag %u", tail->evtID);
            break;
        }
        tail->next = clone;
        tail = clone;
    }
    return head;
}

// Joins clones of the array's chains into one chain in array order: an array holding A->B and C
// gives A'->B'->C'. The array and its tags stay with the caller, who also owns the new chain.
xeld_object_tag *XELDObjectTagArrayClone(xeld_object_tag *const *tags, int count) {
    // An empty array gives NULL, which the caller cannot tell from a failed copy by the result
    // alone.
    if (tags == NULL || count <= 0)
        return NULL;
    xeld_object_tag *head = NULL;
    xeld_object_tag *tail = NULL;
    for (int i = 0; i < count; i++) {
        xeld_object_tag *clone = XELDObjectTagClone(tags[i]);
        if (clone == NULL) {
            // A NULL element ends up here as well, since XELDObjectTagClone returns NULL for it.
            // The clones joined so far are freed together, so the caller gets a clone for every
            // element or none.
            XELDObjectTagFree(head);
            return NULL;
        }
        if (head == NULL)
            head = clone;
        else
            tail->next = clone;
        // An element with a chain of its own keeps it: the next clone follows the chain's end.
        for (tail = clone; tail->next != NULL; tail = tail->next) {
        }
    }
    return head;
}
