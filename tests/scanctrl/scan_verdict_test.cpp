// The scan pass on real files and tar archives through the stand-in engine: verdicts, the choice
// among the detection slots and their actions, detection levels, member texts, archive members,
// MIME and extension checks, and the node lists' limits.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>

#include "scan_pass_fixture.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_options.h"
#include "xeld_hex.h"
#include "xeld_log_capture.h"

using scanpass_test::Marker;
using scanpass_test::ScanPassTest;
using xeld_test::EicarText;
using xeld_test::Tar;

namespace {

// A flat copy of one detection node, so that a whole list can be compared as text. The strings are
// owned copies and stay valid after the result is released. A node with no member text and one
// with an empty member text look the same here.
struct Node {
    std::string name;
    uint32_t kind;
    uint32_t major;
    std::string member;  // "" for none
};

// Follows the next pointers from virus_info_head, so the order of the vector is the order in which
// the nodes were appended. A null name_in_archive has to become "" first, because building a
// std::string from a null pointer is undefined.
std::vector<Node> NodesOf(const xeld_scan_result *r) {
    std::vector<Node> nodes;
    for (const xeld_scan_virus_info *v = r->virus_info_head; v; v = v->next)
        nodes.push_back({v->name, v->virus_type, v->major_type, v->name_in_archive ? v->name_in_archive : ""});
    return nodes;
}

// Writes one bracket per node with nothing between them. An empty list gives "", so an expected
// value of "" asserts that no node was added, and a two-node expectation also fixes their order.
std::string Describe(const std::vector<Node> &nodes) {
    std::string text;
    for (const Node &n : nodes)
        text += "[" + n.name + " kind=" + std::to_string(n.kind) + " major=" + std::to_string(n.major) + " member=" +
                n.member + "]";
    return text;
}

// The SHA-1 of bytes as the detection slots write it: 40 upper-case digits.
std::string UpperSha1(const std::string &bytes) {
    // The buffer has the largest size EVP_Digest can write for a digest, though SHA-1 fills just
    // 20 bytes of it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    // 20 digest bytes make 40 hex digits, and the 41st place is for the terminator that the
    // conversion to std::string relies on.
    char hex[41];
    hash_binary_to_string(digest, hex, 20, 0);
    return hex;
}

// Restores a module option a test changes.
struct OptionGuard {
    // The initialisers run before the constructor's body, so saved takes the old value before the
    // new one is stored. The destructor also runs when an ASSERT leaves the test early, which
    // keeps a changed limit or switch from reaching the next test.
    int32_t *option, saved;
    OptionGuard(int32_t *o, int32_t value) : option(o), saved(*o) { *o = value; }
    ~OptionGuard() { *option = saved; }
};

}  // namespace

