// Behaviour event payloads: allocation, the frame of every dump, the parts embedded in it,
// release of everything owned (the header's data block and plug-in, the suspicious event's
// objects by type code, the file event's scan request), and failed allocations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "behavior_fixtures.h"
#include "sk_ioplugin.h"
#include "xeld_alloc.h"
#include "xeld_behavior.h"
#include "xeld_log_capture.h"

namespace {

namespace fx = behavior_fixture;
using Lines = std::vector<std::string>;

// Runs event payloads through allocation, dump and release, and checks the results from captured
// log lines, release counters and AddressSanitizer. This helper captures what a dump logs under a
// given mask, and the tests compare those lines with expected text. A table of payload kinds
// drives the checks that are the same for each kind; parts, plug-ins and typed objects have tests
// of their own. The release counters are shared globals, so a test that reads one must reset it
// first.
Lines dump_lines(const std::function<void()> &dump, int mask = 0xff) {
    LogCapture log(mask);
    dump();
    return log.lines();
}

// These values reappear as text in head(), so the two functions have to change together.
void fill_header(xeld_object_common *h) {
    h->opType = 0x10;
    h->opTime = 123;
    strcpy(h->uuid, XELD_LOCAL_VM_ID);
}

// One dumped payload kind, allocated empty: its dump is the frame alone.
struct DumpedKind {
    const char *name;
    std::function<void *()> alloc;
    void (*release)(void *);
    std::function<void(const void *)> dump;
    Lines frame;
};

// Wraps a typed dump function so that it takes a void pointer. The cast back is valid only for a
// pointer that came from the alloc of the same Event type.
template <typename Event>
std::function<void(const void *)> dumper(void (*dump)(const Event *)) {
    return [dump](const void *e) { dump(static_cast<const Event *>(e)); };
}

// Builds the header line for an event prepared by fill_header: opType 0x10 prints as eight hex
// digits, 0x00000010, and opTime 123 in decimal.
std::string head(const char *tag) {
    return std::string("[") + tag + "] version=1, uuid=0000-0000-0000, opType=0x00000010, opTime=123";
}

// Each frame lists the exact lines in order, with no part dumps between the labels because the
// payloads are empty. The suspicious and file kinds add fields of their own to the header line.
// The DNS query rows expect the NetworkEvt tag, the same as the network event. The table is built
// once and shared by two tests.
const std::vector<DumpedKind> &dumped_kinds() {
    static const std::vector<DumpedKind> kinds = {
        {"pre exec", XELDProcessExecPreAlloc, XELDProcessExecPreFree, dumper(XELDProcessExecPreDump),
         {"Dump XELD process pre exec event start", head("ProcessPreExecEvt"),
          "[ProcessPreExecEvt] dump process pre exec event subject:",
          "[ProcessPreExecEvt] dump process pre exec event object:",
          "[ProcessPreExecEvt] dump process pre exec event targetFile:",
          "[ProcessPreExecEvt] dump process pre exec event tag:", "Dump XELD process pre exec event end"}},
        {"post exec", XELDProcessExecPostAlloc, XELDProcessExecPostFree, dumper(XELDProcessExecPostDump),
         {"Dump XELD process post exec event start", head("ProcessPostExecEvt"),
          "[ProcessPostExecEvt] dump process post exec event subject:",
          "[ProcessPostExecEvt] dump process post exec event object:",
          "[ProcessPostExecEvt] dump process post exec event targetFile:",
          "[ProcessPostExecEvt] dump process post exec event tag:", "Dump XELD process post exec event end"}},
        {"clone", XELDProcessCloneAlloc, XELDProcessCloneFree, dumper(XELDProcessCloneDump),
         {"Dump XELD process clone event start", head("ProcessCloneEvt"),
          "[ProcessCloneEvt] dump process clone event subject:", "[ProcessCloneEvt] dump process clone event object:",
          "[ProcessCloneEvt] dump process clone event tag:", "Dump XELD process clone event end"}},
        {"mmap", XELDProcessMmapAlloc, XELDProcessMmapFree, dumper(XELDProcessMmapDump),
         {"Dump XELD process mmap event start", head("ProcessMmapEvt"),
          "[ProcessMmapEvt] dump process mmap event subject:", "[ProcessMmapEvt] dump process mmap event object:",
          "[ProcessMmapEvt] dump process mmap event tag:", "Dump XELD process mmap event end"}},
        {"terminate", XELDProcessTerminateAlloc, XELDProcessTerminateFree, dumper(XELDProcessTerminateDump),
         {"Dump XELD process terminate event start", head("ProcessTerminateEvt"),
          "[ProcessTerminateEvt] dump process terminate event subject:",
          "[ProcessTerminateEvt] dump process terminate event object:",
          "[ProcessTerminateEvt] dump process terminate event tag:", "Dump XELD process terminate event end"}},
        {"suspicious", XELDProcessSuspiciousAlloc, XELDProcessSuspiciousFree, dumper(XELDProcessSuspiciousDump),
         {"Dump XELD process suspicious event start",
          head("ProcessSuspiciousEvt") + ", evtType=0, accessType=0, srcType=0, targetType=0",
          "[ProcessSuspiciousEvt] dump process suspicious event owner:",
          "[ProcessSuspiciousEvt] dump process suspicious event sourceObject:",
          "[ProcessSuspiciousEvt] dump process suspicious event targetObject:",
          "[ProcessSuspiciousEvt] dump process suspicious event tag:", "Dump XELD process suspicious event end"}},
        {"network", XELDNetworkEventAlloc, XELDNetworkEventFree, dumper(XELDNetworkEventDump),
         {"Dump XELD network event start", head("NetworkEvt"), "[NetworkEvt] dump network event subject:",
          "[NetworkEvt] dump network event object:", "[NetworkEvt] dump network event tag:",
          "Dump XELD network event end"}},
        {"dns query", XELDDNSQueryEventAlloc, XELDDNSQueryEventFree, dumper(XELDDNSQueryEventDump),
         {"Dump XELD DNS query event start", head("NetworkEvt"), "[NetworkEvt] dump DNS query event subject:",
          "[NetworkEvt] dump DNS query event object:", "[NetworkEvt] dump DNS query event tag:",
          "Dump XELD DNS query event end"}},
        {"file common", XELDFileCommonAlloc, XELDFileCommonFree, dumper(XELDFileCommonDump),
         {"Dump XELD file common event start", head("FileCommonEvt") + ", flags=0x00000000",
          "[FileCommonEvt] dump scan_request: size=0, option=0x00000000, path=(null)",
          "Dump XELD file common event end"}},
    };
    return kinds;
}

TEST(BehaviorEventTest, EmptyPayloadsDumpTheirFrame) {
    for (const DumpedKind &k : dumped_kinds()) {
        void *event = k.alloc();
        ASSERT_NE(nullptr, event) << k.name;
        // The cast relies on the header being the first member of each payload, so a kind that
        // places it elsewhere cannot join the table.
        xeld_object_common *h = static_cast<xeld_object_common *>(event);  // the first member
        EXPECT_EQ(1u, h->version) << k.name;
        // Must come before the dump, since a new event does not yet hold the uuid, opType and
        // opTime that the frame expects.
        fill_header(h);
        EXPECT_EQ(k.frame, dump_lines([&] { k.dump(event); })) << k.name;
        // 0x7f differs from the default 0xff in the bit 0x80 alone, so this shows that the dump
        // lines depend on that bit.
        EXPECT_TRUE(dump_lines([&] { k.dump(event); }, 0x7f).empty()) << k.name;
        // A null event must give no output, and the release below must accept null as well.
        EXPECT_TRUE(dump_lines([&] { k.dump(nullptr); }).empty()) << k.name;
        k.release(event);
        k.release(nullptr);
    }
    // This kind has no dump in the table, so its version, tag and release are checked separately.
    xeld_process_common_t *common = XELDProcessCommonAlloc();
    ASSERT_NE(nullptr, common);
    EXPECT_EQ(1u, common->header.version);
    common->tag = fx::tags(2);
    XELDProcessCommonFree(common);
}

TEST(BehaviorEventTest, AllocationFailures) {
    // Starts with the kind that is missing from the table, then adds the table's allocators, so a
    // new row is covered here without further work.
    std::vector<std::function<void *()>> allocs = {XELDProcessCommonAlloc};
    for (const DumpedKind &k : dumped_kinds())
        allocs.push_back(k.alloc);
    for (const auto &alloc : allocs) {
        // Set again for each allocator, so that the first allocation of each one fails and it has
        // to return null.
        xeld_test_fail_allocation(0);
        EXPECT_EQ(nullptr, alloc());
    }
    // Here the event itself is allocated and the second allocation fails. The caller gets null and
    // so has no pointer to the event, which leaves its release to the allocator.
    xeld_test_fail_allocation(1);  // the file event's scan request
    EXPECT_EQ(nullptr, XELDFileCommonAlloc());
    // Confirms that the requested failure really took place, so the null result is not due to
    // something else.
    EXPECT_TRUE(xeld_test_allocation_failed());
}

// A filled payload embeds its parts' dumps after their label lines.
TEST(BehaviorEventTest, PartsDumpAfterTheirLabels) {
    xeld_process_exec_post_t *e = XELDProcessExecPostAlloc();
    fill_header(&e->header);
    // The two process ids differ so that the checks below can tell subject from object. The
    // subject is built without an image, which makes its dump two lines shorter.
    e->subject = fx::process(7, false);
    e->object = fx::process(8);
    e->targetFile = fx::file("/usr/bin/id");
    e->tag = fx::tags(2);
    Lines lines = dump_lines([&] { XELDProcessExecPostDump(e); });
    Lines labels;
    std::vector<std::string> after;  // the line that follows each label
    // Stops one line early so that lines[i + 1] exists. The start and end lines do not match the
    // search text, because they read "Dump XELD process".
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i].find("dump process post exec event") != std::string::npos) {
            labels.push_back(lines[i]);
            after.push_back(lines[i + 1]);
        }
    }
    ASSERT_EQ(4u, labels.size());
    // A find result of 0 means that the line begins with the text; the rest of the line is left
    // open.
    EXPECT_EQ(0u, after[0].find("[PROCOBJ] version=1, pid=7,"));
    EXPECT_EQ(0u, after[1].find("[PROCOBJ] version=1, pid=8,"));
    EXPECT_EQ(0u, after[2].find("[FILEOBJ] version=1, size=4096"));
    EXPECT_EQ(0u, after[3].find("[TagObject] Dump tag object start"));
    // frame 7 + subject 4 + object 6 (with image) + target file 2 + tag chain 4
    EXPECT_EQ(23u, lines.size());
    EXPECT_EQ("Dump XELD process post exec event end", lines.back());
    XELDProcessExecPostFree(e);
}

