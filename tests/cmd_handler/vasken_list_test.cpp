// The custom detection list files: their bytes, the entry fields, when a file is replaced, kept or
// deleted, write failures, and two conversions at once.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cmd_handler_globals.h"
#include "convert_fixture.h"
#include "vasken_list.h"

using namespace KvaPluginAm;

namespace {

// Exercises the list code at two levels. Whole conversions take XML through Parse and
// convert_global_config and compare the resulting .dat files, while narrower tests build entries
// with make_vasken_entry and hand them to write_vasken_list_data with a temporary name, a final
// name and an update flag. Steps within a test build on the files that earlier calls left behind,
// so their order matters. The captured log grows along with them, so a count of 1 also shows that
// no other step logged that line.
typedef ConvertTest VaskenListTest;

const char kVkfTmp[] = "VaskenListVKF.tmp";
const char kUdfTmp[] = "VaskenListUDF.tmp";

std::string Document(const std::string &objects) {
    return "<AmGlobalConfig><SuspiciousObjects>" + objects + "</SuspiciousObjects></AmGlobalConfig>";
}

std::string Object(const std::string &attributes) { return "<SuspiciousObject " + attributes + "/>"; }

std::string FileHex(const char *path) {
    const std::string bytes = xeld_test::ReadFile(path);
    return xeld_test::Hex(bytes.data(), bytes.size());
}

// Tells which file stands behind a name, with 0 when stat fails. A rename over the name brings in
// another inode even if the bytes are equal, which comparing contents would miss.
ino_t Inode(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The parsed object dies at the return while the tests go on reading the entry, so the entry has
// to hold its name and digest itself and not point into the object.
xeld_vasken_entry_t EntryOf(const std::string &attributes) {
    std::unique_ptr<CAmSuspiciousObject> object = Parse<CAmSuspiciousObject>(Object(attributes));
    return make_vasken_entry(*object);
}

// Entries differ only in filterCRC, written in decimal but read as hexadecimal: i = 10 becomes
// 0x10. Equal arguments give equal lists, which the tests for an unchanged file rely on.
std::vector<xeld_vasken_entry_t> Entries(int count, const char *rule) {
    std::vector<xeld_vasken_entry_t> entries;
    for (int i = 0; i < count; i++)
        entries.push_back(EntryOf("ruleName='" + std::string(rule) + "' filterCRC='" + std::to_string(i) + "'"));
    return entries;
}

TEST_F(VaskenListTest, ConversionWritesBothFilesByteForByte) {
    // Source types 0, 2 and 0 divide the objects: the first and third go to the VKF file, the
    // second to the UDF file. The third has no usable name or CRC, yet it still takes a full
    // entry.
    std::unique_ptr<CAmGlobalConfig> config = Parse<CAmGlobalConfig>(Document(
        Object("ruleName='rule-one' filterCRC='1A2B3C4D' sha1='00112233445566778899aabbccddeeff00112233' "
               "detectedAction='3' sourceType='0' expireTime='1700000000'") +
        Object("ruleName='a-very-long-rule-name-x' filterCRC='0xff' sha1='ABCDEF' detectedAction='7' "
               "sourceType='2' expireTime='-1'") +
        Object("ruleName='' filterCRC='xyz' sha1='1g2h' detectedAction='5' sourceType='0' expireTime='0'")));
    int updated = 0;
    GlobalRecord g(convert_global_config(*config, 1, &updated));
    ASSERT_TRUE(g);
    // Two files were written and the value is still 1: it says that something changed, not how
    // many files did.
    EXPECT_EQ(1, updated);

    // A 4-byte little-endian count comes first, then 64 bytes per entry, so two entries make 4 + 2
    // * 64 = 132 bytes. In the first entry 4d3c2b1a is 0x1A2B3C4D, followed by source type 0,
    // action 2 for the agent's 3, four zero bytes and 1700000000 = 0x6553F100 in eight bytes. The
    // digest starts at byte 24 of the entry and the name at byte 44.
    EXPECT_EQ("020000004d3c2b1a00000000020000000000000000f153650000000000112233"
              "445566778899aabbccddeeff0011223372756c652d6f6e650000000000000000"
              "0000000000000000000000000000000000000000000000000000000010200000"
              "0000000000000000000000000000000000000000000000000000000000000000"
              "00000000",
              FileHex(XELD_VASKEN_LIST_VKF_FILE));
    // An expiry of -1 fills eight bytes with ff, the three digest bytes are followed by 17 zero
    // bytes, and the name is cut to a-very-long-rule, 16 bytes.
    EXPECT_EQ("01000000ff00000002000000ff00000000000000ffffffffffffffffabcdef00"
              "00000000000000000000000000000000612d766572792d6c6f6e672d72756c65"
              "00000000",
              FileHex(XELD_VASKEN_LIST_UDF_FILE));
    EXPECT_FALSE(xeld_test::FileExists(kVkfTmp));
    EXPECT_FALSE(xeld_test::FileExists(kUdfTmp));

    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[convert_vasken_list_config] Total SuspiciousObjects entries is 3"));
    // The line shows name, CRC and digest as they came in but the action after translation, so the
    // agent's 7 appears as 255.
    EXPECT_EQ(1u, log_.Count(LOG_DEBUG,
                             "[convert_vasken_list_config] RuleName=a-very-long-rule-name-x FilterCRC=0xff, "
                             "SHA1=ABCDEF, DetectedAction=255, SourceType=2, ExpireTime=-1"));
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[write_vasken_list_data] Write 2 entries successfully, move "
                                         "VaskenListVKF.tmp to VaskenListVKF.dat"));
}

