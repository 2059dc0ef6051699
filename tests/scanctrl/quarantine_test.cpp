// Quarantining files in a real tree with the stand-in engine and the file plug-in: the limits and
// the full notice, the local and guest paths, the long-path file, the force ticks, the copy cache,
// the failures (nothing left behind, the lock free again) and the removal of the infected file.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <atomic>

#include "quarantine_fixture.h"
#include "scanctrl_hash.h"
#include "xeld_dedup_cache.h"

namespace qtn_test {
namespace {

std::string Bytes(size_t n, unsigned seed = 7) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = (char)((i * 131 + seed) ^ (i >> 7));
    return bytes;
}

uint64_t BlocksKb(uint64_t bytes) { return (bytes + 4095) / 4096 * 4; }

bool IsMkstempId(const std::string &id) {
    if (id.size() != 6) return false;
    for (char c : id)
        if (!isalnum((unsigned char)c)) return false;
    return true;
}

void Configure(int32_t max_file_b, int32_t max_space_mb, int32_t auto_purge) {
    xeld_global_config config = {};
    config.max_quarantined_file_size_b = max_file_b;
    config.max_quarantined_space_mb = max_space_mb;
    config.max_guest_quarantined_space_mb = 1;  // takes no part in any check
    config.auto_purge_quarantine = auto_purge;
    quarantine_set_config(&config);
}

sk_file_plugin_options Failing(uint32_t ops, int32_t code = 0, int32_t after = 0, uint32_t omit = 0) {
    sk_file_plugin_options o = {};
    o.fail = ops;
    o.fail_code = code;
    o.fail_after = after;
    o.omit = omit;
    return o;
}

TEST_F(QuarantineTest, FileSizeAndSpaceLimits) {
    struct Row {
        const char *what;
        size_t bytes;
        int32_t max_file_b, max_space_mb, auto_purge;
        uint64_t used_kb;
        int rc;
    } rows[] = {
        {"exactly the file-size limit", 100000, 100000, 10, 0, 0, 0},
        {"one byte above it", 100001, 100000, 10, 0, 0, QTN_RC_NO_ROOM},
        {"usage and blocks one below the space limit", 4096, 100000, 1, 0, 1019, 0},
        {"usage and blocks equal to the space limit", 4096, 100000, 1, 0, 1020, QTN_RC_NO_ROOM},
        {"auto-purge skips the space check", 4096, 100000, 1, 1, 5000, 0},
        {"auto-purge keeps the file-size limit", 100001, 100000, 10, 1, 0, QTN_RC_NO_ROOM},
        {"a negative file-size setting is no limit", 200000, -1, 10, 0, 0, 0},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Configure(row.max_file_b, row.max_space_mb, row.auto_purge);
        qtn_status.used_kb = row.used_kb;
        const std::string content = Bytes(row.bytes);
        const std::string path = MakeFile("limit" + std::to_string(n++), content);
        const std::set<std::string> before = Entries();
        Outcome out = Quarantine(path, kLocal);
        EXPECT_EQ(row.rc, out.rc);
        if (row.rc == 0) {
            EXPECT_TRUE(IsMkstempId(out.id)) << out.id;
            EXPECT_EQ(row.used_kb + EntryKb(kLocal, out.id), qtn_status.used_kb.load());
            EXPECT_FALSE(xeld_test::FileExists(path));
        } else {
            EXPECT_EQ("", out.id);
            EXPECT_EQ(before, Entries());
            EXPECT_EQ(row.used_kb, qtn_status.used_kb.load());
            EXPECT_EQ(content, xeld_test::ReadFile(path));
            EXPECT_TRUE(log_.Contains("qtn space check failed"));
        }
    }
}

// Sparse files above 32 bits: the plug-in's 64-bit size is the one believed, and a plug-in that
// has only the 32-bit one reports a negative size, which no setting lets through.
TEST_F(QuarantineTest, SizeAboveThirtyTwoBits) {
    struct Row {
        const char *what;
        int64_t bytes;
        uint32_t omit;
        int32_t max_file_b, auto_purge;
    } rows[] = {
        {"4 GiB and 10 bytes, whose 32-bit size is 10", (4ll << 30) + 10, 0, 100000, 0},
        {"3 GiB through the 32-bit size alone", 3ll << 30, SK_FILE_OP_GET_SIZE_EX, -1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Configure(row.max_file_b, 10, row.auto_purge);
        const std::string path = MakeFile("sparse", "");
        ASSERT_EQ(0, truncate(path.c_str(), row.bytes));
        sk_file_plugin_options options = Failing(0, 0, 0, row.omit);
        Outcome out = Quarantine(path, kLocal, 0, &options);
        EXPECT_EQ(QTN_RC_NO_ROOM, out.rc);
        EXPECT_EQ("", out.id);
        EXPECT_TRUE(Entries().empty());
        EXPECT_EQ(row.bytes, Stat(path).st_size);
    }
}

TEST_F(QuarantineTest, TwoRefusalsSendOneNoticeAndTwoResetsReArmIt) {
    Configure(100000, 1, 0);
    qtn_status.used_kb = 1024;
    const std::string path = MakeFile("big", Bytes(5000));
    auto refuse = [&] { EXPECT_EQ(QTN_RC_NO_ROOM, Quarantine(path, kGuest).rc); };

    refuse();
    refuse();
    std::vector<Notice> notices = Notices();
    ASSERT_EQ(1u, notices.size());
    const Notice &n = notices[0];
    EXPECT_EQ(XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, n.event_id);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_SCANCTRL, n.src);
    EXPECT_EQ(0u, n.synchronous);
    EXPECT_TRUE(n.released_with_free);
    EXPECT_EQ(sizeof(xeld_qtn_full_t), n.payload_size);
    xeld_qtn_full_t expected = {};
    strcpy(expected.uuid, kGuest);
    expected.scope = 0;
    expected.used_kb = 1024;
    expected.max_space_mb = 1;
    expected.file_size = 5000;
    EXPECT_EQ(0, memcmp(&expected, &n.record, sizeof expected)) << "the record, padding zeroed";
    EXPECT_EQ(1, qtn_status.full_state.load());

    quarantine_reset_status();
    EXPECT_EQ(2, qtn_status.full_state.load());
    refuse();
    EXPECT_EQ(1u, Notices().size()) << "a notice is still pending";
    quarantine_reset_status();
    EXPECT_EQ(0, qtn_status.full_state.load());
    quarantine_reset_status();
    EXPECT_EQ(0, qtn_status.full_state.load());
    refuse();
    EXPECT_EQ(2u, Notices().size());
    EXPECT_EQ(1, qtn_status.full_state.load());
}

// Every local file is copied from the scan's open into the working file and encoded from there:
// the backup names the working file, the ".inf" keeps the path (real_path beside the path the
// lines name), owner and group come from the attribute record, or, for a plug-in without one,
// from the name in the file's folder (permission bits only then); the original is removed.
TEST_F(QuarantineTest, LocalFileCopiedFromTheScansOpen) {
    struct Row {
        const char *what;
        uint32_t omit;
        mode_t kept_mode;
    } rows[] = {
        {"the attribute record", 0, 02640},
        {"no attribute operation", SK_FILE_OP_GET_ATTRIBUTE, 0640},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string content = Bytes(5000, (unsigned)n);
        const std::string real = MakeFile("victim" + std::to_string(n++), content);
        ASSERT_EQ(0, chown(real.c_str(), 1234, 2345)) << "the tests run as root";
        ASSERT_EQ(0, chmod(real.c_str(), 02640));
        const std::string shown = "/shown/victim";
        const uint64_t used = qtn_status.used_kb.load();
        const size_t hash_lines = log_.Count(LOG_INFO, "[SCAN/5CA1AB1E] fileSHA1=");

        sk_file_plugin_options options = Failing(0, 0, 0, row.omit);
        Outcome out = Quarantine(real, kLocal, 0, &options, shown, real);
        ASSERT_EQ(0, out.rc);
        ASSERT_TRUE(IsMkstempId(out.id)) << out.id;
        const std::string base = Folder(kLocal) + "/" + out.id;
        EXPECT_TRUE(xeld_test::FileExists(base + ".qtn"));
        EXPECT_EQ(real + '\0', xeld_test::ReadFile(base + ".inf"));
        EXPECT_FALSE(xeld_test::FileExists(base)) << "no working file left";
        EXPECT_FALSE(xeld_test::FileExists(real));
        struct stat st = Stat(base + ".qtn");
        EXPECT_EQ(1234u, st.st_uid);
        EXPECT_EQ(2345u, st.st_gid);
        EXPECT_EQ(st.st_size, out.size);
        SKBackupFileInfo info = BackupInfo(base + ".qtn");
        EXPECT_STREQ(("../guests/" + std::string(kLocal) + "/quarantined/" + out.id).c_str(), info.FileName);
        EXPECT_EQ(row.kept_mode, (mode_t)info.FileAttrib & 07777);
        EXPECT_EQ(content, Decoded(base + ".qtn"));
        EXPECT_EQ(used + EntryKb(kLocal, out.id), qtn_status.used_kb.load());
        EXPECT_GT(qtn_status.last_update.load(), 0);
        EXPECT_EQ(hash_lines + 1, log_.Count(LOG_INFO, "[SCAN/5CA1AB1E] fileSHA1=")) << "the hashes line";
        EXPECT_LE(1u, log_.Count("target=" + shown));
    }
}

// A local file whose path cannot be examined is copied through the plug-in and given the owner,
// group and mode of the plug-in's attribute record; the ".inf" keeps the path, which the backup,
// made from the working file, does not.
TEST_F(QuarantineTest, LocalFileOutOfReachIsCopiedWithItsAttributes) {
    const std::string content = Bytes(40000);
    const std::string file = MakeFile("hidden", content, 0604);
    ASSERT_EQ(0, chown(file.c_str(), 1234, 2345));

    Outcome out = Quarantine(file, kLocal, 0, nullptr, "/not/here/hidden");
    ASSERT_EQ(0, out.rc);
    EXPECT_EQ((std::set<std::string>{out.id + ".qtn", out.id + ".inf"}), Entries());
    const std::string kept = Folder(kLocal) + "/" + out.id + ".inf";
    EXPECT_EQ(std::string("/not/here/hidden") + '\0', xeld_test::ReadFile(kept));
    EXPECT_EQ(0600u, Stat(kept).st_mode & 07777);
    const std::string backup = Folder(kLocal) + "/" + out.id + ".qtn";
    struct stat st = Stat(backup);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(2345u, st.st_gid);
    SKBackupFileInfo info = BackupInfo(backup);
    EXPECT_EQ(0604, info.FileAttrib & 07777);
    EXPECT_EQ(content, Decoded(backup));
    EXPECT_FALSE(xeld_test::FileExists(file));
}

// The attribute record of a plug-in that does not tell which file it has open.
std::atomic<int (*)(int64_t, int32_t, void *, int32_t *)> g_true_attributes{nullptr};
int AttributesWithoutIdentity(int64_t handle, int32_t request, void *record, int32_t *length) {
    int rc = g_true_attributes.load()(handle, request, record, length);
    if (rc == 0) memset(static_cast<char *>(record) + SK_ATTR_DEV_OFFSET, 0, 16);
    return rc;
}

// A local file whose path names another file by the time it is quarantined, or nothing, or one
// whose plug-in does not tell which file it has open: the scanned bytes are copied through the
// plug-in, the ".inf" keeps the path, whatever the path names is left alone while the scanned file
// is emptied through the plug-in, and a restore brings the scanned bytes back to the path.
TEST_F(QuarantineTest, LocalFileNoLongerAtItsPathIsCopiedAndRestoredThere) {
    struct Row {
        const char *what;
        bool moved_over, removed, unknown_identity;
    } rows[] = {
        {"another file moved over it", true, false, false},
        {"removed", false, true, false},
        {"a plug-in that does not tell which file it has open", false, false, true},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string content = Bytes(7000, (unsigned)n);
        const std::string file = MakeFile("swapped" + std::to_string(n++), content, 0640);
        // A descriptor of the test's own shows the scanned file (a second name would keep it from
        // being emptied).
        const int kept = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        SKIOPlugIn *plugin = sk_file_plugin_open(file.c_str(), nullptr);
        ASSERT_NE(nullptr, plugin);
        if (row.unknown_identity) {
            g_true_attributes = plugin->cf_GetAttribute;
            plugin->cf_GetAttribute = AttributesWithoutIdentity;
        }
        if (row.moved_over) {
            const std::string other = MakeFile("other", "the user's new file");
            ASSERT_EQ(0, rename(other.c_str(), file.c_str()));
        }
        if (row.removed) {
            ASSERT_EQ(0, unlink(file.c_str()));
        }
        xeld_scan_result *result = NewResult(file, kLocal);
        char id[QTN_ID_SIZE] = {};
        int64_t size = -1;
        EXPECT_EQ(0, quarantine_file(plugin, result, id, &size, 0));
        xeld_event_free_ioplugin(plugin);
        xeld_event_free_scan_result(result);

        const std::string base = Folder(kLocal) + "/" + id;
        EXPECT_EQ((std::set<std::string>{std::string(id) + ".qtn", std::string(id) + ".inf"}), Entries());
        EXPECT_EQ(content, Decoded(base + ".qtn"));
        EXPECT_EQ(file + '\0', xeld_test::ReadFile(base + ".inf"));
        EXPECT_EQ(0640, BackupInfo(base + ".qtn").FileAttrib & 07777);
        const bool swapped = row.moved_over || row.removed;
        std::string seen(content.size(), '\0');
        seen.resize((size_t)std::max<ssize_t>(0, pread(kept, &seen[0], seen.size(), 0)));
        close(kept);
        EXPECT_EQ(swapped ? "" : content, seen) << "emptied only when it could not be removed";
        EXPECT_EQ(row.moved_over, xeld_test::FileExists(file));
        if (row.moved_over) {
            EXPECT_EQ("the user's new file", xeld_test::ReadFile(file));
            ASSERT_EQ(0, rename(file.c_str(), (file + ".aside").c_str()));
        }
        EXPECT_EQ(swapped ? 1u : 0u, log_.Count(LOG_WARNING, file + " no longer names the file scanned"));

        EXPECT_EQ(0, restore_file(id));
        EXPECT_EQ(content, xeld_test::ReadFile(file));
        EXPECT_TRUE(Entries().empty());
    }
}

// A guest's file is always copied through the plug-in, also when its path exists here.
TEST_F(QuarantineTest, GuestFileCopiedThroughThePlugIn) {
    const std::string content = Bytes(3 * 16384 + 123);
    const std::string file = MakeFile("guest-file", content);

    Outcome out = Quarantine(file, kGuest);
    ASSERT_EQ(0, out.rc);
    ASSERT_TRUE(IsMkstempId(out.id)) << out.id;
    EXPECT_EQ(std::set<std::string>{out.id + ".qtn"}, Entries(kGuest));
    const std::string backup = Folder(kGuest) + "/" + out.id + ".qtn";
    EXPECT_STREQ(("../guests/" + std::string(kGuest) + "/quarantined/" + out.id).c_str(), BackupInfo(backup).FileName)
        << "encoded from the working file";
    EXPECT_EQ(content, Decoded(backup));
    EXPECT_EQ(Stat(backup).st_size, out.size);
    EXPECT_FALSE(xeld_test::FileExists(file));
    EXPECT_EQ(EntryKb(kGuest, out.id), qtn_status.used_kb.load());
    EXPECT_EQ(0u, log_.Count("force tick"));
}

// Every entry is charged the blocks its backup takes, an empty file's too (the backup has a head).
TEST_F(QuarantineTest, EmptyAndOneByteFilesCount) {
    for (size_t bytes : {0u, 1u, 4096u, 4097u}) {
        SCOPED_TRACE(bytes);
        qtn_status.used_kb = 100;
        Outcome out = Quarantine(MakeFile("n" + std::to_string(bytes), Bytes(bytes)), kGuest);
        ASSERT_EQ(0, out.rc);
        EXPECT_LE(BlocksKb(bytes) + 4 * (bytes % 4096 == 0), EntryKb(kGuest, out.id));
        EXPECT_EQ(100 + EntryKb(kGuest, out.id), qtn_status.used_kb.load());
    }
}

// Many small entries under a small limit: each is charged at once what the recount finds of it
// (the backup's blocks and the ".inf"'s), so the usage never runs past the limit by more than the
// last entry's head room, and the recount agrees with the running count after every entry.
TEST_F(QuarantineTest, TheSpaceLimitHoldsWithManySmallEntries) {
    Configure(100000, 1, 0);
    qtn_status.used_kb = 0;
    int made = 0, refused = 0;
    for (int n = 0; n < 400 && refused == 0; n++) {
        Outcome out = Quarantine(MakeFile("small" + std::to_string(n), Bytes(100, (unsigned)n)), kLocal);
        if (out.rc == QTN_RC_NO_ROOM) {
            refused++;
            continue;
        }
        ASSERT_EQ(0, out.rc);
        made++;
        const uint64_t running = qtn_status.used_kb.load();
        quarantine_check_usage();
        ASSERT_EQ(qtn_status.used_kb.load(), running) << "after " << made << " entries";
    }
    EXPECT_EQ(1, refused);
    EXPECT_LE(qtn_status.used_kb.load(), 1024u + 8u);
    EXPECT_EQ((size_t)made * 2, Entries().size());
}

// The ".inf" of a local quarantine keeps the whole path, short or long: the backup names the
// working file.
TEST_F(QuarantineTest, LongPathFile) {
    for (size_t length : {1023u, 1024u, 3000u}) {
        SCOPED_TRACE(length);
        const std::string path = LongPath(length);
        ASSERT_EQ(length, path.size());
        xeld_test::WriteFile(path, "long");
        Outcome out = Quarantine(path, kLocal);
        ASSERT_EQ(0, out.rc);
        const std::string info = Folder(kLocal) + "/" + out.id + ".inf";
        EXPECT_EQ(path + '\0', xeld_test::ReadFile(info));
        EXPECT_EQ(0600u, Stat(info).st_mode & 07777);
    }
}

// An encoding of 2.5 ticks: two force ticks, the waiting thread reading the file through the
// plug-in while it waits. The tick is shortened from 10 seconds in the same ratio.
TEST_F(QuarantineTest, ForceTicksWhileAGuestFileEncodes) {
    qtn_force_tick_ms = 400;
    setenv("XELD_SK_ENCODE_DELAY_MS", "1000", 1);
    Outcome out = Quarantine(MakeFile("slow", Bytes(10000)), kGuest);
    EXPECT_EQ(0, out.rc);
    EXPECT_EQ(2u, log_.Count(LOG_INFO, "quarantine_file(): force tick"));
}

TEST_F(QuarantineTest, SuspiciousFileBackupsThroughTheCopyCache) {
    dedup_cache_standin_reset(5);
    const std::string content = Bytes(9000);
    const std::string file = MakeFile("suspicious", content);

    // Miss: a copy under the cache's name; the file itself stays.
    Outcome miss = Quarantine(file, kGuest, 1);
    ASSERT_EQ(0, miss.rc);
    ASSERT_EQ(26u, miss.id.size()) << miss.id;
    EXPECT_EQ(std::set<std::string>{miss.id + ".qtn"}, Entries(kGuest));
    const std::string backup = Folder(kGuest) + "/" + miss.id + ".qtn";
    EXPECT_EQ(Stat(backup).st_size, miss.size);
    EXPECT_EQ(content, Decoded(backup));
    EXPECT_EQ(content, xeld_test::ReadFile(file));
    const uint64_t used = qtn_status.used_kb.load();
    EXPECT_EQ(EntryKb(kGuest, miss.id), used);

    // Hit: nothing copied, no id, no size.
    Outcome hit = Quarantine(file, kGuest, 1);
    EXPECT_EQ(0, hit.rc);
    EXPECT_EQ("(untouched)", hit.id);
    EXPECT_EQ(-12345, hit.size);
    EXPECT_TRUE(log_.Contains("SoDedupCache HIT: give up copying file " + file));

    // Expired: the existing copy reported again, nothing copied.
    dedup_cache_ttl = 0;
    Outcome expired = Quarantine(file, kGuest, 1);
    EXPECT_EQ(0, expired.rc);
    EXPECT_EQ(miss.id, expired.id);
    EXPECT_EQ(miss.size, expired.size);

    // Errors of the cache, and a miss that names no file of the folder: nothing copied, 0.
    for (const char *status : {"0xe0000009", "0xe0000001"}) {
        SCOPED_TRACE(status);
        setenv("XELD_DEDUP_FORCE_STATUS", status, 1);
        Outcome error = Quarantine(file, kGuest, 1);
        EXPECT_EQ(0, error.rc);
        EXPECT_EQ("(untouched)", error.id);
        EXPECT_EQ(-12345, error.size);
        EXPECT_TRUE(log_.Contains("SoDedupCache Error: status=0x"));
    }
    unsetenv("XELD_DEDUP_FORCE_STATUS");
    EXPECT_EQ(std::set<std::string>{miss.id + ".qtn"}, Entries(kGuest));
    EXPECT_EQ(used, qtn_status.used_kb.load());

    xeld_scan_result *bare = NewResult(file, kGuest);
    xeld_event_free_virus_info(bare);
    EXPECT_EQ(-1, Quarantine(file, bare, 1).rc);
    xeld_event_free_scan_result(bare);
    EXPECT_TRUE(log_.Contains("No virus_info for querying dedup cache"));
}

// A name the copy cache hands out anew while another entry's ".meta" or ".inf" of that name is
// there is not taken: nothing copied under it, the other entry's file left as it was.
TEST_F(QuarantineTest, ASuspiciousFileBackupTakesNoNameAnEntryHolds) {
    const std::string file = MakeFile("suspicious", Bytes(4000));
    for (const char *held : {".meta", ".inf"}) {
        SCOPED_TRACE(held);
        dedup_cache_standin_reset(7);
        Outcome first = Quarantine(file, kGuest, 1);
        ASSERT_EQ(0, first.rc);
        const std::string base = Folder(kGuest) + "/" + first.id;
        ASSERT_EQ(0, unlink((base + ".qtn").c_str()));
        xeld_test::WriteFile(base + held, "another entry's");
        dedup_cache_standin_reset(7);  // the same name again, as a miss
        Outcome again = Quarantine(file, kGuest, 1);
        EXPECT_NE(0, again.rc);
        EXPECT_TRUE(log_.Contains("is an entry's name already, give up copying file " + file));
        EXPECT_EQ(std::set<std::string>{first.id + held}, Entries(kGuest));
        EXPECT_EQ("another entry's", xeld_test::ReadFile(base + held));
        ASSERT_EQ(0, unlink((base + held).c_str()));
    }
}

TEST_F(QuarantineTest, HashesComputedWhenMissing) {
    const std::string content = Bytes(3000);
    const std::string file = MakeFile("unhashed", content);
    unsigned char digest[20];
    EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha1(), nullptr);

