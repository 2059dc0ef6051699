// Scans of the stand-in engine over real files: callbacks and their order through nested tars,
// detection sources, the action protocol with containers rewritten through the plug-in, the
// settings that act on a scan, data types, and clean.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using xeld_test::EicarText;
using xeld_test::ReadFile;
using xeld_test::Tar;
using xeld_test::WriteFile;

// Six bytes: 0x7f, the letters ELF, 2 and 1. The literal is split after \x7f because E is a hex
// digit and would otherwise be read as part of the escape. Members that start with these bytes are
// reported as data type 3, not as text.
const std::string kBinary = std::string("\x7f" "ELF\x02\x01", 6);

// Walks a tar block by block and returns one "name=content" string for each member, in archive
// order. A member that is itself a tar comes back with its raw bytes after the "=", so the result
// can be cut and passed in again, as the clean test does.
std::vector<std::string> members_of(const std::string &tar_bytes) {
    std::vector<std::string> names;
    // A zero first name byte marks the end blocks and stops the walk. The bound guarantees a full
    // header, so the reads at offsets 0 and 124 stay inside the string.
    for (size_t at = 0; at + 512 <= tar_bytes.size() && tar_bytes[at] != '\0';) {
        // The name field is 100 bytes and has no terminator when it is full, hence strnlen.
        names.push_back(tar_bytes.substr(at, strnlen(tar_bytes.data() + at, 100)));
        // The size is stored as octal text in the 12 bytes at offset 124.
        size_t size = strtoul(tar_bytes.substr(at + 124, 12).c_str(), NULL, 8);
        names.back() += "=" + tar_bytes.substr(at + 512, size);
        // Content is padded to whole 512-byte blocks: 9 bytes give (9+511)/512 = 1 block, so the
        // next header is 1024 bytes on. An empty member advances by its header alone.
        at += 512 + (size + 511) / 512 * 512;
    }
    return names;
}

using ScanTest = EngineTest;

// A container's own result is told only after those of its members, so the inner tar's t1 line
// follows x.exe and y.txt, and the file's line comes last. The detection in x.exe leaves both
// enclosing tars at status 0.
TEST_F(ScanTest, NestedTarReportsEachObjectInOrderWithLayersAndChains) {
    std::string inner = Tar().Add("x.exe", kBinary + EicarText()).Add("y.txt", "plain words").Bytes();
    std::string path = dir / "outer.tar";
    WriteFile(path, Tar().Add("readme.txt", "hello").Add("inner.tar", inner).Bytes());
    Script s;
    EXPECT_EQ(0, Scan(path, s));
    // A chain is a list of name:type links joined by "|", from the file down to the object. Type
    // 20 is what the engine reports for a tar.
    std::string p = path + ":20";
    std::vector<std::string> expected = {
        "pre " + path,
        "post readme.txt dt=29,0",
        "t1 L1 " + p + "|readme.txt:29 status=0 action=-1",
        "post inner.tar dt=20,0",
        "pre inner.tar",
        "post x.exe dt=3,0",
        "t1 L2 " + p + "|inner.tar:20|x.exe:3 status=1 action=-1 virus=EICAR_TEST",
        "post y.txt dt=29,0",
        "t1 L2 " + p + "|inner.tar:20|y.txt:29 status=0 action=-1",
        "t1 L1 " + p + "|inner.tar:20 status=0 action=-1",
        "t1 L0 " + p + " status=0 action=-1",
    };
    EXPECT_EQ(expected, s.events);
}

