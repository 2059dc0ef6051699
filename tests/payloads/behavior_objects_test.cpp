// Behaviour object records: versions, release of everything owned (LeakSanitizer finds what is
// left), dump lines, and cloning tag chains, also when allocations fail.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "behavior_fixtures.h"
#include "xeld_alloc.h"
#include "xeld_behavior.h"
#include "xeld_log_capture.h"

namespace {

namespace fx = behavior_fixture;
using Lines = std::vector<std::string>;

// Checks the library's records through a common pattern: a fixture builds one, a dump or clone
// runs on it, and the record is released at the end so that the leak check covers the whole path.
// Dump tests compare captured log lines with literal text, which ties them to the fixture's
// values. Clone tests walk source and copy side by side, then arm the library's allocation failure
// to reach the error paths. That failure is shared state, so a test that arms it has to let it
// fire or disarm it.
const char kImageLine[] =
    "[FILEOBJ] version=1, size=4096, flags=0x00000010, uid=0, gid=0, username=root, groupname=wheel, "
    "ctime=11, mtime=22, path=/bin/sh";

// The mask has one bit per log severity: 0xff lets all eight through, 0x7f leaves out bit 7,
// debug. A capture of its own for each call keeps the lines of one dump out of the next
// comparison.
Lines dump_lines(const std::function<void()> &dump, int mask = 0xff) {
    LogCapture log(mask);
    dump();
    return log.lines();
}

TEST(BehaviorObjectTest, AllocationsAreZeroedWithTheirVersion) {
    // The allocators return different pointer types, which std::function converts to void *; the
    // release functions already take void *, so plain pointers do. A new record type needs a row
    // here with its version.
    const struct {
        const char *name;
        std::function<void *()> alloc;
        void (*release)(void *);
        size_t size;
        uint32_t version;
    } cases[] = {
        {"file", XELDObjectFileAlloc, XELDObjectFileFree, sizeof(xeld_object_file_t), 1},
        {"process", XELDObjectProcessAlloc, XELDObjectProcessFree, sizeof(xeld_object_process_t), 1},
        {"netconn", XELDObjectNetConnAlloc, XELDObjectNetConnFree, sizeof(xeld_object_netconn_t), 1},
        {"dnsquery", XELDObjectDNSQueryAlloc, XELDObjectDNSQueryFree, sizeof(xeld_object_dnsquery_t), 1},
        {"memory", XELDObjectMemoryAlloc, XELDObjectMemoryFree, sizeof(xeld_object_memory_t), 1},
        {"apicall", XELDObjectAPICallAlloc, XELDObjectAPICallFree, sizeof(xeld_object_apicall_t), 1},
        {"tag", XELDObjectTagAlloc, XELDObjectTagFree, sizeof(xeld_object_tag), 2},
    };
    for (const auto &c : cases) {
        void *record = c.alloc();
        ASSERT_NE(nullptr, record) << c.name;
        uint32_t version;
        memcpy(&version, record, sizeof version);  // every record starts with its version
        EXPECT_EQ(c.version, version) << c.name;
        // Covers the bytes from offset 4 to the end of the record, so one field left unset by the
        // allocator fails the comparison.
        std::vector<unsigned char> rest(static_cast<unsigned char *>(record) + sizeof version,
                                        static_cast<unsigned char *>(record) + c.size);
        EXPECT_EQ(std::vector<unsigned char>(rest.size(), 0), rest) << c.name;
        c.release(record);
        // Release has to accept null, so callers need no check of their own.
        c.release(nullptr);

        // The argument is the number of allocations that still succeed: 0 fails the very next one,
        // -1 disarms the hook so that the next row starts clean.
        xeld_test_fail_allocation(0);
        EXPECT_EQ(nullptr, c.alloc()) << c.name;
        xeld_test_fail_allocation(-1);
    }
}

// Records with every owned field set, released. Nothing to compare in the default build: the check
// is LeakSanitizer's, in the sanitizers' build, which fails the test for any block a release leaves.
TEST(BehaviorObjectTest, ReleaseFreesEverythingOwned) {
    XELDObjectFileFree(fx::file("/bin/sh"));
    XELDObjectProcessFree(fx::process(7));
    XELDObjectNetConnFree(fx::netconn());
    XELDObjectDNSQueryFree(fx::dnsquery());
    XELDObjectMemoryFree(fx::memory());
    xeld_object_apicall_t *a = fx::apicall();
    // The fixture fills slots 0 and 2 only. Filling the null ones gives every slot a block that
    // release must free; overwriting a set one would leak the fixture's text.
    for (char *&arg : a->args)
        if (arg == nullptr)
            arg = strdup("more");
    XELDObjectAPICallFree(a);
    XELDObjectTagFree(fx::tags(5));
}

TEST(BehaviorObjectTest, FileDump) {
    // Digests print as two uppercase hex digits per byte. The fixture counts up from a first byte,
    // so the 20 bytes of sha1 run from 10 to 23 and the 32 of sha256 from 20 to 3F; a wrong length
    // or order shows at once.
    xeld_object_file_t *f = fx::file("/bin/sh");
    EXPECT_EQ((Lines{kImageLine, "[FILEOBJ] md5=000102030405060708090A0B0C0D0E0F, "
                                 "sha1=101112131415161718191A1B1C1D1E1F20212223, "
                                 "sha256=202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"}),
              dump_lines([&] { XELDObjectFileDump(f); }));
    XELDObjectFileFree(f);

    // Without digests the second line is still written, with nothing after each equals sign.
    f = fx::file("/bin/sh", false);
    EXPECT_EQ((Lines{kImageLine, "[FILEOBJ] md5=, sha1=, sha256="}), dump_lines([&] { XELDObjectFileDump(f); }));
    XELDObjectFileFree(f);
}

TEST(BehaviorObjectTest, ProcessDumpFramesItsImage) {
    const std::string first = "[PROCOBJ] version=1, pid=7, tid=7, ppid=1, sid=1, name=sh, cmdline=\"sh -c true\", cid=c0ffee";
    const std::string second = "[PROCOBJ] ctime=33, mtime=44, ruid=0, rgid=0, rusername=root, rgroupname=wheel, "
                               "euid=0, egid=0, eusername=root, egroupname=wheel";
    xeld_object_process_t *p = fx::process(7);
    EXPECT_EQ((Lines{first, second, "[PROCOBJ] Dump process image file start", kImageLine,
                     "[FILEOBJ] md5=, sha1=, sha256=", "[PROCOBJ] Dump process image file end"}),
              dump_lines([&] { XELDObjectProcessDump(p); }));
    XELDObjectProcessFree(p);

    // A missing image leaves out the file lines but keeps both markers, so a reader of the log
    // finds the frame in either case.
    p = fx::process(7, false);
    EXPECT_EQ((Lines{first, second, "[PROCOBJ] Dump process image file start", "[PROCOBJ] Dump process image file end"}),
              dump_lines([&] { XELDObjectProcessDump(p); }));
    XELDObjectProcessFree(p);
}

TEST(BehaviorObjectTest, OtherObjectDumps) {
    xeld_object_netconn_t *n = fx::netconn();
    EXPECT_EQ((Lines{"[NetConnObj] version=1, family=2, protocol=6, localPort=40000, remotePort=443, "
                     "localAddr=10.0.0.2, remoteAddr=192.0.2.7"}),
              dump_lines([&] { XELDObjectNetConnDump(n); }));
    XELDObjectNetConnFree(n);

    xeld_object_dnsquery_t *d = fx::dnsquery();
    EXPECT_EQ((Lines{"[DNSQueryObj] version=1, queryPath=example.org"}), dump_lines([&] { XELDObjectDNSQueryDump(d); }));
    XELDObjectDNSQueryFree(d);

    // A 64-bit address prints whole.
    const std::string memory_line = "[MemObject] version=1, start=0x7f0012340000, end=0x00001000, flags=0x00000005, type=1, mode=7";
    // Addresses and flags are padded to at least eight hex digits: 0x1000 prints as 0x00001000,
    // while the twelve digits of start are not cut.
    xeld_object_memory_t *m = fx::memory(false);
    EXPECT_EQ((Lines{memory_line, "[MemObject] dump memory file object start", "[MemObject] dump memory file object end"}),
              dump_lines([&] { XELDObjectMemoryDump(m); }));
    XELDObjectMemoryFree(m);
    m = fx::memory(true);
    Lines lines = dump_lines([&] { XELDObjectMemoryDump(m); });
    // Five lines are the memory line, the start marker, two file lines and the end marker, which
    // puts the file's first line at index 2. The assert stops the test before the indexing below
    // could run past the end.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[2].find("[FILEOBJ] version=1, size=4096")) << lines[2];
    EXPECT_EQ("[MemObject] dump memory file object end", lines[4]);
    XELDObjectMemoryFree(m);

    // Three lines for two arguments: a null slot gives no line, and args[2] keeps its real index.
    xeld_object_apicall_t *a = fx::apicall();
    EXPECT_EQ((Lines{"[APICallObject] version=1, apiType=1, apiId=2, hookNum=3, apiName=open, rv=3",
                     "[APICallObject] args[0]=/etc/passwd", "[APICallObject] args[2]=O_RDONLY"}),
              dump_lines([&] { XELDObjectAPICallDump(a); }));
    XELDObjectAPICallFree(a);
}

// Records straight from the allocator have null texts. The dump must print a placeholder for them
// and still write its full number of lines: two for a file, three for a tag with its two markers.
TEST(BehaviorObjectTest, MissingTextsDumpWithoutFailing) {
    xeld_object_file_t *f = XELDObjectFileAlloc();
    Lines lines = dump_lines([&] { XELDObjectFileDump(f); });
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("username=(null)"));
    XELDObjectFileFree(f);
    xeld_object_tag *t = XELDObjectTagAlloc();
    EXPECT_EQ(3u, dump_lines([&] { XELDObjectTagDump(t); }).size());
    XELDObjectTagFree(t);
}