TEST_F(VaskenListTest, EntryFields) {
    // Reading is hexadecimal with or without 0x and stops at the first other character, so 12zz
    // gives 0x12. Nine digits keep the low 32 bits: 0x123456789 becomes 0x23456789.
    struct CrcCase {
        const char *text;
        uint32_t crc;
    } crcs[] = {{"DEADBEEF", 0xDEADBEEFu}, {"0x10", 0x10}, {"12zz", 0x12}, {"zz", 0},
                {"", 0},                   {"123456789", 0x23456789u}};
    for (const CrcCase &c : crcs)
        EXPECT_EQ(c.crc, EntryOf(std::string("filterCRC='") + c.text + "'").filter_crc) << c.text;

    // Agent codes 1 to 5 have daemon codes of their own; 0, 6, 7 and -1 show that other values end
    // as 255 instead of being passed through.
    struct ActionCase {
        int agent, daemon;
    } actions[] = {{1, 25}, {2, 4}, {3, 2}, {4, 3}, {5, 0}, {0, 255}, {6, 255}, {7, 255}, {-1, 255}};
    for (const ActionCase &c : actions)
        EXPECT_EQ(c.daemon, EntryOf("detectedAction='" + std::to_string(c.agent) + "'").detected_action) << c.agent;

    // Digits are taken in pairs, and a character that is no hex digit counts as 0 but keeps its
    // place: -9 gives 09. Digits after the 40th are dropped. A short text is filled up on the
    // right, so abc gives ab c0, not 0a bc.
    struct Sha1Case {
        const char *text;
        const char *bytes;
    } sha1s[] = {
        {"00112233445566778899AABBCCDDEEFF00112233", "00112233445566778899aabbccddeeff00112233"},
        {"zz1122334455667788-9aabbccddeeff00112233", "00112233445566778809aabbccddeeff00112233"},
        {"00112233445566778899aabbccddeeff0011223344", "00112233445566778899aabbccddeeff00112233"},
        {"abc", "abc0000000000000000000000000000000000000"},
        {"", "0000000000000000000000000000000000000000"},
    };
    for (const Sha1Case &c : sha1s) {
        const xeld_vasken_entry_t entry = EntryOf(std::string("sha1='") + c.text + "'");
        EXPECT_EQ(c.bytes, xeld_test::Hex(entry.sha1, sizeof entry.sha1)) << c.text;
    }

    struct RuleCase {
        const char *text;
        const char *stored;
    } rules[] = {
        {"exactly-16-chars", "exactly-16-chars"},
        {"seventeen-chars-x", "seventeen-chars-"},
        {"ééééééééé", "éééééééé"},   // 18 bytes: eight whole characters fit
        {"aéééééééé", "aééééééé"},   // the eighth é would be cut in half
    };
    for (const RuleCase &c : rules) {
        const xeld_vasken_entry_t entry = EntryOf(std::string("ruleName='") + c.text + "'");
        EXPECT_EQ(c.stored, std::string(entry.rule_name)) << c.text;
        // The rest of the array must be zero too, not just one terminator: these bytes end up in
        // the file, where leftovers would make equal lists look different.
        const std::vector<uint8_t> tail(entry.rule_name + strlen(c.stored), entry.rule_name + sizeof entry.rule_name);
        EXPECT_EQ(std::vector<uint8_t>(tail.size(), 0), tail) << c.text;
    }

    const xeld_vasken_entry_t entry = EntryOf("sourceType='-3' expireTime='-9000000000'");
    EXPECT_EQ(-3, entry.source_type);
    EXPECT_EQ(-9000000000LL, entry.expire_time);
}