// A scan context made from an instance fires the instance's callbacks and keeps the shared
// patterns after the instance and the root are gone.
TEST_F(ScanTest, ChildUsesItsInstancesCallbacksAndOutlivesItsSource) {
    std::string path = dir / "e.com";
    WriteFile(path, EicarText());
    SKHandle child = 0, silent = 0;
    // Only this context is made from the instance, so it alone is expected to report to the
    // script. The other one is made from the root and has to scan without telling anyone.
    ASSERT_EQ(0, SKInit(0, "XEL", instance, &child));
    ASSERT_EQ(0, SKReadVirusPattern(child, instance, NULL, NULL));
    ASSERT_EQ(0, SKInit(0, "XEL", root, &silent));  // the root has no callbacks
    ASSERT_EQ(0, SKReadVirusPattern(silent, root, NULL, NULL));
    // Both sources are closed before any scan starts. The scans below therefore fail if a context
    // still depends on a handle it was made from.
    ASSERT_EQ(0, SKQuit(instance));
    ASSERT_EQ(0, SKQuit(root));
    instance = root = 0;

    for (SKHandle context : {child, silent}) {
        Script s;
        // The fixture's instance is closed by now, so the scan is issued directly on each context
        // with a path resource.
        SKResource resource = {path.c_str(), path.c_str(), NULL, SK_RESOURCE_PATH};
        EXPECT_EQ(0, SKScanResource(context, &resource, &s));
        // A plain file gives a single event, its level 0 result, with no pre or post lines. The
        // silent context must still return 0.
        EXPECT_EQ(context == child ? 1u : 0u, s.events.size());
        EXPECT_EQ(0, SKQuit(context));
    }
}

// SHA-1 yields 20 bytes, exactly the size of the array, so the length that EVP_Digest reports is
// not used further.
std::array<uint8_t, 20> sha1_of(const std::string &bytes) {
    std::array<uint8_t, 20> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), NULL);
    return digest;
}

// Builds a list image in memory: the header, then one fixed-size entry for each content and name
// pair. An entry matches an object by the SHA-1 of its whole content; the name is the rule name to
// report. Source 1 is the maker list and 2 the user list, as the detection source checks show.
std::string list_of(uint16_t source, const std::vector<std::pair<std::string, std::string>> &entries) {
    // The entry count in the header is taken from the vector, so it stays in step with the entries
    // appended below.
    SKVaskenListHeader header = {12, static_cast<uint32_t>(entries.size()), 1, source};
    std::string list(reinterpret_cast<const char *>(&header), sizeof header);
    for (const auto &[content, name] : entries) {
        // Zeroing the entry also terminates the name, since only the characters are copied into
        // it. Rule names passed in must be shorter than the le_Name field.
        SKVaskenListEntry e = {};
        e.le_FilterCRC = 7;
        auto digest = sha1_of(content);
        memcpy(e.le_SHA1, digest.data(), 20);
        // Each source gets its own action, 2 for the maker list and 4 for the user list, so the
        // test can tell from ds_Action which list a detection came from.
        e.le_Action = source == 1 ? 2 : 4;
        memcpy(e.le_Name, name.data(), name.size());
        list.append(reinterpret_cast<const char *>(&e), sizeof e);
    }
    return list;
}

// The first member is hit by a signature and the user list, the second by the maker list alone.
// Each object must give one virus information, with all its hits as sources inside it, so two
// infos are expected rather than three.
TEST_F(ScanTest, OneVirusInformationCarriesTheSignatureAndEveryListThatHitTheObject) {
    std::string both = kBinary + EicarText(), listed = "nothing a signature knows";
    std::string user = list_of(2, {{both, "UDF_RULE_1"}}), maker = list_of(1, {{listed, "VKF_RULE_1"}});
    // The lists go into the root, while the scan runs on the instance. Reading the patterns from
    // the root again is the step that connects the two.
    ASSERT_EQ(0, SKLoadVaskenList(root, user.size(), user.data()));
    ASSERT_EQ(0, SKLoadVaskenList(root, maker.size(), maker.data()));
    ASSERT_EQ(0, SKReadVirusPattern(instance, root, NULL, NULL));  // share the lists too
    std::string path = dir / "two.tar";
    WriteFile(path, Tar().Add("both.bin", both).Add("listed.txt", listed).Bytes());
    Script s;
    ASSERT_EQ(0, Scan(path, s));
    ASSERT_EQ(2u, s.infos.size());

    // A record larger than 27 bytes is one whose detection sources may be read, so this check
    // comes before those on the sources.
    EXPECT_GT(s.infos[0].vi_Size, 27u);
    EXPECT_STREQ("EICAR_TEST", s.infos[0].vi_Name);
    ASSERT_EQ(2u, s.sources[0].size());
    // The signature comes first and the list after it, and the signature's name is the one in
    // vi_Name.
    EXPECT_EQ(SK_SOURCE_PATTERN, s.sources[0][0].ds_Type);
    EXPECT_EQ(SK_SOURCE_USER_LIST, s.sources[0][1].ds_Type);
    EXPECT_EQ(4, s.sources[0][1].ds_Action);
    auto digest = sha1_of(both);
    EXPECT_EQ(0, memcmp(digest.data(), s.sources[0][1].ds_SHA1, 20));
    EXPECT_EQ("UDF_RULE_1", s.info_names[1]);

    // With no signature hit, the list's rule name takes the place of the virus name.
    EXPECT_STREQ("VKF_RULE_1", s.infos[1].vi_Name);
    ASSERT_EQ(1u, s.sources[1].size());
    EXPECT_EQ(SK_SOURCE_MAKER_LIST, s.sources[1][0].ds_Type);
    EXPECT_EQ(2, s.sources[1][0].ds_Action);
}