// A plain function pointer cannot carry test state, so the count lives in a global.
int data_releases = 0;
// The callback takes over the block and has to free it as well as count it.
void count_data_release(void *data) {
    data_releases++;
    free(data);
}

int plugin_releases = 0;
// Frees the plug-in structure itself, so a second release of the same plug-in would be a double
// free.
void count_plugin_release(SKIOPlugIn *plugin) {
    plugin_releases++;
    free(plugin);
}

// calloc leaves the remaining fields zero. With false the plug-in has no release function, which
// lets a test check that the header copes with a null cf_Release.
SKIOPlugIn *new_plugin(bool with_release) {
    SKIOPlugIn *plugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));
    plugin->cf_Size = sizeof(SKIOPlugIn);
    plugin->cf_Release = with_release ? count_plugin_release : nullptr;
    return plugin;
}

// Goes through the header with and without callbacks. In both rounds the two pointers must end up
// null; the counters reach 1 with callbacks and stay 0 without them.
TEST(BehaviorEventTest, HeaderReleasesItsBlockAndPlugin) {
    for (bool callbacks : {true, false}) {
        // Resets both counters for the round, as the first round leaves them at 1.
        data_releases = plugin_releases = 0;
        xeld_object_common h = {};
        ASSERT_TRUE(XELDObjectCommonInit(&h, 1));
        h.data = malloc(32);
        h.dataRelease = callbacks ? count_data_release : nullptr;
        h.ioplugin = new_plugin(callbacks);
        XELDObjectCommonUninit(&h);
        EXPECT_EQ(nullptr, h.data);
        EXPECT_EQ(nullptr, h.ioplugin);
        EXPECT_EQ(callbacks ? 1 : 0, data_releases);
        EXPECT_EQ(callbacks ? 1 : 0, plugin_releases);
        // The first call cleared the pointers, so a repeated call finds nothing and the count does
        // not rise.
        XELDObjectCommonUninit(&h);  // nothing left to release
        EXPECT_EQ(callbacks ? 1 : 0, data_releases);
    }
}