// Runs one file per row and checks the return code, the status, the error code and the node list
// together. In these rows the return code is 14 exactly where the status is 3 or 8; unscannable
// files (4) and detections (2) return 0.
TEST_F(ScanPassTest, VerdictsFromTheEngineReturnAndTheCounters) {
    struct Case {
        const char *what;
        // A recipe rather than the bytes: the content is built inside the loop when its row is
        // reached.
        std::function<std::string()> content;
        int rc, status, error_code;
        std::string nodes;  // Describe() of the detection list
        int corrupted;
    };
    // Rows to read in pairs. PACP detections alone give status 8 and an empty list, but beside
    // EICAR_TEST the same kind of detection is listed first and the status is 2. Code -66 gives
    // status 4 and a node from the scan callback, yet status 1 and no node from the error
    // callback, with the code kept in both. The corrupt archive is a 2,000-byte member cut at
    // 1,000 bytes: after the 512-byte tar header, 488 bytes of it are left.
    const std::vector<Case> cases = {
        {"clean file", [] { return std::string("nothing to see"); }, 0, 1, 0, "", 0},
        {"detection", [] { return EicarText(); }, 0, 2, 0, "[EICAR_TEST kind=2 major=3 member=]", 0},
        {"only the corrupted-file detection",
         [] { return Tar().Add("a.exe", Marker("PACP_CORRUPTPE.STD")).Bytes(); }, 14, 8, 0, "", 1},
        {"only PACP detections", [] { return Tar().Add("a.exe", Marker("PACP_OTHER")).Add("b", "x").Bytes(); }, 14, 8,
         0, "", 0},
        {"PACP beside a real detection",
         [] { return Tar().Add("a.exe", Marker("PACP_OTHER")).Add("b.com", EicarText()).Bytes(); }, 0, 2, 0,
         "[PACP_OTHER kind=2 major=7 member=(a.exe)][EICAR_TEST kind=2 major=3 member=(b.com)]", 0},
        {"unscannable member", [] { return Tar().Add("ok.txt", "fine").Add("m.bin", Marker("UNREADABLE")).Bytes(); }, 0,
         4, -91, "[ kind=4 major=7 member=]", 0},
        {"-66 from the scan callback is unscannable", [] { return Tar().Add("m.bin", Marker("NEEDSPASSWORD")).Bytes(); },
         0, 4, -66, "[ kind=4 major=7 member=]", 0},
        {"-66 from the error callback is not", [] { return Tar().Add("m.bin", Marker("SCANERROR")).Bytes(); }, 0, 1, -66,
         "", 0},
        {"corrupt archive is unscannable", [] { return Tar().Add("big", std::string(2000, 'x')).Bytes().substr(0, 1000); },
         0, 4, -74, "[ kind=4 major=7 member=]", 0},
        {"engine error keeps the callback's code over the scan's", [] { return Marker("BADREAD"); }, 14, 3, -8,
         "[ kind=3 major=7 member=]", 0},
        {"zip CRC error is taken as clean", [] { return Tar().Add("z.zip", Marker("ZIPCRC")).Bytes(); }, 0, 1, 0, "", 0},
        {"short virus information fills no slot", [] { return Marker("VKFONLY_SHORT"); }, 0, 1, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = MakeFile("f.bin", c.content());
        xeld_scan_result *r = NewResult(path);
        EXPECT_EQ(c.rc, Scan(path, r));
        EXPECT_EQ(c.status, r->status);
        EXPECT_EQ(c.error_code, r->error_code);
        EXPECT_EQ(c.nodes, Describe(NodesOf(r)));
        EXPECT_EQ(c.corrupted, r->corrupted);
        // Holds even for the BADREAD row, which ends in status 3: the engine had started on the
        // file. A resource that fails to open has the same status but leaves this at 0, so the two
        // failures can be told apart by this field.
        EXPECT_EQ(1, r->engine_scanned);
        // Status 8 and status 3 both pass the file, but differ in the second action: none for 8,
        // pass again for 3.
        if (c.status == 8) {
            EXPECT_EQ(XELD_ACTION_PASS, r->action_1st);
            EXPECT_EQ(XELD_ACTION_NONE, r->action_2nd);
        }
        if (c.status == 3) {
            EXPECT_EQ(XELD_ACTION_PASS, r->action_1st);
            EXPECT_EQ(XELD_ACTION_PASS, r->action_2nd);
        }
    }
}

// The content inspection's tables, as the module's init builds them, for one test.
struct ContentTables {
    // Ties the tables to a scope, so that am_engine_sap_fini runs on an early return too. The
    // check is an EXPECT because an ASSERT macro returns from its function, which a constructor
    // does not allow. The object has to be declared before the first scan that inspects content.
    ContentTables() { EXPECT_EQ(0, am_engine_sap_init()); }
    ~ContentTables() { am_engine_sap_fini(); }
};

// A plug-in whose one read that starts at or past kFailAt fails (-5), once: the content
// inspection's read of the file's middle, while the engine's own reads of the file succeed.
struct OneFailedRead {
    // The test's error message names offset 8064: the first read that begins at or after 8000. A
    // read that begins earlier passes through even if it runs beyond this mark.
    static constexpr int64_t kFailAt = 8000;
    // The plug-in's callbacks are plain function pointers with no room for state, so the original
    // callbacks and the position are static. That allows one wrapped plug-in at a time.
    static inline int (*read)(int64_t, void *, int64_t, int32_t *);
    static inline int (*seek)(int64_t, int64_t, int32_t *, int32_t);
    // Read is given no offset, so the file position is followed here: set by a successful seek,
    // moved on by a successful read.
    static inline int64_t position;
    static inline bool failed;
    // Passes the call on and takes the new position from what the real seek reports, which works
    // for any whence. A failed seek leaves the tracked position alone. The at pointer is
    // dereferenced and must not be null.
    static int Seek(int64_t handle, int64_t offset, int32_t *at, int32_t whence) {
        int rc = seek(handle, offset, at, whence);
        if (rc == 0) position = *at;
        return rc;
    }
    static int Read(int64_t handle, void *buffer, int64_t size, int32_t *count) {
        // The flag is set before the error is returned, so a later read from the same place goes
        // through to the file. The position does not move, since no bytes were delivered.
        if (!failed && position >= kFailAt) {
            failed = true;
            *count = 0;
            return -5;
        }
        // Adds the count that was really read, not the size asked for, so short reads at the end
        // of the file keep the position right.
        int rc = read(handle, buffer, size, count);
        if (rc == 0) position += *count;
        return rc;
    }
    // The original callbacks have to be saved before they are replaced, or Read and Seek would
    // call themselves without end. Resetting position and failed gives the next row its own
    // failure. The caller releases the plug-in.
    static SKIOPlugIn *Open(const std::string &path) {
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
        read = plugin->cf_Read;
        seek = plugin->cf_Seek;
        plugin->cf_Read = Read;
        plugin->cf_Seek = Seek;
        position = 0;
        failed = false;
        return plugin;
    }
};

// A read of the content inspection that fails in mid-file makes the object unscannable (status 4)
// after the engine's scan when that finds nothing; a detection of the engine still wins.
TEST_F(ScanPassTest, AFailedReadOfTheContentInspectionIsUnscannable) {
    ContentTables tables;
    // 6 + 13,000 + 25 bytes make 13,031. The script starts at 13,006, past the failing read at
    // 8,064, so the first row is expected to end as unscannable (4) and not as active content
    // (12).
    const std::string page = "<html>" + std::string(13000, 'x') + "<script>alert(1)</script>";
    const struct {
        const char *what;
        std::string content;
        int status;
    } rows[] = {
        {"nothing else found", page, 4},
        {"the engine detects", page + EicarText(), 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = MakeFile("page.html", row.content);
        xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_ACTIVE_CONTENT);
        // The test calls am_engine_scanfile_local itself in order to pass its own plug-in, and
        // sets the type by hand: 28 and 1 are the pair that the page tests below expect for HTML.
        r->true_type = 28;
        r->sub_true_type = 1;
        SKIOPlugIn *plugin = OneFailedRead::Open(path);
        am_engine_scanfile_local(plugin, &engine_, path.c_str(), r);
        xeld_event_free_ioplugin(plugin);
        // Shows that the failure really happened. Without this check the second row could pass on
        // the detection alone, with no read having failed.
        EXPECT_TRUE(OneFailedRead::failed);
        EXPECT_EQ(row.status, r->status);
        // Expected in both rows: the detection decides the status, but the failed read is still
        // counted and still has its error node.
        EXPECT_EQ(1, r->nr_unscannable);
        ASSERT_NE(nullptr, r->error_info_head);
        EXPECT_STREQ("active content: reading failed at offset 8064", r->error_info_head->message);
    }
}

// A page whose readings fill the tree (forks refused) with nothing found was not read whole: it is
// unscannable, not clean, with an error node saying how much went unread, and takes the other
// action. Ordinary pages of many conditional comments, a long value and a data: image refuse no
// fork and stay clean. Each at whole reads and at a few read units.
TEST_F(ScanPassTest, AContentReadingCutShortIsUnscannable) {
    // The tables have to exist for the whole test, since every scan below inspects content.
    ContentTables tables;
    std::string comments;
    for (int i = 0; i < 70; ++i) comments += "<!--[if IE]><link rel=\"stylesheet\" href=\"ie.css\"><![endif]-->\n";
    // Markup soup that forks at every turn (a UTF-7 charset in raw text, conditional comments in
    // ignored blocks): twice over, its readings fill the tree at every read unit.
    const std::string soup = "<!><iframe><meta charset=utf-7></iframe><!--[if--><![if><meta charset=utf-7<![endif]>"
                             "<!--[if><noscript>--><!--[if><![if =\"";
    // 3,000 repeats of 11 characters give a 33,000-character value inside one attribute, a
    // harmless page that still keeps the reading busy at small read units.
    std::string image = "<img src=\"data:image/png;base64,";
    for (int i = 0; i < 3000; ++i) image += "iVBORw0KGgo";
    image += "\">";
    const struct {
        const char *what;
        std::string content;
        int status;
        const char *error;  // in the error node's text; nullptr: none
    } rows[] = {
        {"forks refused", soup + soup, 4, "forked readings not made, "},
        {"many conditional comments", "<html>" + comments + "<p>x</p>", 1, nullptr},
        {"a long value and a data: image",
         "<html><a href=\"/" + std::string(20000, 'v') + "\">x</a>" + image + "<![if !IE]><p>x</p><![endif]>", 1,
         nullptr},
    };
    for (const auto &row : rows)
        for (int32_t unit : {INT32_MAX, 1, 7, 33, 4031}) {
            SCOPED_TRACE(std::string(row.what) + ", read unit " + std::to_string(unit));
            // Written again for every read unit, because the row with refused forks ends in a
            // quarantine of the file.
            const std::string path = MakeFile("page.html", row.content);
            xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_ACTIVE_CONTENT);
            // The action for objects that are unscannable. It is expected back as action_1st in
            // the row with refused forks, while the clean rows must show no quarantine id, which
            // proves that it was not carried out there.
            r->action_other = XELD_ACTION_QUARANTINE;
            // A module global, so it is set just before the scan and put back right after it,
            // ahead of the checks. An ASSERT that leaves the test therefore cannot leave a small
            // read unit behind.
            sctrl_debug_read_unit = unit;
            EXPECT_EQ(0, Scan(path, r));
            sctrl_debug_read_unit = INT32_MAX;
            EXPECT_EQ(28, r->true_type);
            EXPECT_EQ(row.status, r->status);
            EXPECT_EQ(row.error ? 1 : 0, r->nr_unscannable);
            if (row.error) {
                ASSERT_NE(nullptr, r->error_info_head);
                const std::string message = r->error_info_head->message;
                // Searching backwards from position 0 can match at the very start and nowhere
                // else, so this is a test for the prefix.
                EXPECT_EQ(0u, message.rfind("active content: ", 0)) << message;
                EXPECT_NE(std::string::npos, message.find(row.error)) << message;
                EXPECT_EQ(-12, r->error_info_head->error_code);
                EXPECT_EQ(XELD_ACTION_QUARANTINE, r->action_1st);
                EXPECT_EQ(0, r->action_1st_result);
                EXPECT_NE(nullptr, r->quarantine_id);
            } else {
                EXPECT_EQ(nullptr, r->error_info_head);
                EXPECT_EQ(nullptr, r->quarantine_id);
            }
        }
}