TEST_F(VaskenListTest, SameListTwiceLeavesTheFileAlone) {
    const std::vector<xeld_vasken_entry_t> entries = Entries(3, "same");
    int updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, entries, &updated));
    EXPECT_EQ(1, updated);
    const std::string first = xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE);
    const ino_t inode = Inode(XELD_VASKEN_LIST_VKF_FILE);

    // Clearing the flag keeps the 1 of the first call from passing for the second call's answer.
    updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, entries, &updated));
    EXPECT_EQ(0, updated);
    EXPECT_EQ(first, xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE));
    EXPECT_EQ(inode, Inode(XELD_VASKEN_LIST_VKF_FILE));
    EXPECT_FALSE(xeld_test::FileExists(kVkfTmp));
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[write_vasken_list_data] Write 3 entries successfully, but no update"));

    // A list that differs only past the first 1024 bytes is still a change.
    std::vector<xeld_vasken_entry_t> longer = Entries(40, "same");
    // Forty entries take 4 + 40 * 64 = 2564 bytes and the last starts at byte 2500, so its changed
    // expiry lies well behind the first 1024.
    ASSERT_EQ(0, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, longer, &updated));
    longer.back().expire_time = 1;
    updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, longer, &updated));
    EXPECT_EQ(1, updated);
}

TEST_F(VaskenListTest, EmptyListDeletesTheFileOnce) {
    int updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, Entries(2, "x"), &updated));
    ASSERT_TRUE(xeld_test::FileExists(XELD_VASKEN_LIST_UDF_FILE));

    updated = 0;
    // An empty list is kept as no file at all, not as a file with count 0, and removing the old
    // file counts as an update. Repeating the call finds nothing to remove and reports none.
    ASSERT_EQ(0, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, {}, &updated));
    EXPECT_EQ(1, updated);
    EXPECT_FALSE(xeld_test::FileExists(XELD_VASKEN_LIST_UDF_FILE));
    EXPECT_FALSE(xeld_test::FileExists(kUdfTmp));

    updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, {}, &updated));
    EXPECT_EQ(0, updated);
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[write_vasken_list_data] Write 0 entries successfully, but no update"));

    // A ".tmp" left behind by an interrupted write does not stand for the empty list.
    ASSERT_EQ(0, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, Entries(2, "x"), &updated));
    // The leftover gets the very bytes of the .dat. If it were taken for the new list, the two
    // would match and the old list would stay.
    xeld_test::WriteFile(kUdfTmp, xeld_test::ReadFile(XELD_VASKEN_LIST_UDF_FILE));
    updated = 0;
    ASSERT_EQ(0, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, {}, &updated));
    EXPECT_EQ(1, updated);
    EXPECT_FALSE(xeld_test::FileExists(XELD_VASKEN_LIST_UDF_FILE));
    EXPECT_FALSE(xeld_test::FileExists(kUdfTmp));
}