    xeld_scan_result *result = NewResult(file, kGuest, false);
    result->size = content.size();
    result->hash_config = {1, 1u << 20, XELD_HASH_SHA1};
    EXPECT_EQ(0, Quarantine(file, result).rc);
    EXPECT_TRUE(log_.Contains("fileSHA1=" + xeld_test::Hex(digest, 20) + ", pathSHA1="));
    xeld_event_free_scan_result(result);

    // A file above the hash limit: the hash code, nothing made.
    const std::string other = MakeFile("unhashable", content);
    result = NewResult(other, kGuest, false);
    result->size = content.size();
    result->hash_config = {1, 10, XELD_HASH_SHA1};
    EXPECT_EQ(SCTRL_HASH_FILE_TOO_LARGE, Quarantine(other, result).rc);
    xeld_event_free_scan_result(result);
    EXPECT_TRUE(log_.Contains("Calculate quarantine SHA1 failed: ret=2, target=" + other));
    EXPECT_EQ(1u, Entries(kGuest).size());
    EXPECT_EQ(content, xeld_test::ReadFile(other));
}

// A VM id that is not a folder name fails before any path is built from it.
TEST_F(QuarantineTest, VmIdThatIsNoFolderName) {
    auto count_files = [&] {
        size_t n = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(root_); it != decltype(it)(); ++it) n++;
        return n;
    };
    const std::string file = MakeFile("any", "x");
    const size_t before = count_files();
    for (const char *vm : {"", ".", "..", "../am", "a/b", "/tmp"}) {
        SCOPED_TRACE(vm);
        for (int backup : {0, 1}) {
            EXPECT_EQ(QTN_RC_CREATE_FAILED, Quarantine(file, vm, backup).rc);
            EXPECT_EQ(before, count_files());
        }
    }
    EXPECT_EQ("x", xeld_test::ReadFile(file));
}