// Active content that a page holds after its own text, and a harmless twin of it.
struct ActiveTail {
    const char *what;
    std::string active, harmless;
};
// The twins of the first three rows keep the telling words in places where they do not run:
// alert(1) as bold text, onerror as the value of alt, javascript as part of a path. An inspection
// that searched for the words alone would fail on them.
const ActiveTail kActiveTails[] = {
    {"script", "<script>alert(1)</script>", "<b>alert(1)</b>"},
    {"event handler", "<img src=x onerror=alert(1)>", "<img src=x alt=onerror>"},
    {"javascript: link", "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"/javascript.html\">x</a>"},
    {"data: document", "<iframe src=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"></iframe>",
     "<iframe src=\"data:text/html;base64,PHA+eDwvcD4=\"></iframe>"},
};

// ASCII text in units of that string's type.
template <typename Text>
Text Ascii(const std::string &ascii) {
    // Widens character by character, which is right for ASCII alone: where char is signed, a byte
    // of 0x80 or above would become a wrong UTF-16 unit. Text cannot be deduced from the argument
    // and has to be named by the caller.
    return Text(ascii.begin(), ascii.end());
}

// A page of 2.5 KB of its own lines, then the tail.
template <typename Text>
Text PageOf(const Text &line, const Text &tail) {
    // The size is counted in bytes, so a UTF-16 page is as long as an 8-bit one. The 19-unit Latin
    // line takes 38 bytes, and 66 of them reach 2,508. Whole lines are added, so no multi-byte
    // character is cut; an empty line would make the loop endless.
    Text text;
    while (text.size() * sizeof(typename Text::value_type) < 2500) text += line;
    // The tail comes after the filler and so starts beyond 2,500 bytes, out of reach of a route
    // that inspects the first 1,024 bytes.
    return Ascii<Text>("<html><head><title>t</title></head><body>\n") + text + tail + Ascii<Text>("\n</body></html>\n");
}

// The scan pass with the content inspection's tables, as the module's init builds them.
class ActiveContentPassTest : public ScanPassTest {
protected:
    // Scans path at the default log mask and at 0xff, reading whole buffers and a few read units;
    // each time the engine's type (refined with the option) and the verdict are the same.
    void ExpectAtEveryMaskAndUnit(const std::string &path, uint32_t option, int32_t type, int32_t subtype,
                                  int32_t status) {
        // Two masks by five read units make ten scans per call, each with a new result, so nothing
        // from one scan can colour the next.
        for (int mask : {0x1f, 0xff}) {
            for (int32_t unit : {INT32_MAX, 1, 7, 33, 4031}) {
                SCOPED_TRACE("mask " + std::to_string(mask) + ", read unit " + std::to_string(unit) +
                             (option ? ", refined" : ""));
                LogCapture log(mask);
                // Restored straight after the scan and before the checks, as the unit is shared by
                // the whole module.
                sctrl_debug_read_unit = unit;
                xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_ACTIVE_CONTENT | option);
                Scan(path, r);
                sctrl_debug_read_unit = INT32_MAX;
                EXPECT_EQ(type, r->true_type);
                EXPECT_EQ(subtype, r->sub_true_type);
                EXPECT_EQ(status, r->status);
            }
        }
    }
    // With the refinement and without.
    void ExpectRefinedOrNot(const std::string &path, int32_t type, int32_t subtype, int32_t status) {
        // The same expected type both times: for these files the refinement may confirm the
        // engine's type but must not change it.
        ExpectAtEveryMaskAndUnit(path, 0, type, subtype, status);
        ExpectAtEveryMaskAndUnit(path, XELD_SCAN_OPT_REFINE_DATA_TYPE, type, subtype, status);
    }

    // As a member it is built before SetUp and released after TearDown, so the tables cover the
    // whole life of each test of this class.
    ContentTables tables_;
};

// Pages in the charsets pages are written in, which the engine types as text whatever their bytes
// of 0x80 and above, take the HTML route: what follows 2.5 KB of their own text is found (typed
// binary, they were read as far as the first kilobyte only), their harmless twins are clean, at
// every log mask and read unit, and the refinement keeps them HTML.
TEST_F(ActiveContentPassTest, PagesInEveryCharsetAreInspectedAsHtml) {
    struct Charset {
        std::string what, mark, line;
    };
    std::vector<Charset> charsets;
    for (const auto &c : xeld_test::CharsetLines()) charsets.push_back({c.charset, "", c.line});
    // Reuses the first charset line behind the three-byte UTF-8 mark, so that entry of
    // CharsetLines has to remain the UTF-8 one.
    charsets.push_back({"UTF-8 with a mark", "\xef\xbb\xbf", xeld_test::CharsetLines()[0].line});
    for (const auto &tail : kActiveTails) {
        for (const Charset &c : charsets) {
            for (bool active : {true, false}) {
                SCOPED_TRACE(c.what + ", " + tail.what + (active ? "" : ", harmless"));
                // The mark is put before the finished page, not handed to PageOf, because it has
                // to be the first bytes of the file.
                const std::string page = c.mark + PageOf(c.line, active ? tail.active : tail.harmless);
                // Active and harmless pages are expected to have the same type, 28 and 1, and
                // differ in the verdict: 12 for active content, 1 for clean. Each call stands for
                // 20 scans.
                ExpectRefinedOrNot(MakeFile("page.html", page), 28, 1, active ? 12 : 1);
            }
        }
    }
}

// UTF-16 pages, with a mark or without one, in Latin or CJK text: typed HTML, kept HTML by the
// refinement (the sniffed UTF-16 judges their characters, not their bytes), and inspected as such.
TEST_F(ActiveContentPassTest, Utf16PagesAreInspectedAsHtml) {
    // The rows with an empty mark give nothing but the bytes themselves to recognise UTF-16 and
    // its byte order by. CJK lines matter because, unlike Latin ones, their characters do not have
    // a zero byte in every pair.
    const struct {
        const char *what;
        std::string mark;
        bool little_endian;
        std::u16string line;
    } pages[] = {
        {"LE with a mark, Latin", "\xff\xfe", true, u"<p>hello there</p>\n"},
        {"LE with a mark, CJK", "\xff\xfe", true, xeld_test::CjkLine()},
        {"LE, Latin", "", true, u"<p>hello there</p>\n"},
        {"LE, CJK", "", true, xeld_test::CjkLine()},
        {"BE, CJK", "", false, xeld_test::CjkLine()},
    };
    for (const auto &tail : kActiveTails) {
        for (const auto &p : pages) {
            for (bool active : {true, false}) {
                SCOPED_TRACE(std::string(p.what) + ", " + tail.what + (active ? "" : ", harmless"));
                // The tail is widened first so that the page is put together in UTF-16 units.
                // Utf16 then writes them in the row's byte order, and the mark goes in front as
                // raw bytes.
                const std::u16string page = PageOf(p.line, Ascii<std::u16string>(active ? tail.active : tail.harmless));
                ExpectRefinedOrNot(MakeFile("page.html", p.mark + xeld_test::Utf16(page, p.little_endian)), 28, 1,
                                   active ? 12 : 1);
            }
        }
    }
}

// Text that does not open with a tag is typed 29 in any charset, which takes the default route of
// the first 1,024 bytes and which the refinement leaves alone.
TEST_F(ActiveContentPassTest, TextThatOpensWithoutATagTakesTheDefaultRoute) {
    for (const auto &c : xeld_test::CharsetLines()) {
        SCOPED_TRACE(c.charset);
        const std::string prose = "Words first. " + c.line;
        // The same script gives 12 in the first row and 1 in the third. In the first it follows
        // one short line and lies within the first 1,024 bytes; in the third PageOf puts more than
        // 2,500 bytes before it. The second row shows that the prose itself is not what is
        // detected.
        const struct {
            std::string page;
            int32_t status;
        } rows[] = {
            {prose + "<script>alert(1)</script>", 12},
            {prose + "<b>alert(1)</b>", 1},
            {"Words first.\n" + PageOf(c.line, std::string("<script>alert(1)</script>")), 1},
        };
        for (const auto &row : rows) ExpectRefinedOrNot(MakeFile("page.txt", row.page), 29, 0, row.status);
    }
}