// Every payload kind with every part filled; AddressSanitizer finds whatever a release misses.
TEST(BehaviorEventTest, ReleaseFreesEveryPart) {
    data_releases = 0;
    // Gives a header its own block and plug-in, so each payload below adds one to data_releases
    // when it is freed.
    auto header = [](xeld_object_common &h) {
        h.data = malloc(8);
        h.dataRelease = count_data_release;
        h.ioplugin = new_plugin(true);
    };
    xeld_process_exec_pre_t *pre = XELDProcessExecPreAlloc();
    header(pre->header);
    pre->subject = fx::process(1);
    pre->object = fx::file("/bin/a");
    pre->targetFile = fx::file("/bin/b");
    pre->tag = fx::tags(3);
    XELDProcessExecPreFree(pre);

    xeld_process_exec_post_t *post = XELDProcessExecPostAlloc();
    header(post->header);
    post->subject = fx::process(1);
    post->object = fx::process(2);
    post->targetFile = fx::file("/bin/b");
    post->tag = fx::tags(1);
    XELDProcessExecPostFree(post);

    xeld_process_clone_t *clone = XELDProcessCloneAlloc();
    header(clone->header);
    clone->subject = fx::process(1);
    clone->object = fx::process(2);
    clone->tag = fx::tags(2);
    XELDProcessCloneFree(clone);

    xeld_process_mmap_t *mmap = XELDProcessMmapAlloc();
    header(mmap->header);
    mmap->subject = fx::process(1);
    mmap->object = fx::file("/lib/x.so");
    mmap->tag = fx::tags(1);
    XELDProcessMmapFree(mmap);

    xeld_process_terminate_t *term = XELDProcessTerminateAlloc();
    header(term->header);
    term->subject = fx::process(1);
    term->object = fx::process(2);
    term->tag = fx::tags(1);
    XELDProcessTerminateFree(term);

    xeld_network_event_t *net = XELDNetworkEventAlloc();
    header(net->header);
    net->subject = fx::process(1);
    net->object = fx::netconn();
    net->tag = fx::tags(1);
    XELDNetworkEventFree(net);

    xeld_dnsquery_event_t *dns = XELDDNSQueryEventAlloc();
    header(dns->header);
    dns->subject = fx::process(1);
    dns->object = fx::dnsquery();
    dns->tag = fx::tags(1);
    XELDDNSQueryEventFree(dns);

    xeld_process_common_t *common = XELDProcessCommonAlloc();
    header(common->header);
    common->tag = fx::tags(1);
    XELDProcessCommonFree(common);
    // Eight payloads were filled and freed above, one data block each. A payload added to this
    // test raises the number.
    EXPECT_EQ(8, data_releases);
}