// The lie of a plug-in whose file shrank after its size was taken: 8192 bytes more than there are.
std::atomic<int (*)(int64_t, int64_t *)> g_true_size{nullptr};
int GrownSize(int64_t handle, int64_t *size) {
    int rc = g_true_size.load()(handle, size);
    *size += 8192;
    return rc;
}

// Each failure returns its code, leaves the folder as it was and the file untouched, counts
// nothing, and frees the lock: the next quarantine goes through.
TEST_F(QuarantineTest, FailuresLeaveNothingBehind) {
    struct Row {
        const char *what;
        const char *vm;
        size_t bytes;
        sk_file_plugin_options options;
        const char *sk_fail;   // XELD_SK_FAIL
        bool out_of_reach;     // the result names a path that cannot be examined
        bool long_path;
        int twist;             // 1: the file shrinks; 2: it is rewritten in place after the open
        int rc;
    } rows[] = {
        {"size unavailable", kGuest, 100, Failing(SK_FILE_OP_GET_SIZE_EX, -41), nullptr, false, false, false, -41},
        {"seek fails", kGuest, 100, Failing(SK_FILE_OP_SEEK, -42), nullptr, false, false, false, -42},
        {"read fails", kGuest, 100, Failing(SK_FILE_OP_READ), nullptr, false, false, false, QTN_RC_COPY_FAILED},
        {"read fails midway", kGuest, 40000, Failing(SK_FILE_OP_READ, 0, 1), nullptr, false, false, false,
         QTN_RC_COPY_FAILED},
        {"the file ends early", kGuest, 5000, {}, nullptr, false, false, true, QTN_RC_COPY_FAILED},
        {"local copy, read fails", kLocal, 100, Failing(SK_FILE_OP_READ), nullptr, true, false, false,
         QTN_RC_COPY_FAILED},
        {"attribute callback fails", kLocal, 100, Failing(SK_FILE_OP_GET_ATTRIBUTE, -33), nullptr, true, false, false,
         -33},
        {"no attribute operation and a path out of reach", kLocal, 100, Failing(0, 0, 0, SK_FILE_OP_GET_ATTRIBUTE),
         nullptr, true, false, 0, -1},
        {"rewritten in place since the open", kLocal, 100, {}, nullptr, false, false, 2, QTN_RC_COPY_FAILED},
        {"guest encoding fails", kGuest, 100, {}, "SKEncBackupFile=-2", false, false, false, QTN_RC_ENCODE_FAILED},
        {"local encoding fails", kLocal, 100, {}, "SKEncBackupFile=-3", false, false, false, QTN_RC_ENCODE_FAILED},
        {"encoding fails with its own code", kLocal, 100, {}, "SKEncBackupFile=-9", false, false, false, -9},
        {"encoding of a long path fails", kLocal, 100, {}, "SKEncBackupFile=-1", false, true, false,
         QTN_RC_ENCODE_FAILED},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        qtn_status.used_kb = 40;
        const std::string content = Bytes(row.bytes);
        const std::string file = row.long_path ? LongPath(1500) : MakeFile("f" + std::to_string(n++), content);
        if (row.long_path) xeld_test::WriteFile(file, content);
        const std::string shown = row.out_of_reach ? "/not/here" : file;
        if (row.sk_fail) setenv("XELD_SK_FAIL", row.sk_fail, 1);
        const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        if (row.twist == 2) {
            ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), long_ago, 0));
        }

        xeld_scan_result *result = NewResult(shown, row.vm);
        SKIOPlugIn *plugin = sk_file_plugin_open(file.c_str(), &row.options);
        ASSERT_NE(nullptr, plugin);
        if (row.twist == 1) {
            g_true_size = plugin->cf_GetSizeEx;
            plugin->cf_GetSizeEx = GrownSize;
        }
        if (row.twist == 2) xeld_test::WriteFile(file, content);  // the same bytes, a new time
        char id[QTN_ID_SIZE] = "(untouched)";
        int64_t size = -1;
        EXPECT_EQ(row.rc, quarantine_file(plugin, result, id, &size, 0));
        xeld_event_free_ioplugin(plugin);
        xeld_event_free_scan_result(result);
        unsetenv("XELD_SK_FAIL");

        EXPECT_TRUE(Entries(row.vm).empty());
        EXPECT_EQ(content, xeld_test::ReadFile(file));
        EXPECT_EQ(40u, qtn_status.used_kb.load());
        EXPECT_EQ(0, Quarantine(MakeFile("next", "next"), row.vm).rc) << "the lock is free again";
        for (const std::string &name : Entries(row.vm)) unlink((Folder(row.vm) + "/" + name).c_str());
    }
    EXPECT_TRUE(log_.Contains("[SCAN] quarantine failed "));
    EXPECT_TRUE(log_.Contains("cf_Read() 0 Bytes (sz = 8192)."));
    EXPECT_TRUE(log_.Contains("quarantine failed - copy_filte_attr() = -33"));
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, " changed since its scan opened it: left alone, not quarantined"));
    EXPECT_TRUE(log_.Contains("[SCAN]  quarantine_file(): SKEncBackupFile() failed.: -9"));
}