// The file holds a text the engine would detect, so status 3 with a nameless node of kind 3 shows
// that the failed open ended the scan before the content was looked at. The engine's code -8
// becomes the result's error_code.
TEST_F(ScanPassTest, AResourceThatCannotBeOpenedFailsTheScan) {
    setenv("XELD_SK_FAIL", "SKOpenResource=-8", 1);
    std::string path = MakeFile("f.bin", EicarText());
    xeld_scan_result *r = NewResult(path);
    EXPECT_EQ(14, Scan(path, r));
    EXPECT_EQ(3, r->status);
    EXPECT_EQ(-8, r->error_code);
    EXPECT_EQ(0, r->engine_scanned);
    EXPECT_EQ("[ kind=3 major=7 member=]", Describe(NodesOf(r)));
}

// Here the context itself cannot be made ready. The caller gets 14, but the status stays 0 and no
// node is added, unlike a resource that cannot be opened, which is recorded as status 3. Callers
// therefore have to look at the return code as well as the status.
TEST_F(ScanPassTest, EngineContextFailuresEndTheScanWithoutAVerdict) {
    for (const char *fail : {"SKInit=-7", "SKReadVirusPattern=-9"}) {
        SCOPED_TRACE(fail);
        setenv("XELD_SK_FAIL", fail, 1);
        std::string path = MakeFile("f.bin", EicarText());
        xeld_scan_result *r = NewResult(path);
        EXPECT_EQ(14, Scan(path, r));
        EXPECT_EQ(0, r->status);
        EXPECT_EQ(nullptr, r->virus_info_head);
        // Removes the injected failure, so that the call below gets its 14 from the null plug-in
        // and null engine and not from this setting.
        unsetenv("XELD_SK_FAIL");
    }
    xeld_scan_result *r = NewResult("/nowhere");
    EXPECT_EQ(14, am_engine_scanfile_local(nullptr, nullptr, "/nowhere", r));
}