TEST(BehaviorObjectTest, TagChainDump) {
    xeld_object_tag *chain = fx::tags(3);
    Lines lines = dump_lines([&] { XELDObjectTagDump(chain); });
    // One line per tag plus the two markers. The number in TagObj-N is the position in the chain,
    // from 0, and not the evtID.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("[TagObject] Dump tag object start", lines[0]);
    EXPECT_EQ("[TagObj-0] version=2, evtID=100, evtName=evt0, provider=brakk, cves=CVE-2024-0001, "
              "mitreTactics=TA0002, mitreTechniques=T1059, extraData={}, behaviorType=exec, action=2, rating=90",
              lines[1]);
    EXPECT_EQ(0u, lines[2].find("[TagObj-1] version=2, evtID=101, evtName=evt1,"));
    EXPECT_EQ(0u, lines[3].find("[TagObj-2] version=2, evtID=102, evtName=evt2,"));
    EXPECT_EQ("[TagObject] Dump tag object end", lines[4]);
    XELDObjectTagFree(chain);
    // A null chain writes nothing at all, not even the markers.
    EXPECT_TRUE(dump_lines([] { XELDObjectTagDump(nullptr); }).empty());
}

// With the debug bit clear no dump writes a line, the nested file dumps included.
TEST(BehaviorObjectTest, NothingWithoutTheDebugBit) {
    xeld_object_process_t *p = fx::process(7);
    xeld_object_memory_t *m = fx::memory();
    xeld_object_tag *t = fx::tags(2);
    EXPECT_TRUE(dump_lines(
                    [&] {
                        XELDObjectProcessDump(p);
                        XELDObjectMemoryDump(m);
                        // The file is also dumped directly, because a check in the outer dump
                        // alone would hide a missing one in the file dump. The memory record still
                        // owns it, so it gets no release of its own.
                        XELDObjectFileDump(m->file);
                        XELDObjectTagDump(t);
                    },
                    0x7f)
                    .empty());
    XELDObjectProcessFree(p);
    XELDObjectMemoryFree(m);
    XELDObjectTagFree(t);
}