// Writes that fail, made so by a file-size limit: the working file's copy gives -97 and the
// long-path file's write -97, each with everything of the entry removed.
TEST_F(QuarantineTest, WriteFailures) {
    signal(SIGXFSZ, SIG_IGN);
    struct Row {
        const char *what;
        const char *vm;
        size_t bytes;
        rlim_t limit;
        bool long_path;
    } rows[] = {
        {"the working file", kGuest, 9000, 4096, false},
        {"the long-path file", kLocal, 10, 512, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string content = Bytes(row.bytes);
        const std::string file = row.long_path ? LongPath(1100) : MakeFile("w", content);
        xeld_test::WriteFile(file, content);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limited = saved;
        limited.rlim_cur = row.limit;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
        Outcome out = Quarantine(file, row.vm);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(QTN_RC_WRITE_FAILED, out.rc);
        EXPECT_TRUE(Entries(row.vm).empty());
        EXPECT_EQ(content, xeld_test::ReadFile(file));
        EXPECT_EQ(0u, qtn_status.used_kb.load());
    }
    EXPECT_TRUE(log_.Contains("quarantine failed - save_qnt_info("));
}

// After the backup is made and counted the infected file goes through replace, else set-size;
// when both fail the backup stays, counted, and their code comes back.
TEST_F(QuarantineTest, InfectedFileRemovedElseEmptied) {
    struct Row {
        const char *what;
        sk_file_plugin_options options;
        int rc;
        bool removed, emptied;
    } rows[] = {
        {"replaced by nothing", {}, 0, true, false},
        {"replace fails", Failing(SK_FILE_OP_REPLACE, -21), 0, false, true},
        {"no replace in the record", Failing(0, 0, 0, SK_FILE_OP_REPLACE), 0, false, true},
        {"replace and set-size fail", Failing(SK_FILE_OP_REPLACE | SK_FILE_OP_SET_SIZE, -23), -23, false, false},
        {"a head-only record", {0, 0, 0, 0, SK_IOPLUGIN_HEAD_SIZE}, -1, false, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        qtn_status.used_kb = 0;
        const std::string content = Bytes(6000);
        const std::string file = MakeFile("i" + std::to_string(n++), content);
        const std::set<std::string> before = Entries(kGuest);
        Outcome out = Quarantine(file, kGuest, 0, &row.options);
        EXPECT_EQ(row.rc, out.rc);
        EXPECT_TRUE(IsMkstempId(out.id)) << out.id;
        EXPECT_EQ(before.size() + 1, Entries(kGuest).size());
        EXPECT_TRUE(xeld_test::FileExists(Folder(kGuest) + "/" + out.id + ".qtn"));
        EXPECT_EQ(EntryKb(kGuest, out.id), qtn_status.used_kb.load());
        if (row.removed) {
            EXPECT_FALSE(xeld_test::FileExists(file));
        } else {
            EXPECT_EQ(row.emptied ? "" : content, xeld_test::ReadFile(file));
        }
    }
    EXPECT_TRUE(log_.Contains("[SCAN]  quarantine_file() - cf_Replace()/cf_SetSize() failed: -23"));
}

// Two scans that hold the same file open at once: the second finds the entry the first made (the
// file removed by then, its link count 0) and reports it, with no second entry; once that entry
// is restored, the restored file (another inode) makes an entry of its own.
TEST_F(QuarantineTest, AFileHeldByTwoScansAtOnceMakesOneEntry) {
    const std::string content = Bytes(6000);
    const std::string file = MakeFile("twice", content);
    SKIOPlugIn *first = sk_file_plugin_open(file.c_str(), nullptr);
    SKIOPlugIn *second = sk_file_plugin_open(file.c_str(), nullptr);
    ASSERT_TRUE(first && second);
    xeld_scan_result *result = NewResult(file, kLocal);
    char id1[QTN_ID_SIZE] = "", id2[QTN_ID_SIZE] = "";
    int64_t size1 = 0, size2 = 0;
    ASSERT_EQ(0, quarantine_file(first, result, id1, &size1, 0));
    const uint64_t used = qtn_status.used_kb.load();
    EXPECT_EQ(0, quarantine_file(second, result, id2, &size2, 0));
    EXPECT_STREQ(id1, id2);
    EXPECT_EQ(size1, size2);
    EXPECT_EQ((std::set<std::string>{std::string(id1) + ".qtn", std::string(id1) + ".inf"}), Entries());
    EXPECT_EQ(used, qtn_status.used_kb.load());
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "while this scan held it: no second entry"));
    xeld_event_free_ioplugin(first);
    xeld_event_free_ioplugin(second);

    ASSERT_EQ(0, restore_file(id1));
    EXPECT_EQ(content, xeld_test::ReadFile(file));
    Outcome again = Quarantine(file, result);
    EXPECT_EQ(0, again.rc);
    EXPECT_NE(std::string(id1), again.id);
    EXPECT_EQ(2u, Entries().size());
    xeld_event_free_scan_result(result);
}