// Three sources can claim one object: the global pattern, the maker's list and the user list. The
// rows show that the user list wins over the global pattern, while the maker's list wins only
// where the global detection's first action would be to pass (25).
TEST_F(ScanPassTest, TheSlotContestPicksTheDetectionAndItsActions) {
    struct Case {
        const char *what;
        const char *marker;
        // global_first is the configured first action for major type 1. The two overwrite values
        // go to orve_actions[8] and [9], where 255 keeps the list's own first action. For the
        // maker's list, 255 gives 4/25 and 0 gives 0/25: the second action is not overwritten.
        uint8_t active, global_first, overwrite_vkf, overwrite_udf;
        std::string name;
        uint32_t major;
        uint8_t action_1st, action_2nd;
        bool sha1;  // the node carries the object's SHA-1
    };
    // The VKFPASS rows turn on who supplies the global action. With active actions on, the
    // pattern's own pass loses although 11 is configured. With them off, the configured 11 wins,
    // and a configured 25 loses again.
    const Case cases[] = {
        {"user list over the global pattern", "UDFHIT", 0, 11, 255, 255, "User.Rule", 13, 2, 25, true},
        {"user list action overwritten", "UDFHIT", 0, 11, 255, 0, "User.Rule", 13, 0, 25, true},
        {"a global pass loses to the maker's list", "VKFPASS", 1, 11, 255, 255, "Maker.Rule", 12, 4, 25, true},
        {"maker's list action overwritten", "VKFPASS", 1, 11, 0, 255, "Maker.Rule", 12, 0, 25, true},
        {"a global action wins over the maker's list", "VKFPASS", 0, 11, 255, 255, "VKFPASS", 1, 11, 255, false},
        {"a global by-type pass loses too", "VKFPASS", 0, 25, 255, 255, "Maker.Rule", 12, 4, 25, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string content = Marker(c.marker);
        std::string path = MakeFile("f.bin", content);
        xeld_scan_result *r = NewResult(path);
        r->active_action_enable = c.active;
        ByType(r, 1, c.global_first, 255);
        r->orve_actions[8] = c.overwrite_vkf;
        r->orve_actions[9] = c.overwrite_udf;
        EXPECT_EQ(0, Scan(path, r));
        EXPECT_EQ(2, r->status);
        ASSERT_EQ(1, r->nr_virus_info);
        EXPECT_EQ(c.name, r->virus_info_head->name);
        EXPECT_EQ(c.major, r->virus_info_head->major_type);
        EXPECT_EQ(c.action_1st, r->action_1st);
        EXPECT_EQ(c.action_2nd, r->action_2nd);
        // The list detections carry the object's SHA-1 in their node and the global one does not,
        // so a missing digest is expected in that row and is no error.
        if (c.sha1) {
            ASSERT_NE(nullptr, r->virus_info_head->detected_sha1);
            EXPECT_EQ(UpperSha1(content), r->virus_info_head->detected_sha1);
        } else {
            EXPECT_EQ(nullptr, r->virus_info_head->detected_sha1);
        }
        // The digest belongs to the object being scanned and must be gone from the result
        // afterwards, or later nodes would take it over.
        EXPECT_EQ(nullptr, r->current_sha1);
    }
}

// Shows where a global detection's pair of actions comes from: the type's row or the pattern at
// level 0, and the level's own slots at levels 1 to 4. Levels outside 0 to 4 fall back to the
// choice made for level 0, with the type Other.
TEST_F(ScanPassTest, GlobalPatternActionsByDetectionLevelAndType) {
    struct Case {
        const char *what;
        const char *marker;
        uint8_t active;
        // 255 means that no action is configured. With active actions on, Generic takes the
        // configured pair when there is one (3 gives 3/66) and otherwise the pattern's 41/42.
        uint8_t generic_first;  // first action by type of "Generic"
        int32_t skarvx;
        uint32_t major;
        int32_t level;
        uint8_t action_1st, action_2nd;
    };
    // By type: Trojan (1) 11/12, Generic (6) generic_first/66, Other (7) 71/72, Predictive (16) 2/162;
    // advanced-threat levels 1 to 4: first 101..104, second 105..108. Patterns give 91/92 and the
    // types' own pairs (Generic 41/42, Mystery 61/62, SKX 81/82).
    const Case cases[] = {
        {"level 0 with the type's row", "CLEANME", 0, 255, 0, 1, 0, 11, 12},
        {"level 0 with active actions takes the pattern's", "CLEANME", 1, 255, 0, 1, 0, 3, 2},
        {"Generic with active actions and a configured action", "GENERIC_ONE", 1, 3, 0, 6, 0, 3, 66},
        {"Generic with active actions and none configured", "GENERIC_ONE", 1, 255, 0, 6, 0, 41, 42},
        {"a major type in no row takes Other's actions", "MYSTERY", 0, 255, 0, 17, 0, 71, 72},
        {"a major type in no row with active actions", "MYSTERY", 1, 255, 0, 17, 0, 61, 62},
        {"level 1 is a CVE exploit", "LEVEL1", 0, 255, 0, 10, 1, 101, 105},
        {"level 3 is a heuristic file", "LEVEL3", 0, 255, 0, 11, 3, 103, 107},
        {"level 3 ignores active actions", "LEVEL3", 1, 255, 0, 11, 3, 103, 107},
        {"level above 4 is Other, as level 0", "LEVEL7", 0, 255, 0, 7, 7, 71, 72},
        {"level below 0 is Other, as level 0", "LEVELNEG", 1, 255, 0, 7, -1, 91, 92},
        {"SKX_ takes the predictive actions", "SKX_FUTURE", 0, 255, 0, 1, 0, 2, 162},
        {"SKX_ in assessment mode passes", "SKX_FUTURE", 0, 255, 3, 1, 0, 25, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A module global that each row sets for itself; it goes back to 0 after the loop because
        // other tests scan with the same variable.
        sctrl_skarvx_scan_config = c.skarvx;
        std::string path = MakeFile("f.bin", Marker(c.marker));
        xeld_scan_result *r = NewResult(path);
        r->active_action_enable = c.active;
        ByType(r, 1, 11, 12);
        ByType(r, 6, c.generic_first, 66);
        ByType(r, 7, 71, 72);
        ByType(r, 16, 2, 162);
        // Slots 0 to 3 hold the first actions of levels 1 to 4, and slots 4 to 7 the second ones.
        // Level 3 thus reads slot 2 and slot 6: 101 + 2 = 103 and 105 + 2 = 107, the pair that the
        // LEVEL3 rows expect.
        for (int level = 0; level < 4; level++) {
            r->orve_actions[level] = (uint8_t)(101 + level);
            r->orve_actions[4 + level] = (uint8_t)(105 + level);
        }
        EXPECT_EQ(0, Scan(path, r));
        ASSERT_EQ(1, r->nr_virus_info);
        EXPECT_EQ(c.major, r->virus_info_head->major_type);
        EXPECT_EQ(c.level, r->detection_level);
        EXPECT_EQ(c.action_1st, r->action_1st);
        EXPECT_EQ(c.action_2nd, r->action_2nd);
    }
    sctrl_skarvx_scan_config = 0;
}

// The actions become pass/pass when the prevention level is below the detection's level: 2 against
// 3 bypasses, 3 against 3 does not. A level 0 detection is measured by the rule level instead, so
// 1 against 2 bypasses and 2 against 2 does not. With -100 as the rule level, prevention 1 does
// not bypass level 3.
TEST_F(ScanPassTest, PreventionLevelBelowTheDetectionLevelBypassesTheActions) {
    struct Case {
        const char *marker;
        int32_t prevention, aggressiveness;
        bool bypassed;
    };
    const Case cases[] = {
        {"LEVEL3", 1, -100, false},  // the request's starting values
        {"LEVEL3", 0, 0, true},      // a zeroed result
        {"LEVEL3", 2, 0, true},
        {"LEVEL3", 3, 0, false},
        {"CLEANME", 1, 2, true},  // level 0 against the rule level
        {"CLEANME", 2, 2, false},
        {"UDFHIT", 0, 0, false},  // list detections have level -1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " " + std::to_string(c.prevention) + " " + std::to_string(c.aggressiveness));
        std::string path = MakeFile("f.bin", Marker(c.marker));
        xeld_scan_result *r = NewResult(path);
        // The configured first actions all differ from 25, so a pair of 25s can come from the
        // bypass alone. For the user list this matters most: its second action is 25 anyway, and
        // slot 9 makes its first action 0.
        ByType(r, 1, 11, 12);
        r->orve_actions[2] = 103;
        r->orve_actions[6] = 107;
        r->orve_actions[9] = 0;
        r->prevention_level = c.prevention;
        r->detection_aggressiveness = c.aggressiveness;
        EXPECT_EQ(0, Scan(path, r));
        // Both actions have to be pass for a bypass. The cast makes a failure print the action as
        // a number, as a uint8_t would be printed as a character.
        EXPECT_EQ(c.bypassed, r->action_1st == 25 && r->action_2nd == 25) << (int)r->action_1st;
    }
}

TEST_F(ScanPassTest, OfficeMacrosAreActiveContentWithTheirOption) {
    // The two markers write the prefix in different case, and both have to be taken as macros.
    for (const char *marker : {"GenericMac_XM", "GENERICMAC_W97M"}) {
        SCOPED_TRACE(marker);
        std::string content = "before " + Marker(marker);
        std::string path = MakeFile("doc.bin", content);
        xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_ACTIVE_CONTENT);
        // A delete action is configured for the Generic type on purpose: the file must still have
        // its full content afterwards, which shows that active content does not run the configured
        // actions. It is not counted in nr_virus either.
        ByType(r, 6, XELD_ACTION_DELETE, 255);
        EXPECT_EQ(14, Scan(path, r));
        EXPECT_EQ(12, r->status);
        EXPECT_EQ("[" + std::string(marker) + " kind=12 major=8 member=]", Describe(NodesOf(r)));
        EXPECT_EQ(0, r->nr_virus);
        EXPECT_EQ(content, xeld_test::ReadFile(path));  // no action
    }
    // Without the option the same macro is an ordinary detection, with status 2 and return code 0.
    std::string path = MakeFile("doc.bin", Marker("GenericMac_XM"));
    xeld_scan_result *r = NewResult(path);
    EXPECT_EQ(0, Scan(path, r));
    EXPECT_EQ(2, r->status);
}

// The text nests one pair of brackets per archive layer, outermost archive first. With the
// own-name option the chain is dropped from the text, but max_layer still reports 3 for the
// deepest case.
TEST_F(ScanPassTest, MemberTextsNameTheChainOrTheMemberAlone) {
    std::string inner = Tar().Add("x.exe", EicarText()).Bytes();
    std::string deep = Tar().Add("b.tar", Tar().Add("c.tar", inner).Bytes()).Bytes();
    struct Case {
        std::string content;
        uint32_t option;
        std::string member;
        uint32_t max_layer;
    };
    const Case cases[] = {
        {Tar().Add("x.exe", EicarText()).Bytes(), 0, "(x.exe)", 1},
        {Tar().Add("b.tar", inner).Bytes(), 0, "(b.tar(x.exe))", 2},
        {deep, 0, "(b.tar(c.tar(x.exe)))", 3},
        {deep, XELD_SCAN_OPT_MEMBER_OWN_NAME, "(x.exe)", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        std::string path = MakeFile("a.tar", c.content);
        xeld_scan_result *r = NewResult(path, c.option);
        EXPECT_EQ(0, Scan(path, r));
        ASSERT_EQ(1, r->nr_virus_info);
        EXPECT_STREQ(c.member.c_str(), r->virus_info_head->name_in_archive);
        EXPECT_EQ(c.max_layer, r->max_layer);
    }
}

TEST(MemberText, IsCutAtItsRoom) {
    std::string long_name(3000, 'n');
    SKPFCB pfcb = {};
    // With layer 3 the text is made of chain names 1 and 2 followed by the file name; chain name 0
    // is not part of it.
    pfcb.pf_Layer = 3;
    pfcb.pf_ChainName[1] = long_name.c_str();
    pfcb.pf_ChainName[2] = long_name.c_str();
    pfcb.pf_FileName = "x";
    char buffer[SCTRL_MEMBER_TEXT_SIZE];
    ASSERT_NE(nullptr, sctrl_format_member_path(&pfcb, buffer, 0));
    EXPECT_EQ((size_t)SCTRL_MEMBER_TEXT_SIZE - 1, strlen(buffer));
    // Two brackets and the 3,000 characters of the first name take 3,002 places, and the second
    // name gets SCTRL_MEMBER_TEXT_SIZE - 3 - 3,000 of its characters. The sum is the size less 1,
    // which leaves room for the terminator. The file name and the closing brackets no longer fit.
    EXPECT_EQ("(" + long_name + "(" + long_name.substr(0, SCTRL_MEMBER_TEXT_SIZE - 3 - long_name.size()),
              std::string(buffer));
    // Layer 0 is the file itself and not a member, so there is no text and the function returns
    // null.
    pfcb.pf_Layer = 0;
    EXPECT_EQ(nullptr, sctrl_format_member_path(&pfcb, buffer, 0));
}

TEST_F(ScanPassTest, ADetectionDoesNotCarryOverToTheNextMember) {
    // The user-list slot of the first member must not make the clean second member a detection.
    std::string path = MakeFile("a.tar", Tar().Add("one.bin", Marker("UDFHIT")).Add("two.txt", "clean").Bytes());
    xeld_scan_result *r = NewResult(path);
    // Overwrites the user list's first action, which is 2 by default, with 0.
    r->orve_actions[9] = 0;
    EXPECT_EQ(0, Scan(path, r));
    EXPECT_EQ("[User.Rule kind=2 major=13 member=(one.bin)]", Describe(NodesOf(r)));
    EXPECT_EQ(1, r->nr_virus);
}

class ArchiveMemberTest : public ScanPassTest {
protected:
    // Has the engine report type 5,0 for three members with the same bytes, so that the test can
    // show what their names make of that type.
    std::string ExtraPatterns() override { return "type x.exe 5 0\ntype y.com 5 0\ntype odd 5 0\n"; }
};

TEST_F(ArchiveMemberTest, MembersAreRecordedWithTypeAndExtension) {
    std::string path = MakeFile("a.tar", Tar()
                                             .Add("x.exe", "binary\x01")
                                             .Add("y.com", "binary\x01")
                                             .Add("odd", "binary\x01")
                                             .Add("dir.d/readme", "text")
                                             .Add("b.tar", Tar().Add("in.TXT", "text").Bytes())
                                             .Bytes());
    xeld_scan_result *r = NewResult(path);
    EXPECT_EQ(0, Scan(path, r));
    // A null text is written as "-" and an empty one as nothing, since the two differ: the file
    // itself has no extension recorded, while the member "odd" has an empty one.
    std::vector<std::string> seen;
    for (const xeld_scan_object_info *o : Objects(r))
        seen.push_back(std::string(o->name ? o->name : "-") + " " + std::to_string(o->data_type) + "," +
                       std::to_string(o->data_subtype) + " ext=" + (o->extension ? o->extension : "-") + " " +
                       (o->mime_type ? o->mime_type : "-"));
    // The engine's type 5,0 survives for y.com alone; x.exe and odd are recorded as -1,11. The dot
    // in "dir.d/readme" belongs to the directory and yields no extension. "in.TXT" keeps its case,
    // and a nested member is named without its chain even though the own-name option is not set.
    const std::vector<std::string> expected = {
        "- 20,0 ext=- application/x-tar",  // the file itself, for its MIME text
        "(x.exe) -1,11 ext=exe application/octet-stream",
        "(y.com) 5,0 ext=com application/com",
        "(odd) -1,11 ext= application/octet-stream",
        "(dir.d/readme) 29,0 ext= text/plain",
        "(b.tar) 20,0 ext=tar application/x-tar",
        "(in.TXT) 29,0 ext=TXT text/plain",
    };
    EXPECT_EQ(expected, seen);
}

TEST_F(ScanPassTest, ArchiveCallbackTypesAMemberTheEngineLeftUntyped) {
    std::string path = MakeFile("m.txt", "plain text");
    xeld_scan_result *r = NewResult(path);
    // The callback is called directly, outside a scan, so the test supplies the user data that a
    // scan would pass along.
    sctrl_scan_user_data user = {r, nullptr};
    SKResourceHandle *handle = nullptr;
    ASSERT_EQ(0, SKOpenResource((void *)path.c_str(), SK_RESOURCE_PATH, 0, 0, 0, &handle));
    ASSERT_EQ(-1, handle->rh_DataType);
    SKResource resource = {path.c_str(), "m.txt", handle, SK_RESOURCE_PLUGIN};
    EXPECT_EQ(0, sctrl_post_exact_arch(engine_.context, &resource, &user));
    {
        OptionGuard cache(&sctrl_filetype_cache_enable, 1);
        // Set back to untyped so that the callback has to find the type again, this time with the
        // cache switched on. It must reach the same 29,0.
        handle->rh_DataType = -1;
        EXPECT_EQ(0, sctrl_post_exact_arch(engine_.context, &resource, &user));
    }
    // Without a handle the member cannot be typed, yet it is still recorded, as -1,-1. A null
    // resource or null user data is logged and records nothing, so the five calls leave three
    // objects. All of them return 0.
    resource.r_Handle = nullptr;
    LogCapture log;
    EXPECT_EQ(0, sctrl_post_exact_arch(engine_.context, &resource, &user));
    EXPECT_EQ(0, sctrl_post_exact_arch(engine_.context, nullptr, &user));
    EXPECT_EQ(0, sctrl_post_exact_arch(engine_.context, &resource, nullptr));
    // The local pointer still holds the handle that was taken out of the resource above, and it
    // has to be closed here.
    EXPECT_EQ(0, SKCloseResource(handle));
    std::vector<std::string> seen;
    for (const xeld_scan_object_info *o : Objects(r))
        seen.push_back(std::to_string(o->data_type) + "," + std::to_string(o->data_subtype));
    EXPECT_EQ((std::vector<std::string>{"29,0", "29,0", "-1,-1"}), seen);
    EXPECT_TRUE(log.Contains("RESOURCE[m.txt(144)]: no r_Handle"));
    EXPECT_TRUE(log.Contains("sctrl_post_exact_arch: NULL Res"));
    EXPECT_TRUE(log.Contains("sctrl_post_exact_arch: NULL sresult"));
}

TEST_F(ScanPassTest, ExtensionsThatDoNotSuitTheDataTypeAreBlocked) {
    struct Case {
        const char *name;
        std::string content;
        uint32_t option;
        int rc, status;
        int32_t mismatch;
    };
    const uint32_t block = XELD_SCAN_OPT_MIME_CHECK | XELD_SCAN_OPT_BLOCK_UNSUITABLE;
    // The archive holds a detectable member, as does the text of the other rows. A file that is
    // not blocked therefore ends as a detection (2), clearly apart from a blocked one (13).
    const std::string tar = Tar().Add("x", EicarText()).Bytes();
    // A name is blocked when its extension belongs to other data types than the one found: "zip"
    // on tar data gives 13. An extension that no row claims, such as "xyz", is let through, and
    // "TAR" matches in any case. Without the block option the same a.txt is scanned as usual.
    const Case cases[] = {
        {"a.txt", EicarText(), block, 14, 13, 1},  // text rows take any name, but "txt" is claimed by others
        {"a.txt", EicarText(), XELD_SCAN_OPT_MIME_CHECK, 0, 2, 1},
        {"a.doc", EicarText(), block, 14, 13, 1},
        {"a.xyz", EicarText(), block, 0, 2, 0},  // claimed by no row
        {"a.tar", tar, block, 0, 2, 0},          // the tar row lists "tar"
        {"a.TAR", tar, block, 0, 2, 0},
        {"a.zip", tar, block, 14, 13, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::string(" option ") + std::to_string(c.option));
        std::string path = MakeFile(c.name, c.content);
        xeld_scan_result *r = NewResult(path, c.option);
        // The extension is the part after the last dot, so the name in each row has to contain
        // one.
        const char *dot = strrchr(c.name, '.');
        r->extension = strdup(dot + 1);  // as the exclusion check leaves it
        EXPECT_EQ(c.rc, Scan(path, r));
        EXPECT_EQ(c.status, r->status);
        // The first object is the file itself, recognised by its null name, and its MIME type is
        // also the result's text.
        ASSERT_NE(nullptr, r->object_info_head);
        EXPECT_EQ(nullptr, r->object_info_head->name);  // the file itself
        ASSERT_NE(nullptr, r->result_text_a);
        EXPECT_STREQ(r->object_info_head->mime_type, r->result_text_a);
        if (c.status == 13) {
            EXPECT_EQ("[ZR_BLOCK_UNSUITABLE_EXTENSION kind=13 major=9 member=]", Describe(NodesOf(r)));
        }
    }
}

TEST_F(ScanPassTest, MimeListsOfTheRequestsOwnConfigurationApplyInOrder) {
    // The lists are arrays of writable strings that end with a null pointer, hence char arrays
    // here and not literals.
    char text_any[] = "text/*", text_plain[] = "text/plain", image[] = "image/*";
    char *process_image[] = {image, nullptr};
    char *process_text[] = {text_any, nullptr};
    char *plain[] = {text_plain, nullptr};
    struct Case {
        const char *what;
        char **process, **exclude, **block;
        int rc, status;
    };
    // The block list has the last word: a type that the process or exclude list would give status
    // 10 becomes 11 when it is blocked as well. A null process list restricts nothing, whereas one
    // that lacks the type skips the file.
    const Case cases[] = {
        {"no list matches", nullptr, process_image, process_image, 0, 2},
        {"missing from the process list", process_image, nullptr, nullptr, 14, 10},
        {"in the process list", process_text, nullptr, nullptr, 0, 2},
        {"excluded", nullptr, process_text, nullptr, 14, 10},
        {"blocked", nullptr, nullptr, plain, 14, 11},
        {"blocked after excluded", nullptr, process_text, plain, 14, 11},
        {"blocked after missing from the process list", process_image, nullptr, plain, 14, 11},
    };
    std::string path = MakeFile("a.txt", EicarText());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scanctrl_am_config_info info = {};
        info.tag = SCANCTRL_AM_CONFIG_INFO_TYPE;
        info.mime_typelist_Process_array = c.process;
        info.mime_typelist_ProcessExclude_array = c.exclude;
        info.mime_typelist_ProcessBlock_array = c.block;
        // The second pass takes the configuration away from the result. The lists then have no
        // effect and each row ends as a plain detection, although the MIME type is still worked
        // out.
        for (bool own : {true, false}) {
            xeld_scan_result *r = NewResult(path, XELD_SCAN_OPT_MIME_CHECK);
            r->config_ref = own ? &info : nullptr;
            EXPECT_EQ(own ? c.rc : 0, Scan(path, r));
            EXPECT_EQ(own ? c.status : 2, r->status);
            EXPECT_STREQ("text/plain", r->result_text_a);
            // The configuration is a local of this loop and the result outlives it, so the
            // reference is removed before it would point at a dead object.
            r->config_ref = nullptr;
        }
    }
}

// The member's content is harmless, so status 12 can come from its name alone: it has to lie in an
// "ole" directory, at any depth, and its extension has to be exactly "js" in any case. The node
// names no member although the script is in an archive.
TEST_F(ScanPassTest, ScriptsInEmbeddedOleObjectsAreActiveContent) {
    struct Case {
        const char *member;
        uint32_t option;
        int status;
    };
    const Case cases[] = {
        {"ole/x.js", XELD_SCAN_OPT_OLE_SCRIPT, 12},
        {"doc/ole/X.JS", XELD_SCAN_OPT_OLE_SCRIPT, 12},
        {"ole/x.jsx", XELD_SCAN_OPT_OLE_SCRIPT, 1},
        {"ole/x.js", 0, 1},
        {"x.js", XELD_SCAN_OPT_OLE_SCRIPT, 1},  // not an embedded object
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        std::string path = MakeFile("d.tar", Tar().Add(c.member, "var a = 1;").Bytes());
        xeld_scan_result *r = NewResult(path, c.option);
        EXPECT_EQ(c.status == 12 ? 14 : 0, Scan(path, r));
        EXPECT_EQ(c.status, r->status);
        EXPECT_EQ(c.status == 12 ? "[ZR_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED kind=12 major=8 member=]" : "",
                  Describe(NodesOf(r)));
    }
}

// The option governs the list and not the counters: both passes count one unscannable member and
// one scan error, but the member texts and codes are listed only with the option, in archive
// order.
TEST_F(ScanPassTest, MemberScanErrorsAreListedWithTheirOption) {
    std::string path =
        MakeFile("a.tar", Tar().Add("m.bin", Marker("UNREADABLE")).Add("n.bin", Marker("SCANERROR")).Bytes());
    for (uint32_t option : {0u, (uint32_t)XELD_SCAN_OPT_RECORD_ERRORS}) {
        xeld_scan_result *r = NewResult(path, option);
        EXPECT_EQ(0, Scan(path, r));
        EXPECT_EQ(1, r->nr_unscannable);
        EXPECT_EQ(1, r->nr_scan_error);
        std::vector<std::string> errors;
        for (const xeld_scan_error_info *e = r->error_info_head; e; e = e->next)
            errors.push_back(std::string(e->message ? e->message : "-") + " " + std::to_string(e->error_code));
        const std::vector<std::string> listed = {"(m.bin) -91", "(n.bin) -66"};
        EXPECT_EQ(option ? listed : std::vector<std::string>(), errors);
    }
}

// With each limit at 1 the first node is accepted and the second refused. The functions report
// that differently: the virus list returns -1, the error and object lists return null. The counts
// stay at 1.
TEST(ScanNodes, ListsStopAtTheirCountOptions) {
    OptionGuard virus(&sctrl_virus_info_count, 1), error(&sctrl_error_info_count, 1), object(&sctrl_object_info_count, 1);
    xeld_scan_result *r = xeld_event_new_scan_result();
    r->creation_time_ns = 11;
    r->modification_time_ns = 22;
    char sha1[] = "0123456789ABCDEF0123456789ABCDEF01234567";
    // A local array stands in the result as the current digest, so the node has to make its own
    // copy: same text, different address. The pointer is cleared again below before the result is
    // freed, as it is not heap memory.
    r->current_sha1 = sha1;
    std::string long_name(80, 'v');
    EXPECT_EQ(0, sctrl_scan_add_virus_info(r, "(m)", long_name.c_str(), 2, 3));
    EXPECT_EQ(-1, sctrl_scan_add_virus_info(r, nullptr, "second", 2, 3));
    ASSERT_EQ(1, r->nr_virus_info);
    const xeld_scan_virus_info *v = r->virus_info_head;
    EXPECT_EQ(v, r->virus_info_tail);
    // The 80-character name is cut to 63 characters.
    EXPECT_EQ(long_name.substr(0, 63), v->name);
    EXPECT_STREQ("(m)", v->name_in_archive);
    EXPECT_STREQ(sha1, v->detected_sha1);
    EXPECT_NE(sha1, v->detected_sha1);
    EXPECT_EQ(11, v->creation_time_ns);
    EXPECT_EQ(22, v->modification_time_ns);
    r->current_sha1 = nullptr;

    EXPECT_NE(nullptr, sctrl_scan_add_error_info(r, nullptr, -89));
    EXPECT_EQ(nullptr, sctrl_scan_add_error_info(r, "more", -1));
    EXPECT_EQ(1, r->nr_error_info);
    int32_t mismatch = 7;
    EXPECT_NE(nullptr, sctrl_scan_add_object_info(r, "a", "txt", 29, 0, &mismatch));
    EXPECT_EQ(nullptr, sctrl_scan_add_object_info(r, "b", "txt", 29, 0, &mismatch));
    EXPECT_EQ(1, r->nr_object_info);
    xeld_event_free_scan_result(r);
}

// Two infected members with room for one node: nr_virus says 2 and nr_virus_info says 1. Code that
// needs the number of detections must use the counter and not the length of the list.
TEST_F(ScanPassTest, ADetectionListAtItsLimitStillCountsEveryDetection) {
    OptionGuard virus(&sctrl_virus_info_count, 1);
    std::string path = MakeFile("a.tar", Tar().Add("a", EicarText()).Add("b", EicarText()).Bytes());
    xeld_scan_result *r = NewResult(path);
    EXPECT_EQ(0, Scan(path, r));
    EXPECT_EQ(2, r->status);
    EXPECT_EQ(2, r->nr_virus);
    EXPECT_EQ(1, r->nr_virus_info);
}

TEST_F(ScanPassTest, TimingRecordsTheEnginePhase) {
    std::string path = MakeFile("slow.bin", Marker("SLOW"));
    xeld_scan_result *r = NewResult(path);
    // The scan fills in timings because the result has a time record. The test made the record, so
    // it also deletes it and clears the pointer at the end, before the result is released.
    r->time_info = am_time_info_new();
    ASSERT_NE(nullptr, r->time_info);
    EXPECT_EQ(0, Scan(path, r));
    // Seconds, as GLib's timer counts them: the SLOW file has to keep the engine phase at 60 ms or
    // more.
    EXPECT_GE(r->time_info->engine_phase, 0.06);
    EXPECT_GE(r->time_info->action_phase, 0.0);
    // The total is not taken by the scan here; it has to be set before the record is shown.
    r->time_info->total = g_timer_elapsed(r->time_info->timer, nullptr);
    LogCapture log;
    am_time_info_show(7, r->time_info, path.c_str());
    // A null record is not a crash but one error line that names the path, next to the single
    // notice line of the call before.
    am_time_info_show(7, nullptr, path.c_str());
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[SCAN] (7) time:("));
    EXPECT_EQ(1u, log.Count(LOG_ERR, path));
    am_time_info_delete(r->time_info);
    r->time_info = nullptr;
}

// The fields are filled in step by step, so each call fails on one thing: no pfcb, then no user
// data, then a scan time of 9 that the function does not handle. Each refusal returns 0 with a log
// line, and the last leaves the result's clean count at 0.
TEST_F(ScanPassTest, TheDispatcherRefusesWhatItCannotRead) {
    LogCapture log;
    int32_t action = SK_ACTION_NONE;
    EXPECT_EQ(0, sctrl_process_file(engine_.context, nullptr, SK_TIME_SCAN, &action));
    SKPFCB pfcb = {};
    EXPECT_EQ(0, sctrl_process_file(engine_.context, &pfcb, SK_TIME_SCAN, &action));
    xeld_scan_result *r = NewResult("/x");
    sctrl_scan_user_data user = {r, nullptr};
    pfcb.pf_UserData = &user;
    pfcb.pf_FileName = "/x";
    EXPECT_EQ(0, sctrl_process_file(engine_.context, &pfcb, 9, &action));
    EXPECT_TRUE(log.Contains("sctrl_process_file: pfcb NULL"));
    EXPECT_TRUE(log.Contains("sctrl_process_file: sresult NULL"));
    EXPECT_TRUE(log.Contains("sctrl_process_file time:9"));
    EXPECT_EQ(0, r->nr_clean);
}

TEST_F(ScanPassTest, CallbackRegistrationReportsTheFailingSetter) {
    // Uses a context of its own, so that the failed registration does not touch the fixture's
    // engine.
    SKHandle context = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &context));
    setenv("XELD_SK_FAIL", "SKSetPostExtractArchFunc=-6", 1);
    LogCapture log;
    EXPECT_EQ(-6, sctrl_register_scan_callbacks(context));
    EXPECT_TRUE(log.Contains("sctrl_engine_scanfile_local(): SKSetPostExtractArchFunc() failed. error code: -6"));
    SKQuit(context);
}