class OptionsTest : public EngineTest {
protected:
    // Each sig line matches the content of one member in the test below, and its options alter the
    // report. status= and error= replace the normal result, short yields a small information
    // record, and vkf= and udf= add a maker or user list source with the action given after the
    // colon. The type line makes x.com report data type 5 instead of 3.
    std::string extra_patterns() override {
        return "major 7 Other\n"
               "sig UNSCANNABLE 5a5a554e53 Other 25 25 0 status=-92\n"
               "sig CRCERROR 5a5a435243 Other 25 25 0 error=-70\n"
               "sig SMALLINFO 5a5a534d414c4c Other 0 0 1 short vkf=VKF_SMALL:2 udf=UDF_SMALL:3\n"
               "sig WITHLISTS 5a5a4c495354 Other 0 0 1 vkf=VKF_ALSO:2 udf=UDF_ALSO:3\n"
               "type x.com 5 0\n";
    }
};

TEST_F(OptionsTest, PatternOptionsShapeWhatTheCallbacksAreTold) {
    std::string path = dir / "opts.tar";
    WriteFile(path, Tar()
                        .Add("u.bin", kBinary + "ZZUNS")
                        .Add("c.bin", kBinary + "ZZCRC")
                        .Add("s.bin", kBinary + "ZZSMALL")
                        .Add("l.bin", kBinary + "ZZLIST")
                        .Add("x.com", kBinary)
                        .Add("docs/ole/macro.js", "alert(1)")
                        .Bytes());
    Script s;
    ASSERT_EQ(0, Scan(path, s));
    std::string p = path + ":20|";
    // The status= signature reports -92 with action -1, while the error= signature reports -70
    // with action 0; neither names a virus. The macro.js member adds an ole event ahead of its own
    // post event.
    std::vector<std::string> expected = {
        "pre " + path,
        "post u.bin dt=3,0",
        "t1 L1 " + p + "u.bin:3 status=-92 action=-1",
        "post c.bin dt=3,0",
        "t1 L1 " + p + "c.bin:3 status=-70 action=0",
        "post s.bin dt=3,0",
        "t1 L1 " + p + "s.bin:3 status=1 action=-1 virus=SMALLINFO",
        "post l.bin dt=3,0",
        "t1 L1 " + p + "l.bin:3 status=1 action=-1 virus=WITHLISTS",
        "post x.com dt=5,0",
        "t1 L1 " + p + "x.com:5 status=0 action=-1",
        "ole macro.js L1",
        "post docs/ole/macro.js dt=29,0",
        "t1 L1 " + p + "docs/ole/macro.js:29 status=0 action=-1",
        "t1 L0 " + path + ":20 status=0 action=-1",
    };
    EXPECT_EQ(expected, s.events);
    // Only s.bin and l.bin carry virus information, so infos[0] belongs to the short record and
    // infos[1] to the one with lists.
    ASSERT_EQ(2u, s.infos.size());
    EXPECT_LE(s.infos[0].vi_Size, 27u) << "a small record: its sources are not to be read";
    EXPECT_GT(s.infos[1].vi_Size, 27u);
    // Three sources: the signature itself at index 0, then vkf and udf. The 3 checked below is the
    // number after UDF_ALSO in the pattern line.
    ASSERT_EQ(3u, s.sources[1].size());
    EXPECT_EQ(SK_SOURCE_MAKER_LIST, s.sources[1][1].ds_Type);
    EXPECT_EQ(SK_SOURCE_USER_LIST, s.sources[1][2].ds_Type);
    EXPECT_EQ(3, s.sources[1][2].ds_Action);
}