// Random bytes for the id's draw whose first draws are all zero bytes (the id "AAAAAA"), then
// getrandom's.
std::atomic<int> g_repeats{0};
ssize_t RepeatingRandom(void *bytes, size_t length) {
    if (g_repeats.fetch_sub(1) > 0) {
        memset(bytes, 0, length);
        return (ssize_t)length;
    }
    return getrandom(bytes, length, 0);
}

// An id drawn again while something of an entry of that id is there (a live entry, or only one
// of its files) is drawn anew: the new file gets a fresh id, and the files already there keep
// their bytes, so the older entry restores byte for byte.
TEST_F(QuarantineTest, AnIdDrawnAgainIsNeverHandedOutWhileItsEntryLives) {
    const auto saved = qtn_id_random;
    qtn_id_random = RepeatingRandom;
    const std::string repeated = "AAAAAA";
    g_repeats = 1;
    const std::string older = Bytes(3000, 1);
    const std::string older_path = MakeFile("older", older);
    Outcome first = Quarantine(older_path, kLocal);
    ASSERT_EQ(0, first.rc);
    ASSERT_EQ(repeated, first.id);
    const std::string base = Folder(kLocal) + "/" + repeated;
    const std::string older_backup = xeld_test::ReadFile(base + ".qtn");
    for (const char *holder : {"", ".meta", "the id alone"}) {
        SCOPED_TRACE(*holder ? holder : "a live entry");
        if (std::string(holder) == ".meta") xeld_test::WriteFile(base + ".meta", "{}");
        if (std::string(holder) == "the id alone") xeld_test::WriteFile(base, "someone's working file");
        g_repeats = 1;
        const std::string newer = Bytes(2000, 2);
        Outcome second = Quarantine(MakeFile(std::string("newer") + holder, newer), kLocal);
        ASSERT_EQ(0, second.rc);
        EXPECT_NE(repeated, second.id);
        EXPECT_TRUE(IsMkstempId(second.id)) << second.id;
        EXPECT_EQ(newer, Decoded(Folder(kLocal) + "/" + second.id + ".qtn"));
        EXPECT_EQ(older_backup, xeld_test::ReadFile(base + ".qtn"));
        EXPECT_EQ(older_path + '\0', xeld_test::ReadFile(base + ".inf"));
    }
    EXPECT_EQ("someone's working file", xeld_test::ReadFile(base));
    ASSERT_EQ(0, unlink(base.c_str()));
    EXPECT_EQ(0, restore_file(repeated.c_str()));
    EXPECT_EQ(older, xeld_test::ReadFile(older_path));
    EXPECT_FALSE(xeld_test::FileExists(base + ".qtn"));
    qtn_id_random = saved;
}