TEST(AdvancedFileInfo, EachItemIsLoggedAndAnUnknownOneNamed) {
    LogCapture log;
    // The 18 bytes not given are zero, so the digest prints as ABCD followed by zeros.
    const uint8_t sha1[20] = {0xab, 0xcd};
    const int32_t protected_flag = 1;
    const SKAdvFileInfo items[] = {
        {SK_AFI_LAYER_BEGIN, 1, 0, nullptr},        {SK_AFI_BASIC_ID, 1, 5, "x.exe"},
        {SK_AFI_SHA1_ID, 1, 20, sha1},              {SK_AFI_PW_PROTECT_ID, 1, 4, &protected_flag},
        {SK_AFI_RULEMATCHED_ID, 1, 6, "rule.7"},    {SK_AFI_LAYER_END, 1, 0, nullptr},
        {99, 0, 0, nullptr},
    };
    // The callback returns 0 for each of the items, including the layer marks without data and the
    // unknown id 99, which is merely named in the log.
    for (const SKAdvFileInfo &item : items) EXPECT_EQ(0, sctrl_adv_file_info_callback(0, &item, nullptr));
    EXPECT_TRUE(log.Contains("[AFI] AFI_BASIC_ID layer=1 x.exe"));
    EXPECT_TRUE(log.Contains("[AFI] AFI_SHA1_ID layer=1 ABCD000000"));
    EXPECT_TRUE(log.Contains("[AFI] AFI_PW_PROTECT_ID layer=1 1"));
    EXPECT_TRUE(log.Contains("[AFI] AFI_RULEMATCHED_ID layer=1 rule.7"));
    EXPECT_TRUE(log.Contains("[AFI] layer 1 end"));
    EXPECT_TRUE(log.Contains("Unexpected AFI ID=99"));
}