// Null counts as length 0, so a clone that failed shows up as a wrong length instead of a crash.
int chain_length(const xeld_object_tag *t) {
    int n = 0;
    for (; t; t = t->next)
        n++;
    return n;
}

TEST(BehaviorObjectTest, CloneCopiesTheWholeChainAtVersionTwo) {
    // The source carries version 7 so that a clone which copied the field would be told apart from
    // one that sets the current version, 2.
    xeld_object_tag *source = fx::tags(3, 7);
    xeld_object_tag *clone = XELDObjectTagClone(source);
    ASSERT_EQ(3, chain_length(clone));
    // Only the source ends the loop; the length assert above guarantees that the clone has a tag
    // for each step.
    for (xeld_object_tag *s = source, *c = clone; s; s = s->next, c = c->next) {
        EXPECT_EQ(2u, c->version);
        EXPECT_EQ(s->evtID, c->evtID);
        EXPECT_EQ(s->action, c->action);
        EXPECT_EQ(s->rating, c->rating);
        // Equal text at a different address proves a deep copy. A new text field of the tag
        // belongs in this list, or a shared pointer would go unnoticed here.
        for (auto text : {&xeld_object_tag::evtName, &xeld_object_tag::provider, &xeld_object_tag::cves,
                          &xeld_object_tag::mitreTactics, &xeld_object_tag::mitreTechniques,
                          &xeld_object_tag::extraData, &xeld_object_tag::behaviorType}) {
            EXPECT_STREQ(s->*text, c->*text);
            EXPECT_NE(s->*text, c->*text);
        }
    }
    XELDObjectTagFree(source);  // the clone shares nothing with its source
    XELDObjectTagFree(clone);
    EXPECT_EQ(nullptr, XELDObjectTagClone(nullptr));

    // A tag without texts clones to one without texts: null is copied as null and is not taken for
    // a failed copy.
    xeld_object_tag *bare = XELDObjectTagAlloc();
    clone = XELDObjectTagClone(bare);
    EXPECT_EQ(nullptr, clone->evtName);
    XELDObjectTagFree(bare);
    XELDObjectTagFree(clone);
}