// A list that cannot be put in place returns the negated error, deletes its ".tmp" file, keeps
// the old ".dat" and does not count as an update.
TEST_F(VaskenListTest, FailuresKeepTheOldFile) {
    // ELOOP and ENXIO come from the open itself. A followed link would reach /dev/full and fail
    // later with ENOSPC, and a blocking open of a FIFO without a reader would hang the test.
    struct Case {
        const char *name;
        void (*arrange)();
        int error;
        const char *line;
        bool tmp_stays;  // a directory is not removed
    } cases[] = {
        {"directory at the tmp path", [] { ASSERT_EQ(0, mkdir(kVkfTmp, 0700)); }, EISDIR,
         "[write_vasken_list_data] Open file VaskenListVKF.tmp failed: Is a directory(21)", true},
        // The list is never written through a link or into a FIFO at its temporary name.
        {"link at the tmp path", [] { ASSERT_EQ(0, symlink("/dev/full", kVkfTmp)); }, ELOOP,
         "[write_vasken_list_data] Open file VaskenListVKF.tmp failed: Too many levels of symbolic links(40)", false},
        {"FIFO at the tmp path", [] { ASSERT_EQ(0, mkfifo(kVkfTmp, 0600)); }, ENXIO,
         "[write_vasken_list_data] Open file VaskenListVKF.tmp failed: No such device or address(6)", false},
        {"file size limit",
         [] {
             // getrlimit overwrites both starting values, then only the soft limit drops; with the
             // hard limit untouched, an unprivileged process may raise it again. Eight bytes hold
             // the count and 4 bytes of the first entry, so the failure comes while an entry is
             // written.
             struct rlimit small = {8, RLIM_INFINITY};
             ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &small));
             small.rlim_cur = 8;
             ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
         },
         EFBIG, "[write_vasken_list_data] Write entry to file VaskenListVKF.tmp failed: File too large(27)", false},
    };
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int updated = 0;
        ASSERT_EQ(0, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, Entries(1, "old"), &updated));
        const std::string old = xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE);
        c.arrange();

        updated = 0;
        EXPECT_EQ(-c.error, write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, Entries(2, "new"), &updated));
        // Restored before the checks, because the limit holds for the whole process and would also
        // stop the next case from writing its old list.
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
        EXPECT_EQ(0, updated);
        EXPECT_EQ(old, xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE));
        EXPECT_EQ(1u, log_.Count(LOG_ERR, c.line));
        EXPECT_TRUE(log_.Contains("[write_vasken_list_data] Write VaskenListVKF.tmp failed, delete it."));
        struct stat st;
        EXPECT_EQ(c.tmp_stays, lstat(kVkfTmp, &st) == 0);
        // Removes the directory of the first case so that the next can use the name; in the other
        // cases nothing is left and the error is ignored.
        rmdir(kVkfTmp);
    }
    signal(SIGXFSZ, SIG_DFL);

    // The ".dat" cannot be replaced: a directory stands there.
    ASSERT_EQ(0, mkdir(XELD_VASKEN_LIST_UDF_FILE, 0700));
    int updated = 0;
    EXPECT_EQ(-EISDIR, write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, Entries(1, "x"), &updated));
    EXPECT_EQ(0, updated);
    EXPECT_FALSE(xeld_test::FileExists(kUdfTmp));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[write_vasken_list_data] Move VaskenListUDF.tmp to VaskenListUDF.dat failed"));
}