// A clean two levels down has to be carried outwards: a.bin is changed, inner.tar is rebuilt
// around it, and the outer file is rebuilt around that. The untouched members at both levels must
// survive.
TEST_F(ScanTest, MemberCleanRewritesEveryContainerUpToTheFile) {
    std::string inner = Tar().Add("a.bin", "xx ZZCLEANMEZZ yy").Add("b.txt", "keep").Bytes();
    std::string path = dir / "outer.tar";
    WriteFile(path, Tar().Add("inner.tar", inner).Add("c.txt", "also kept").Bytes());
    Script s;
    // Answers are looked up by the object's own name, here the member name without its chain.
    s.answers["a.bin"].action = SK_ACTION_CLEAN;
    ASSERT_EQ(0, Scan(path, s));
    std::string p = path + ":20|inner.tar:20|a.bin:29";
    // Four events precede the detection: pre and post lines for the two tars and the post of
    // a.bin. That puts the t1 line at index 4 and the clean's result at index 5.
    ASSERT_LE(6u, s.events.size());
    EXPECT_EQ("t1 L2 " + p + " status=1 action=-1 virus=CLEANME", s.events[4]);
    EXPECT_EQ("t2 L2 " + p + " status=0 action=3", s.events[5]);

    std::vector<std::string> outer = members_of(ReadFile(path));
    ASSERT_EQ(2u, outer.size());
    EXPECT_EQ("c.txt=also kept", outer[1]);
    // The prefix is stripped so that what remains is the inner tar's bytes, ready to be walked the
    // same way.
    std::vector<std::string> inner_members = members_of(outer[0].substr(strlen("inner.tar=")));
    // Only the signature is cut out, so the spaces on both sides of it remain and stand next to
    // each other.
    EXPECT_EQ((std::vector<std::string>{"a.bin=xx  yy", "b.txt=keep"}), inner_members);
    Script again;
    ASSERT_EQ(0, Scan(path, again));
    EXPECT_TRUE(again.infos.empty()) << "the rewritten file scans clean";

    // A plug-in that cannot cut the file cannot take a shorter container: the action fails and
    // the file stays whole.
    std::string bytes = Tar().Add("a.bin", "xx ZZCLEANMEZZ yy").Bytes() + std::string(1024, '\0');
    // Cleaning takes a.bin from 17 to 6 bytes, which still fills one 512-byte block. The 1024
    // extra zero bytes at the end are what give the rewritten container room to come out shorter
    // than the file.
    WriteFile(path, bytes);
    sk_file_plugin_options no_set_size = {};
    no_set_size.omit = SK_FILE_OP_SET_SIZE;
    Script uncut;
    uncut.answers["a.bin"].action = SK_ACTION_CLEAN;
    ASSERT_EQ(0, Scan(path, uncut, &no_set_size));
    // The failure shows up as the status at time 2, while the scan itself still returns 0.
    EXPECT_EQ("t2 L1 " + path + ":20|a.bin:29 status=" + std::to_string(SK_RC_IO) + " action=3", uncut.events[3]);
    EXPECT_EQ(bytes, ReadFile(path));
}

