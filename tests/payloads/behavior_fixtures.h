// Behaviour objects with every owned field filled, for the object and payload tests.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

#include "xeld_behavior.h"

namespace behavior_fixture {

// Builds records on the heap for the tests, each with fixed values, so that a test can spell out
// the expected dump line. A builder starts from the library's allocator, which sets the version
// and zeroes the rest, then gives the owned pointers blocks of their own. The process and memory
// builders nest a file record without digests, and the release of the outer record frees it too.
// The caller owns what it gets and passes it to the matching XELD release function.
inline uint8_t *digest(int size, uint8_t first) {
    uint8_t *bytes = static_cast<uint8_t *>(malloc(size));
    for (int i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// size 4096, flags 0x10, uid 0, gid 0, root/wheel, ctime 11, mtime 22; digests 0x00.., 0x10.., 0x20...
inline xeld_object_file_t *file(const char *path, bool digests = true) {
    xeld_object_file_t *f = XELDObjectFileAlloc();
    f->size = 4096;
    f->flags = 0x10;
    f->path = strdup(path);
    f->username = strdup("root");
    f->groupname = strdup("wheel");
    f->ctime = 11;
    f->mtime = 22;
    if (digests) {
        f->md5 = digest(XELD_MD5_SIZE, 0x00);
        f->sha1 = digest(XELD_SHA1_SIZE, 0x10);
        f->sha256 = digest(XELD_SHA256_SIZE, 0x20);
    }
    return f;
}

// The thread id repeats pid. The numeric user and group ids stay at the allocator's zero, which
// the expected dump shows as ruid=0 to egid=0.
inline xeld_object_process_t *process(int32_t pid, bool with_image = true) {
    xeld_object_process_t *p = XELDObjectProcessAlloc();
    p->sid = 1;
    p->ppid = 1;
    p->pid = pid;
    p->tid = pid;
    p->cid = strdup("c0ffee");
    // The name is an array inside the record, so it is copied in place and adds nothing to
    // release.
    strcpy(p->name, "sh");
    p->cmdline = strdup("sh -c true");
    p->ctime = 33;
    p->mtime = 44;
    if (with_image)
        p->image = file("/bin/sh", false);
    // A separate strdup for each field matters: two fields sharing one block would have it freed
    // twice.
    for (char **text : {&p->rusername, &p->eusername})
        *text = strdup("root");
    for (char **text : {&p->rgroupname, &p->egroupname})
        *text = strdup("wheel");
    return p;
}

inline xeld_object_netconn_t *netconn() {
    xeld_object_netconn_t *n = XELDObjectNetConnAlloc();
    n->family = 2;
    n->protocol = 6;
    n->localPort = 40000;
    n->remotePort = 443;
    n->localAddr = strdup("10.0.0.2");
    n->remoteAddr = strdup("192.0.2.7");
    return n;
}

inline xeld_object_dnsquery_t *dnsquery() {
    xeld_object_dnsquery_t *d = XELDObjectDNSQueryAlloc();
    d->queryPath = strdup("example.org");
    return d;
}

inline xeld_object_memory_t *memory(bool with_file = true) {
    xeld_object_memory_t *m = XELDObjectMemoryAlloc();
    m->start = 0x7f0012340000ull;
    m->end = 0x1000;
    m->flags = 0x5;
    m->type = 1;
    m->mode = 7;
    if (with_file)
        m->file = file("/lib/libc.so.6", false);
    return m;
}

inline xeld_object_apicall_t *apicall() {
    xeld_object_apicall_t *a = XELDObjectAPICallAlloc();
    a->apiType = 1;
    a->apiId = 2;
    a->hookNum = 3;
    a->apiName = strdup("open");
    // Slot 1 stays null between two set slots, so the dump test can see that a gap is skipped and
    // the index kept.
    a->args[0] = strdup("/etc/passwd");
    a->args[2] = strdup("O_RDONLY");
    a->rv = strdup("3");
    return a;
}

// A chain of count tags with evtID 100, 101, ... and every text set.
inline xeld_object_tag *tags(int count, uint32_t version = XELD_OBJECT_TAG_VERSION) {
    xeld_object_tag *head = nullptr;
    // Runs from the last tag to the first because each new tag goes in front: for count 3 it makes
    // 102, 101, 100, and the head is 100. A count of 0 gives a null chain.
    for (int i = count - 1; i >= 0; i--) {
        xeld_object_tag *t = XELDObjectTagAlloc();
        t->version = version;
        t->evtID = 100 + i;
        std::string n = std::to_string(i);
        t->evtName = strdup(("evt" + n).c_str());
        t->provider = strdup("brakk");
        t->cves = strdup("CVE-2024-0001");
        t->mitreTactics = strdup("TA0002");
        t->mitreTechniques = strdup("T1059");
        t->extraData = strdup("{}");
        t->behaviorType = strdup("exec");
        t->action = 2;
        t->rating = 90 + i;
        t->next = head;
        head = t;
    }
    return head;
}

}  // namespace behavior_fixture