// Two pushes at once: the files at the end are one push's, byte for byte, and while a push holds
// the conversion lock they stay its own. A VM conversion reads the CPU label meanwhile.
TEST_F(VaskenListTest, ConcurrentConversionsLeaveWholeFiles) {
    const int kEntries = 1500, kRounds = 30;
    std::string objects[2];
    for (int i = 0; i < kEntries; i++) {
        objects[0] += Object("ruleName='first' filterCRC='" + std::to_string(i) + "'");
        objects[1] += Object("ruleName='second' filterCRC='" + std::to_string(i) + "' sourceType='" +
                             std::to_string(i % 2) + "'");
    }
    std::unique_ptr<CAmGlobalConfig> configs[2] = {Parse<CAmGlobalConfig>(Document(objects[0])),
                                                   Parse<CAmGlobalConfig>(Document(objects[1]))};
    configs[0]->cpuUsage = "EL";
    configs[1]->cpuUsage = "L";
    std::unique_ptr<CAmVmConfig> vm = ParseFile<CAmVmConfig>(kSampleGuestDocument);

    // Each list's files, written alone first.
    std::string expected[2][2];
    for (int k = 0; k < 2; k++) {
        GlobalRecord g(convert_global_config(*configs[k], 1, nullptr));
        ASSERT_TRUE(g);
        for (int f = 0; f < 2; f++) {
            const char *path = f == 0 ? XELD_VASKEN_LIST_VKF_FILE : XELD_VASKEN_LIST_UDF_FILE;
            // A list may leave one of the files absent. Its expected text then stays empty, and
            // the final check turns a missing file into the same empty text.
            if (xeld_test::FileExists(path)) expected[k][f] = xeld_test::ReadFile(path);
        }
    }

    // The first thread pushes as the push does, holding the conversion lock around its conversion
    // and what follows; the second calls the conversion alone.
    std::atomic<bool> failed{false};
    auto push = [&] {
        for (int round = 0; round < kRounds; round++) {
            // The lock is recursive, so a conversion can take it again on the thread that already
            // holds it. The read must stay under the guard, or the other thread could replace the
            // file between conversion and comparison.
            std::lock_guard<std::recursive_mutex> pushing(amConfigConvertLock);
            GlobalRecord g(convert_global_config(*configs[0], 1, nullptr));
            if (!g || xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE) != expected[0][0]) failed = true;
        }
    };
    auto convert = [&] {
        for (int round = 0; round < kRounds; round++) {
            GlobalRecord g(convert_global_config(*configs[1], 1, nullptr));
            if (!g) failed = true;
        }
    };
    auto read_label = [&] {
        for (int round = 0; round < kRounds; round++) {
            VmRecord record(convert_vm_config("0000-0000-0000", *vm, 1));
            if (!record) failed = true;
        }
    };
    // Nothing between here and the joins may leave the test, since destroying a std::thread that
    // is still joinable ends the process. The threads only set the atomic flag, which is checked
    // once they are done.
    std::thread first(push), second(convert), reader(read_label);
    first.join();
    second.join();
    reader.join();
    EXPECT_FALSE(failed);

    const std::string vkf = xeld_test::ReadFile(XELD_VASKEN_LIST_VKF_FILE);
    // Either thread may finish last. The VKF bytes name the winner and the UDF file must belong to
    // the same one; a mixture matches neither list and is reported against the second.
    const int last = vkf == expected[0][0] ? 0 : 1;
    EXPECT_EQ(expected[last][0], vkf);
    EXPECT_EQ(expected[last][1], xeld_test::FileExists(XELD_VASKEN_LIST_UDF_FILE)
                                     ? xeld_test::ReadFile(XELD_VASKEN_LIST_UDF_FILE)
                                     : std::string());
    EXPECT_FALSE(xeld_test::FileExists(kVkfTmp));
    EXPECT_FALSE(xeld_test::FileExists(kUdfTmp));
}

}  // namespace