TEST(BehaviorEventTest, FileEventReleasesItsPluginOnce) {
    plugin_releases = 0;
    xeld_file_common_t *e = XELDFileCommonAlloc();
    ASSERT_NE(nullptr, e);
    ASSERT_NE(nullptr, e->scan_request);
    fill_header(&e->header);
    e->header.flags = 0x42;
    e->header.ioplugin = new_plugin(true);
    // The header and the scan request share one plug-in. Releasing it through both would free it
    // twice, so the count after the release must be 1.
    e->scan_request->ioplugin = e->header.ioplugin;
    e->scan_request->path = strdup("/srv/data/report.pdf");
    e->scan_request->size = 1234567;
    e->scan_request->option = 0x84;
    // The subject is filled but has no line in the expected dump; it is here for the release to
    // deal with.
    e->subject = fx::process(3);
    // flags 0x42 and option 0x84 are expected as eight hex digits, and the size in decimal.
    EXPECT_EQ((Lines{"Dump XELD file common event start", head("FileCommonEvt") + ", flags=0x00000042",
                     "[FileCommonEvt] dump scan_request: size=1234567, option=0x00000084, path=/srv/data/report.pdf",
                     "Dump XELD file common event end"}),
              dump_lines([&] { XELDFileCommonDump(e); }));
    XELDFileCommonFree(e);
    EXPECT_EQ(1, plugin_releases);
}