TEST(ScanMatchers, MimeTypesAndNameOffsets) {
    char plain[] = "text/plain", any[] = "image/*";
    char *patterns[] = {any, plain, nullptr};
    EXPECT_EQ(1, scanctrl_mime_type_matching("image/png", patterns));
    EXPECT_EQ(1, scanctrl_mime_type_matching("text/plain", patterns));
    EXPECT_EQ(0, scanctrl_mime_type_matching("text/html", patterns));
    EXPECT_EQ(0, scanctrl_mime_type_matching("text/plain", nullptr));

    struct Case {
        const char *path;
        int32_t sep, dot, colon;
    };
    // In the drive path the last backslash is at index 6, the dot at 8 and the second colon at 12,
    // giving 7, 9 and 13; the drive's own colon is passed over. In "a/b.c/d" the dot offset 4 lies
    // before the name's start at 6, so a caller that wants an extension has to compare the two.
    const Case cases[] = {
        {"a/b.c/d", 6, 4, -1}, {"C:\\dir\\f.txt:s", 7, 9, 13}, {"plain", -1, -1, -1}, {"x.tar.gz", -1, 6, -1},
    };
    for (const Case &c : cases) {
        int32_t sep = -1, dot = -1, colon = -1;
        // Both sides are char pointers, so this compares addresses: the function hands back the
        // path it was given.
        EXPECT_EQ(c.path, scanctrl_get_fname_offset(c.path, &sep, &dot, &colon));
        EXPECT_EQ(c.sep, sep) << c.path;
        EXPECT_EQ(c.dot, dot) << c.path;
        EXPECT_EQ(c.colon, colon) << c.path;
    }
    int32_t dot = 0;
    // Offsets that the caller does not want may be passed as null.
    scanctrl_get_fname_offset("a.b", nullptr, &dot, nullptr);
    EXPECT_EQ(2, dot);
}