// Time 2 tells the clean's failure; a result of 1 asks for the second action, told at time 3;
// any other result stops the scan and is what the scan returns.
TEST_F(ScanTest, SecondActionAfterAFailedCleanAndAStopEndTheScan) {
    std::string path = dir / "a.tar";
    std::string bytes = Tar().Add("s.bin", "ZZSTUBB2").Add("keep.txt", "keep").Bytes();
    WriteFile(path, bytes);
    Script s;
    // The answer holds the first action, the result returned at time 2, and the second action.
    // Here the clean fails, 1 asks for more, and the delete follows.
    s.answers["s.bin"] = {SK_ACTION_CLEAN, 1, SK_ACTION_DELETE};
    ASSERT_EQ(0, Scan(path, s));
    std::string p = path + ":20|s.bin:29";
    ASSERT_LE(5u, s.events.size());
    EXPECT_EQ("t2 L1 " + p + " status=" + std::to_string(SK_RC_CANNOT_CLEAN) + " action=3", s.events[3]);
    EXPECT_EQ("t3 L1 " + p + " status=0 action=4", s.events[4]);
    // Deleting a member rebuilds the tar without it and leaves its neighbour in place.
    EXPECT_EQ((std::vector<std::string>{"keep.txt=keep"}), members_of(ReadFile(path)));

    // The delete above changed the file, so it is written afresh for the next case.
    WriteFile(path, bytes);
    Script stop;
    stop.answers["s.bin"] = {SK_ACTION_CLEAN, -88, SK_ACTION_NONE};
    EXPECT_EQ(-88, Scan(path, stop));
    // The four events are pre, post, t1 and t2; keep.txt is never reached.
    ASSERT_EQ(4u, stop.events.size()) << "nothing after the stop";
    EXPECT_EQ(bytes, ReadFile(path));

    // A non-zero result at time 1 ends the scan as well.
    Script error;
    error.answers["s.bin"].result1 = 14;
    EXPECT_EQ(14, Scan(path, error));
    // The scan ends one step earlier than in the stop case, at the t1 line, and returns the 14
    // unchanged.
    EXPECT_EQ(3u, error.events.size());
}

TEST_F(ScanTest, DeleteOfTheFileGoesThroughThePlugInsReplace) {
    std::string path = dir / "e.com";
    WriteFile(path, EicarText());
    Script s;
    // At level 0 the object's name is the full path, so that is the key for the answer.
    s.answers[path].action = SK_ACTION_DELETE;
    ASSERT_EQ(0, Scan(path, s));
    EXPECT_EQ("t2 L0 " + path + ":29 status=0 action=4", s.events.back());
    EXPECT_FALSE(xeld_test::FileExists(path));
}

TEST_F(ScanTest, DecompressLayerAndArchiveExtensionTablesPickWhatIsScanned) {
    std::string inner = Tar().Add("x.exe", kBinary + EicarText()).Add("n.txt", "n").Bytes();
    std::string path = dir / "outer.tar";
    WriteFile(path, Tar().Add("inner.tar", inner).Add("a.txt", "a").Add("b.EXE", "b").Bytes());
    // These are the values just outside the accepted range; the test goes on to set both 1 and 20
    // successfully.
    for (int32_t refused : {0, 21})
        EXPECT_EQ(SK_RC_BAD_PARAMETER, SKSetDecompressLayer(instance, refused));

    // Scans the file and keeps the time 1 events, cut down to the last link of the chain. For
    // example, "t1 L1 outer.tar:20|a.txt:29 status=0 action=-1" becomes "a.txt:29 status=0
    // action=-1". The level 0 event has no "|" and is kept whole.
    auto scanned = [&] {
        Script s;
        EXPECT_EQ(0, Scan(path, s));
        std::vector<std::string> objects;
        for (const std::string &e : s.events)
            if (e.rfind("t1 ", 0) == 0)
                objects.push_back(e.substr(e.rfind('|') == std::string::npos ? 0 : e.rfind('|') + 1));
        return objects;
    };
    // One layer: the inner tar is an object of its own, its bytes scanned whole.
    ASSERT_EQ(0, SKSetDecompressLayer(instance, 1));
    // Four objects: inner.tar, a.txt, b.EXE and the file itself. A tar stores its members
    // uncompressed, so the signature is found in the raw bytes of inner.tar.
    std::vector<std::string> one = scanned();
    ASSERT_EQ(4u, one.size());
    EXPECT_EQ("inner.tar:20 status=1 action=-1 virus=EICAR_TEST", one[0]);

    // The depth is set back first, or x.exe would not be reached as an object of its own.
    ASSERT_EQ(0, SKSetDecompressLayer(instance, 20));
    ASSERT_EQ(0, SKSetFlag(instance, SK_FLAG_PROCESS_ALL_FILES_IN_ARC, 0));
    ASSERT_EQ(0, SKAddExtTable(instance, SK_EXT_ARC_PROCESS, "exe"));
    // The table entry "exe" also matches b.EXE, so case does not matter. The inner tar is still
    // opened although its extension is not in the table; both text members are skipped.
    EXPECT_EQ((std::vector<std::string>{"x.exe:3 status=1 action=-1 virus=EICAR_TEST",
                                        "inner.tar:20 status=0 action=-1", "b.EXE:29 status=0 action=-1",
                                        "t1 L0 " + path + ":20 status=0 action=-1"}),
              scanned());

    ASSERT_EQ(0, SKSetFlag(instance, SK_FLAG_PROCESS_ALL_FILES_IN_ARC, 1));
    // The entry is given with a dot and in capitals, yet it has to exclude the lower-case .txt
    // members.
    ASSERT_EQ(0, SKAddExtTable(instance, SK_EXT_ARC_PROCESS_EXCLUDE, ".TXT"));
    std::vector<std::string> without_text = scanned();
    for (const std::string &o : without_text)
        EXPECT_EQ(std::string::npos, o.find(".txt")) << o;
    // What is left is x.exe, inner.tar, b.EXE and the file. The count keeps the loop above from
    // passing on an empty result.
    EXPECT_EQ(4u, without_text.size());
}