// Root's file linked into a user's folder (as any user may where protected_hardlinks is off) and
// the link renamed or removed by the user while the scan holds it: the removal cannot find the
// link, and emptying would empty root's file through its other name. Root's file keeps its bytes;
// the action is answered failed with a line naming the path.
TEST_F(QuarantineTest, AFileWithAnotherNameIsNeverEmptied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user as uid 65534";
    const std::string private_dir = root_ + "/private", users = root_ + "/files/users";
    ASSERT_EQ(0, mkdir(private_dir.c_str(), 0700));
    ASSERT_EQ(0, mkdir(users.c_str(), 0755));
    ASSERT_EQ(0, chown(users.c_str(), xeld_test::kUserId, xeld_test::kUserId));
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
    ASSERT_EQ(0, chmod((root_ + "/files").c_str(), 0755));
    struct Row {
        const char *what;
        bool rename;
    } rows[] = {{"the link renamed", true}, {"the link removed", false}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string secret = private_dir + "/secret" + std::to_string(n), link_path = users + "/l" + std::to_string(n) + ".com";
        n++;
        xeld_test::WriteFile(secret, "root's own bytes");
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        ASSERT_EQ(0, link(secret.c_str(), link_path.c_str()));
        SKIOPlugIn *plugin = sk_file_plugin_open(link_path.c_str(), nullptr);
        ASSERT_NE(nullptr, plugin);
        ASSERT_TRUE(xeld_test::RunAsUser([&] {
            return row.rename ? rename(link_path.c_str(), (link_path + ".moved").c_str()) == 0
                              : unlink(link_path.c_str()) == 0;
        }));
        xeld_scan_result *result = NewResult(link_path, kLocal);
        char id[QTN_ID_SIZE] = {};
        int64_t size = -1;
        const int rc = quarantine_file(plugin, result, id, &size, 0);
        xeld_event_free_ioplugin(plugin);
        xeld_event_free_scan_result(result);
        EXPECT_EQ("root's own bytes", xeld_test::ReadFile(secret));
        struct stat st = Stat(secret);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        if (row.rename) {
            // The link was renamed within its folder: it is removed where it is, root's name stays.
            EXPECT_EQ(0, rc);
            EXPECT_FALSE(xeld_test::FileExists(link_path + ".moved"));
            EXPECT_EQ(1u, st.st_nlink);
        } else {
            EXPECT_NE(0, rc);
            EXPECT_EQ(1u, log_.Count(LOG_WARNING, link_path + " has another name: not emptied, left alone"));
        }
    }
}