// Each type code of a suspicious event's objects: dumped by its kind, released by it.
TEST(BehaviorEventTest, SuspiciousObjectsByTypeCode) {
    // Codes 0, 8 and 9 carry plain text and 1 to 7 a structured object. make returns a new object
    // at each call, because source and target are released separately and must not share one.
    const struct {
        int32_t type;
        std::function<void *()> make;
        const char *first_line;
    } cases[] = {
        {0, [] { return static_cast<void *>(strdup("text zero")); }, "text zero"},
        {1, [] { return static_cast<void *>(fx::file("/bin/sh")); }, "[FILEOBJ] version=1"},
        {2, [] { return static_cast<void *>(fx::process(5)); }, "[PROCOBJ] version=1, pid=5"},
        {3, [] { return static_cast<void *>(fx::netconn()); }, "[NetConnObj] version=1"},
        {4, [] { return static_cast<void *>(fx::dnsquery()); }, "[DNSQueryObj] version=1"},
        {5, [] { return static_cast<void *>(fx::memory()); }, "[MemObject] version=1"},
        {6, [] { return static_cast<void *>(fx::apicall()); }, "[APICallObject] version=1"},
        {7, [] { return static_cast<void *>(fx::tags(2)); }, "[TagObject] Dump tag object start"},
        {8, [] { return static_cast<void *>(strdup("text eight")); }, "text eight"},
        {9, [] { return static_cast<void *>(strdup("text nine")); }, "text nine"},
    };
    for (const auto &c : cases) {
        xeld_process_suspicious_t *e = XELDProcessSuspiciousAlloc();
        e->srcType = c.type;
        e->sourceObject = c.make();
        e->targetType = c.type;
        e->targetObject = c.make();
        e->owner = fx::process(9);
        Lines lines = dump_lines([&] { XELDProcessSuspiciousDump(e); });
        // Returns the line that follows a label, or an empty string if the label is absent. The
        // prefix checks below then fail, since no expected text is empty.
        auto after = [&](const std::string &label) {
            for (size_t i = 0; i + 1 < lines.size(); i++)
                if (lines[i] == "[ProcessSuspiciousEvt] dump process suspicious event " + label + ":")
                    return lines[i + 1];
            return std::string();
        };
        EXPECT_EQ(0u, after("sourceObject").find(c.first_line)) << c.type << ": " << after("sourceObject");
        EXPECT_EQ(0u, after("targetObject").find(c.first_line)) << c.type;
        XELDProcessSuspiciousFree(e);  // AddressSanitizer: both objects freed by their kind
    }
}

// An unknown code names itself in a line and leaves its object to the caller.
TEST(BehaviorEventTest, SuspiciousUnknownTypeCode) {
    // The known codes are 0 to 9, so 10 lies just past the end, 12 further out and -1 below the
    // start.
    for (int32_t code : {12, 10, -1}) {
        xeld_process_suspicious_t *e = XELDProcessSuspiciousAlloc();
        // The test keeps its own pointer, because the event does not release an object of unknown
        // type. The target has the known code 8, so it is released with the event and needs no
        // free here.
        char *source = strdup("not released");
        e->srcType = code;
        e->sourceObject = source;
        e->targetType = 8;
        e->targetObject = strdup("a text");
        e->tag = fx::tags(1);
        std::string unknown = "Unknown object type " + std::to_string(code);
        Lines lines = dump_lines([&] { XELDProcessSuspiciousDump(e); });
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), unknown)) << code;
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "a text")) << code;
        lines = dump_lines([&] { XELDProcessSuspiciousFree(e); });
        // The release must log exactly one line, for the source; the dump above also logs its
        // frame and parts, so there the line is searched for.
        EXPECT_EQ(Lines{unknown}, lines);
        // Reads the text after the release to show that the memory was left alone; only then does
        // the test free it.
        EXPECT_STREQ("not released", source);
        free(source);
    }
    // No object: no line, whatever the code.
    xeld_process_suspicious_t *e = XELDProcessSuspiciousAlloc();
    // Both codes are unknown but both objects are null, so the release has nothing to report.
    e->srcType = 12;
    e->targetType = -7;
    EXPECT_TRUE(dump_lines([&] { XELDProcessSuspiciousFree(e); }).empty());
}

}  // namespace