TEST_F(ScanTest, ABrokenContainerIsAScanErrorOfItsOwn) {
    std::string bytes = Tar().Add("a.bin", std::string(2000, 'a')).Bytes();
    std::string path = dir / "cut.tar";
    // The first 1024 bytes are the 512-byte header and only 512 of the 2000 content bytes.
    WriteFile(path, bytes.substr(0, 1024));  // the member's content runs past the end
    Script s;
    EXPECT_EQ(0, Scan(path, s));
    // The broken tar gives a single result for the file, with no pre event and nothing for a.bin.
    // The scan call still returns 0, so the error is seen only through the callback.
    EXPECT_EQ((std::vector<std::string>{"t1 L0 " + path + ":20 status=-74 action=0"}), s.events);
}

// An object is held whole: a sparse file of a terabyte is refused as too large, by its 64-bit
// size or, through a plug-in without one, by a read that stops past the bound; nothing is
// reported and clean leaves the file alone.
TEST_F(ScanTest, AnObjectAboveTheBoundIsRefusedUnscanned) {
    const std::string path = dir / "sparse";
    WriteFile(path, "ZZ-EICAR-ZZ");
    // Growing the file by truncate adds a hole instead of data, so 2^40 bytes take hardly any disk
    // space. The constant is a long long because the shift does not fit an int.
    ASSERT_EQ(0, truncate(path.c_str(), 1ll << 40));
    // Omitting nothing lets the engine ask for the 64-bit size; omitting that operation forces it
    // to find the bound by reading.
    for (uint32_t omit : {0u, static_cast<uint32_t>(SK_FILE_OP_GET_SIZE_EX)}) {
        SCOPED_TRACE(omit);
        sk_file_plugin_options options = {};
        options.omit = omit;
        Script s;
        EXPECT_EQ(SK_RC_NO_MEMORY, Scan(path, s, &options));
        EXPECT_TRUE(s.events.empty());
    }
    EXPECT_EQ(SK_RC_NO_MEMORY, SKCleanVirus(instance, path.c_str(), 0, 0, 0));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1ll << 40, st.st_size);
}