// Without the attribute operation the owner and mode come from the name in the file's folder:
// a link there (to the very file) is refused and no entry made; and the removal's line reads the
// name itself, so a link to the opened file in place of its path is no longer the file scanned.
TEST_F(QuarantineTest, TheNameAtThePathIsReadNeverWhatALinkThereNames) {
    const std::string file = MakeFile("named", "infected"), moved = file + ".moved";
    sk_file_plugin_options options = Failing(0, 0, 0, SK_FILE_OP_GET_ATTRIBUTE);
    SKIOPlugIn *plugin = sk_file_plugin_open(file.c_str(), &options);
    ASSERT_NE(nullptr, plugin);
    ASSERT_EQ(0, rename(file.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(moved.c_str(), file.c_str()));
    xeld_scan_result *result = NewResult(file, kLocal);
    char id[QTN_ID_SIZE] = {};
    int64_t size = -1;
    EXPECT_EQ(-1, quarantine_file(plugin, result, id, &size, 0));
    xeld_event_free_ioplugin(plugin);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ("infected", xeld_test::ReadFile(moved));

    // The removal table's row: replace fails, so the line is what tells.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, rename(moved.c_str(), file.c_str()));
    sk_file_plugin_options failing = Failing(SK_FILE_OP_REPLACE, -21);
    plugin = sk_file_plugin_open(file.c_str(), &failing);
    ASSERT_NE(nullptr, plugin);
    ASSERT_EQ(0, rename(file.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(moved.c_str(), file.c_str()));
    EXPECT_EQ(0, quarantine_file(plugin, result, id, &size, 0));
    xeld_event_free_ioplugin(plugin);
    xeld_event_free_scan_result(result);
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, file + " no longer names the file scanned"));
    EXPECT_EQ("", xeld_test::ReadFile(moved)) << "the file scanned is emptied";
    EXPECT_TRUE(S_ISLNK(Stat(file).st_mode));
}

}  // namespace
}  // namespace qtn_test