// Each allocation of a clone in turn fails: the first tag gives NULL, a text or later tag is
// missing from a clone that is still returned, with a line at severity 3; nothing leaks.
TEST(BehaviorObjectTest, CloneWhenAllocationsFail) {
    xeld_object_tag *source = fx::tags(3);
    // Each round lets one more allocation through. Three tags of eight allocations make rounds 0
    // to 23 fail somewhere; round 24 completes, checks the whole clone and leaves the loop.
    for (int successes = 0;; successes++) {
        LogCapture log(1 << LOG_ERR);
        xeld_test_fail_allocation(successes);
        xeld_object_tag *clone = XELDObjectTagClone(source);
        if (!xeld_test_allocation_failed()) {
            EXPECT_EQ(3, chain_length(clone));
            XELDObjectTagFree(clone);
            break;
        }
        // The very first allocation is the head tag, so there is no clone to return or release.
        if (successes == 0) {
            EXPECT_EQ(nullptr, clone);
            continue;
        }
        ASSERT_NE(nullptr, clone) << successes;
        EXPECT_EQ(1u, log.lines().size()) << successes;
        const int per_tag = 8;  // the tag and its seven texts
        // A multiple of eight means that a tag itself failed, and the chain ends before it: 8
        // leaves one tag, 16 leaves two. Any other count hits a text: 10 is the second text of the
        // second tag, and all three tags are still there.
        if (successes % per_tag == 0) {
            EXPECT_EQ(successes / per_tag, chain_length(clone)) << successes;
            EXPECT_NE(std::string::npos, log.lines()[0].find("Failed to clone the tag chain")) << successes;
        } else {
            EXPECT_EQ(3, chain_length(clone)) << successes;
            EXPECT_NE(std::string::npos, log.lines()[0].find("Failed to copy")) << successes;
        }
        XELDObjectTagFree(clone);
    }
    xeld_test_fail_allocation(-1);  // the last round's failure never came: it would hit the next case
    XELDObjectTagFree(source);
}

TEST(BehaviorObjectTest, ArrayCloneLinksClonesInOrder) {
    xeld_object_tag *a = fx::tags(1), *b = fx::tags(1), *c = fx::tags(1);
    b->evtID = 200;
    c->evtID = 300;
    xeld_object_tag *array[] = {a, b, c};
    // No elements, a negative count and a null array all give null.
    EXPECT_EQ(nullptr, XELDObjectTagArrayClone(array, 0));
    EXPECT_EQ(nullptr, XELDObjectTagArrayClone(array, -1));
    EXPECT_EQ(nullptr, XELDObjectTagArrayClone(nullptr, 3));

    xeld_object_tag *chain = XELDObjectTagArrayClone(array, 3);
    ASSERT_EQ(3, chain_length(chain));
    EXPECT_EQ(100u, chain->evtID);
    EXPECT_EQ(200u, chain->next->evtID);
    EXPECT_EQ(300u, chain->next->next->evtID);
    EXPECT_NE(a, chain);
    XELDObjectTagFree(chain);

    // An element with a chain of its own keeps it whole.
    xeld_object_tag *pair = fx::tags(2);
    // Elements are c with evtID 300 and a pair with 100 and 101. The expected 100, 101, 300 shows
    // that the next element is linked behind the tail of the previous clone; linking at its head
    // would drop 101.
    xeld_object_tag *mixed[] = {pair, c};
    chain = XELDObjectTagArrayClone(mixed, 2);
    ASSERT_EQ(3, chain_length(chain));
    EXPECT_EQ(101u, chain->next->evtID);
    EXPECT_EQ(300u, chain->next->next->evtID);
    XELDObjectTagFree(chain);

    // A null element makes the whole result null, and the clone already made of the first element
    // must not leak.
    xeld_object_tag *with_hole[] = {a, nullptr, c};
    EXPECT_EQ(nullptr, XELDObjectTagArrayClone(with_hole, 3));

    // The second element's tag cannot be allocated: the first clone is released again.
    xeld_object_tag *bare[] = {XELDObjectTagAlloc(), XELDObjectTagAlloc()};
    // Tags without texts take one allocation each, so one success lands the failure exactly on the
    // second tag. With fixture tags it would hit a text of the first.
    xeld_test_fail_allocation(1);
    EXPECT_EQ(nullptr, XELDObjectTagArrayClone(bare, 2));
    EXPECT_TRUE(xeld_test_allocation_failed());
    // Cloning leaves the elements with the caller and does not link them to each other, so each is
    // released once here, although a and c were used in several arrays.
    for (xeld_object_tag *t : {a, b, c, pair, bare[0], bare[1]})
        XELDObjectTagFree(t);
}

}  // namespace