TEST_F(ScanTest, DataTypesOfFilesAndHandles) {
    // The name is also used as the file name, so it must not contain a slash. Literals with
    // embedded NULs carry an explicit length, which has to be changed together with the text.
    // Padding places the tested byte: index 16 of 32 opens the second sixteen-byte step, while
    // index 34 of 35 lies in the three-byte rest. Types seen here are 3 for binary, 20 for tar, 28
    // for markup and 29 for text.
    struct Case {
        const char *name;
        std::string bytes;
        int rc;
        int16_t type;
    } cases[] = {
        {"text", "words\r\n\tmore", 0, 29},
        // Text in any ASCII-compatible charset: no control byte but TAB, LF, VT, FF and CR, and
        // any bytes of 0x80 and above. The check goes sixteen bytes a step, then byte by byte:
        // each end of the ranges in a step, in the rest, and past the sample.
        {"text edges", std::string(40, ' ') + "~\t\x0b\x0c\r\n\x7f\x80\xff~" + std::string(30, '~'), 0, 29},
        {"DEL in a step", std::string(20, 'a') + "\x7f" + std::string(20, 'a'), 0, 29},
        {"high byte in a step", std::string(16, 'a') + "\x80" + std::string(15, 'a'), 0, 29},
        {"0xff in a step", "\xff" + std::string(47, 'a'), 0, 29},
        {"high byte in the rest", std::string(34, 'a') + "\xa0", 0, 29},
        {"control byte in the rest", std::string(34, 'a') + "\x1f", 0, 3},
        {"backspace in a step", std::string(16, 'a') + "\x08" + std::string(15, 'a'), 0, 3},
        {"0x0e in a step", std::string(17, 'a') + "\x0e" + std::string(14, 'a'), 0, 3},
        {"0x1f in a step", "\x1f" + std::string(31, 'a'), 0, 3},
        {"escape of an ISO-2022 page", "<p>\x1b$B$3$s$K$A$O\x1b(B</p>" + std::string(16, ' '), 0, 3},
        {"NUL in a step", std::string("<p>\0", 4) + std::string(28, 'a'), 0, 3},
        {"binary past the sample", std::string(4096, 'a') + "\x01", 0, 29},
        // Markup by the first character after a mark, read in the text's encoding.
        {"UTF-8 text", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x80\x94 \xe2\x80\x9cja\xe2\x80\x9d", 0, 29},
        {"UTF-8 markup", " <p>K\xc3\xb6ln</p>", 0, 28},
        {"UTF-8 markup after a mark", "\xef\xbb\xbf\n<p>x</p>", 0, 28},
        {"UTF-8 cut by the sample", std::string(4094, 'a') + "\xe2\x80\x94", 0, 29},
        {"UTF-8 cut by the object's end", "abc\xe2\x80", 0, 29},
        {"UTF-8 cut, markup", "<p>abc\xe2\x80", 0, 28},
        {"overlong UTF-8", "a\xc0\xaf", 0, 29},
        {"UTF-8 surrogate", "a\xed\xa0\x80", 0, 29},
        {"invalid UTF-8 markup", "<b>\xc0\xaf\xff</b>", 0, 28},
        {"Windows-1252", "Caf\xe9 \x93" "cr\xe8me\x94 \x96 na\xefve \x80", 0, 29},
        {"ISO-8859-1 markup", "\r\n<html><p>Gr\xfc\xdf" "e aus K\xf6ln</p>", 0, 28},
        {"Shift_JIS markup", "<p>\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x93\xfa\x96\x7b</p>", 0, 28},
        {"GB18030 markup", "<p>\xc4\xe3\xba\xc3\x81\x30\x81\x30</p>", 0, 28},
        {"EUC-KR text", "\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4 <p>", 0, 29},
        {"UTF-8 with Windows-1252 pasted", "<p>K\xc3\xb6ln</p><p>K\xf6ln \x93ja\x94</p>", 0, 28},
        {"UTF-16LE markup with a mark", std::string("\xff\xfe<\0p\0>\0-\x4e", 10), 0, 28},
        {"UTF-16BE text with a mark", std::string("\xfe\xff\0h\0i\x4e-", 8), 0, 29},
        {"UTF-16LE markup by its NULs", std::string(" \0<\0p\0>\0", 8), 0, 28},
        {"UTF-16BE markup by its NULs", std::string("\0<\0p\0>", 6), 0, 28},
        {"UTF-16LE form feed and DEL units", std::string("\xff\xfe<\0\x0c\0\x7f\0", 8), 0, 28},
        {"UTF-16 control unit", std::string("\xff\xfe" "a\0\x01\0", 6), 0, 3},
        {"UTF-16 lone low surrogate", std::string("\xff\xfe" "a\0\0\xdc", 6), 0, 3},
        {"UTF-16 surrogate pair", std::string("\xff\xfe" "<\0\x3d\xd8\x00\xde", 8), 0, 28},
        {"tar", Tar().Add("a", "a").Bytes(), 0, 20},
        {"binary", kBinary, 0, 3},
        {"empty", "", SK_RC_NOT_FOUND, -2},
    };
    // Every case is asked twice, through a plug-in and through an opened resource handle, and both
    // ways must agree on the type.
    for (const Case &c : cases) {
        std::string path = dir / c.name;
        WriteFile(path, c.bytes);
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), NULL);
        // Filled with 99, which no case expects, so a call that leaves the type unwritten is
        // noticed.
        int16_t pair[2] = {99, 99};
        EXPECT_EQ(c.rc, SKResourceDataType(instance, plugin, SK_RESOURCE_PLUGIN, 0, 0, pair)) << c.name;
        EXPECT_EQ(c.type, pair[0]) << c.name;
        SKResourceHandle *handle = NULL;
        ASSERT_EQ(0, SKOpenResource(const_cast<char *>(path.c_str()), SK_RESOURCE_PATH, 0, 0, 0, &handle));
        // A newly opened handle has no type yet; -1 stands there until SKDataTypeFD fills it in.
        EXPECT_EQ(-1, handle->rh_DataType);
        // This call returns 0 even for the empty file, where the plug-in call returns
        // SK_RC_NOT_FOUND. Both then report type -2.
        EXPECT_EQ(0, SKDataTypeFD(instance, handle));
        EXPECT_EQ(c.type, handle->rh_DataType) << c.name;
        EXPECT_EQ(0, SKCloseResource(handle));
        plugin->cf_Release(plugin);
    }
}

// The clean is all or nothing: one signature that cannot be cleaned, in the file or in a tar
// member, gives -1 and leaves even the cleanable ones in place. A file with nothing to remove
// counts as success.
TEST_F(ScanTest, CleanRemovesEveryCleanableSignatureOrLeavesTheFileAlone) {
    struct Case {
        const char *name;
        std::string before;
        int rc;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"twice", "head ZZCLEANMEZZ mid ZZCLEANMEZZ tail", 0, "head  mid  tail"},
        {"nothing", "nothing found", 0, ""},
        {"uncleanable", "ZZSTUBB2", -1, ""},
        {"mixed", "ZZCLEANMEZZ and ZZSTUBB2", -1, ""},
        {"member", Tar().Add("m.bin", "aZZCLEANMEZZb").Add("n.txt", "n").Bytes(), 0,
         Tar().Add("m.bin", "ab").Add("n.txt", "n").Bytes()},
        {"member uncleanable", Tar().Add("m.bin", "ZZCLEANMEZZ").Add("s.bin", "ZZSTUBB2").Bytes(), -1, ""},
    };
    for (const Case &c : cases) {
        std::string path = dir / c.name;
        WriteFile(path, c.before);
        EXPECT_EQ(c.rc, SKCleanVirus(instance, path.c_str(), 0, 0, 0)) << c.name;
        // For the tar case the result must equal a freshly built archive byte for byte, so the
        // member's header has to be brought up to date with its shorter content.
        EXPECT_EQ(c.after.empty() ? c.before : c.after, ReadFile(path)) << c.name;
    }
    std::string listed = dir / "listed", content = "a list names this file";
    WriteFile(listed, content);
    std::string list = list_of(1, {{content, "VKF_X"}});
    ASSERT_EQ(0, SKLoadVaskenList(instance, list.size(), list.data()));
    // A list hit covers the whole content by its hash, so there is no part to cut out and the
    // clean is refused.
    EXPECT_EQ(-1, SKCleanVirus(instance, listed.c_str(), 0, 0, 0));
    EXPECT_EQ(SK_RC_IO, SKCleanVirus(instance, (dir / "missing").c_str(), 0, 0, 0));

    // The clean of a copy handed back through the plug-in's replace, as the scan control does it.
    std::string original = dir / "original", copy = dir / "copy";
    WriteFile(original, "a ZZCLEANMEZZ b");
    WriteFile(copy, ReadFile(original));
    ASSERT_EQ(0, SKCleanVirus(instance, copy.c_str(), 0, 0, 0));
    SKResourceHandle *cleaned = NULL;
    ASSERT_EQ(0, SKOpenResource(const_cast<char *>(copy.c_str()), SK_RESOURCE_PATH, 0, 0, 0, &cleaned));
    SKIOPlugIn *plugin = sk_file_plugin_open(original.c_str(), NULL);
    // The plug-in belongs to the original file and takes its new content from the open handle on
    // the cleaned copy. The handle must therefore stay open until the replace has returned.
    EXPECT_EQ(0, plugin->cf_Replace(plugin->cf_Handle, cleaned));
    EXPECT_EQ("a  b", ReadFile(original));
    plugin->cf_Release(plugin);
    EXPECT_EQ(0, SKCloseResource(cleaned));
}

}  // namespace
}  // namespace engine_test
