// The file access plug-in over real files: every operation against the file's own bytes and
// metadata, the creator's options, and how the runtime library releases the record it makes.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sk_file_plugin.h"
#include "xeld_scan.h"
#include "xeld_test_util.h"

namespace {

using xeld_test::ReadFile;
using xeld_test::TempDir;
using xeld_test::WriteFile;

// The count includes "." and ".." and the descriptor opendir itself holds. These are the same in
// each call, so only the difference between two counts means anything.
int open_descriptors() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != NULL)
        n++;
    closedir(dir);
    return n;
}

// Reads from the current position, not from the start, until a read succeeds with no bytes;
// callers use this to check where the position stands. Ten bytes arrive as 3, 3, 3, 1 and then 0.
// A failed read gives a text that no test expects as content.
std::string read_all(SKIOPlugIn *p) {
    std::string bytes;
    char block[3];  // small, so that the loop runs
    for (;;) {
        int32_t got = -1;
        if (p->cf_Read(p->cf_Handle, block, sizeof block, &got) != 0)
            return "<read failed>";
        if (got == 0)
            return bytes;
        bytes.append(block, got);
    }
}

TEST(FilePlugIn, OperationsWorkOnTheFile) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "0123456789");
    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(sizeof(SKIOPlugIn), p->cf_Size);
    for (uint64_t word : p->cf_Reserved)
        EXPECT_EQ(0u, word);

    int32_t size32 = 0;
    int64_t size64 = 0;
    EXPECT_EQ(0, p->cf_GetSize(p->cf_Handle, &size32));
    EXPECT_EQ(0, p->cf_GetSizeEx(p->cf_Handle, &size64));
    EXPECT_EQ(10, size32);
    EXPECT_EQ(10, size64);

    int32_t position = -7;
    char buffer[16] = {};
    int32_t count = -1;
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, 3, &position, SEEK_SET));
    EXPECT_EQ(3, position);
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, 4, &count));
    EXPECT_EQ("3456", std::string(buffer, count));
    // Two before the end of ten bytes is 8, so the read that follows gets only the last two.
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, -2, &position, SEEK_END));
    EXPECT_EQ(8, position);
    EXPECT_EQ("89", read_all(p));
    // 7 is none of the three whence values, so the seek must fail.
    EXPECT_NE(0, p->cf_Seek(p->cf_Handle, 0, &position, 7));

    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, 0, &position, SEEK_END));
    EXPECT_EQ(0, p->cf_Write(p->cf_Handle, "ab", 2, &count));
    EXPECT_EQ(2, count);
    // Read through the path rather than the plug-in, so the write must have reached the file
    // itself.
    EXPECT_EQ("0123456789ab", ReadFile(path));
    EXPECT_EQ(0, p->cf_SetSize(p->cf_Handle, 4));
    EXPECT_EQ("0123", ReadFile(path));

    // From here on the file has 4 bytes and a mode set by the test, which the record must show
    // together with the owner and the inode that stat reports.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Eight bytes more than the record needs, filled with a pattern, so that a write past its end
    // shows.
    char record[SK_ATTR_RECORD_SIZE + 8];
    memset(record, 0x5a, sizeof record);
    // The length goes in as the room available and comes back as the bytes the record takes.
    int32_t length = sizeof record;
    ASSERT_EQ(0, p->cf_GetAttribute(p->cf_Handle, SK_ATTR_REQUEST_STAT, record, &length));
    EXPECT_EQ(SK_ATTR_RECORD_SIZE, length);
    uint32_t mode, uid, gid;
    int64_t attr_size;
    uint64_t dev, ino;
    // The fields are copied out because a char array gives no alignment for wider types.
    memcpy(&mode, record + SK_ATTR_MODE_OFFSET, 4);
    memcpy(&uid, record + SK_ATTR_UID_OFFSET, 4);
    memcpy(&gid, record + SK_ATTR_GID_OFFSET, 4);
    memcpy(&attr_size, record + SK_ATTR_SIZE_OFFSET, 8);
    memcpy(&dev, record + SK_ATTR_DEV_OFFSET, 8);
    memcpy(&ino, record + SK_ATTR_INO_OFFSET, 8);
    EXPECT_EQ(st.st_mode, mode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(4, attr_size);
    EXPECT_EQ(st.st_dev, dev);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(0x5a, record[SK_ATTR_RECORD_SIZE]) << "nothing written past the record";
    // One byte too few is refused. The length is then set right again, so that the next failure
    // can only come from the request number.
    length = SK_ATTR_RECORD_SIZE - 1;
    EXPECT_NE(0, p->cf_GetAttribute(p->cf_Handle, SK_ATTR_REQUEST_STAT, record, &length));
    length = SK_ATTR_RECORD_SIZE;
    EXPECT_NE(0, p->cf_GetAttribute(p->cf_Handle, 4097, record, &length));

    int before = open_descriptors();
    p->cf_Release(p);
    EXPECT_EQ(before - 1, open_descriptors()) << "the file alone: its folder is reached only to remove it";
}

// The plug-in answers a seek to where its descriptor already is without moving it: every seek
// after reads, a write, a replace by itself and a seek from the end lands on the bytes asked for.
TEST(FilePlugIn, SeeksLandWhereAskedAfterEveryOperation) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "0123456789");
    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
    ASSERT_NE(nullptr, p);
    int32_t position = -1, count = -1;
    char buffer[16];
    // Seeks from the start and reads, checking the reported position each time; the text is
    // shorter than size when the file ends first.
    auto read_at = [&](int64_t offset, int64_t size) {
        EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, offset, &position, SEEK_SET));
        EXPECT_EQ(offset, position);
        EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, size, &count));
        return std::string(buffer, count);
    };
    EXPECT_EQ("0123", read_at(0, 4));
    // The first read left the position at 4, so the same offset again needs a real move back.
    EXPECT_EQ("0123", read_at(0, 4));
    EXPECT_EQ("45", read_at(4, 2));  // where the last read ended
    // The position is 6 after "45", so the write turns bytes 6 and 7 into "XY" and ends at 8.
    EXPECT_EQ(0, p->cf_Write(p->cf_Handle, "XY", 2, &count));
    EXPECT_EQ("89", read_at(8, 4));  // where the write ended
    EXPECT_EQ("", read_at(10, 4));   // at the end
    SKResourceHandle itself = {-1, -1, p, NULL};
    EXPECT_EQ(0, p->cf_Replace(p->cf_Handle, &itself));  // reads itself to the end first
    // Moving by 0 from the current position only reports it: the replace must have put it back at
    // the start.
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, 0, &position, SEEK_CUR));
    EXPECT_EQ(0, position);
    EXPECT_EQ("2345", read_at(2, 4));
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, -3, &position, SEEK_END));
    EXPECT_EQ(7, position);
    // The seek from the end already stands at 7, so this one asks for the place it is at, and must
    // still read the byte written earlier.
    EXPECT_EQ("Y89", read_at(7, 4));
    EXPECT_EQ("0123", read_at(0, 4));
    p->cf_Release(p);
    EXPECT_EQ("012345XY89", ReadFile(path));
}

TEST(FilePlugIn, SizeAboveTwoGibibytesWrapsOnlyInTheThirtyTwoBitOperation) {
    TempDir dir;
    std::string path = dir / "sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    // Extending by ftruncate needs no data on disk. The size is 16 above 2^31, which as a signed
    // 32-bit value is -2147483632.
    ASSERT_EQ(0, ftruncate(fd, 0x80000010LL));
    close(fd);
    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
    ASSERT_NE(nullptr, p);
    int32_t size32 = 0;
    int64_t size64 = 0;
    EXPECT_EQ(0, p->cf_GetSize(p->cf_Handle, &size32));
    EXPECT_EQ(0, p->cf_GetSizeEx(p->cf_Handle, &size64));
    EXPECT_LT(size32, 0);
    EXPECT_EQ(0x80000010LL, size64);
    int32_t position = 0;
    char tail[4];
    int32_t count = 0;
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, -4, &position, SEEK_END));
    // The target is 0x8000000c, above the largest int32_t. The seek itself succeeds, and the four
    // bytes read next show that it landed four before the end.
    EXPECT_EQ(-1, position) << "a position the out value cannot hold";
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, tail, 4, &count));
    EXPECT_EQ(4, count);
    p->cf_Release(p);
}

TEST(FilePlugIn, ReplaceRemovesTheFileOrGivesItTheResourcesBytes) {
    TempDir dir;
    std::string path = dir / "infected", cleaned = dir / "cleaned";
    // Longer than its replacement, so a replace that did not cut the file would leave a tail of
    // the old text.
    WriteFile(path, "a much longer original content");
    WriteFile(cleaned, "clean");
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));

    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
    SKIOPlugIn *source = sk_file_plugin_open(cleaned.c_str(), NULL);
    ASSERT_TRUE(p && source);
    SKResourceHandle resource = {-1, -1, source, NULL};
    EXPECT_EQ(0, p->cf_Replace(p->cf_Handle, &resource));
    EXPECT_EQ("clean", ReadFile(path));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    // The same inode means the file was rewritten in place, not swapped for a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("clean", read_all(p)) << "the position is back at the start";

    // A resource that cannot be read leaves the file alone.
    sk_file_plugin_options failing = {};
    // With fail_after left at 0 the very first read fails, so the replace gets nothing from its
    // resource.
    failing.fail = SK_FILE_OP_READ;
    SKIOPlugIn *broken = sk_file_plugin_open(cleaned.c_str(), &failing);
    resource.rh_PlugIn = broken;
    EXPECT_NE(0, p->cf_Replace(p->cf_Handle, &resource));
    EXPECT_EQ("clean", ReadFile(path));

    // Without a resource, replace removes the file. The second call finds no name left to remove
    // and fails, and the plug-in must still be released.
    EXPECT_EQ(0, p->cf_Replace(p->cf_Handle, NULL));
    EXPECT_FALSE(xeld_test::FileExists(path));
    EXPECT_NE(0, p->cf_Replace(p->cf_Handle, NULL));
    for (SKIOPlugIn *plugin : {p, source, broken})
        plugin->cf_Release(plugin);
}

// After the name in the folder of the open stops naming the opened file, replace without a
// resource (a delete, or the quarantine's removal) leaves it alone and fails; set-size and
// replace with a resource still act on the opened file, never on what the path names now. A
// second name elsewhere is no swap, and a folder moved away (or swapped for a link to another
// folder) takes the removal with it: the file goes from the folder it was opened in.
TEST(FilePlugIn, RemovalActsOnlyWhileThePathNamesTheOpenedFile) {
    // Each swap runs between the open and the replace; removed tells whether a replace without a
    // resource must then succeed. The swaps are plain function pointers, so they capture nothing
    // and get both paths as arguments.
    struct Row {
        const char *what;
        void (*swap)(const std::string &path, const std::string &other);
        bool removed;
    } rows[] = {
        {"its folder moved away and a link to another folder put in its place",
         [](const std::string &path, const std::string &other) {
             // The folder is moved first, which frees its name for the link. The old path then
             // leads to a different file of the same name, which must survive while the scanned
             // one goes from the moved folder.
             const std::string folder = path.substr(0, path.rfind('/'));
             ASSERT_EQ(0, rename(folder.c_str(), (folder + ".moved").c_str()));
             ASSERT_EQ(0, mkdir((folder + ".other").c_str(), 0755));
             ASSERT_EQ(0, symlink((folder + ".other").c_str(), folder.c_str()));
             xeld_test::WriteFile(folder + ".other/scanned", "root's own file");
             (void)other;
         },
         true},
        {"another file moved over it",
         [](const std::string &path, const std::string &other) { ASSERT_EQ(0, rename(other.c_str(), path.c_str())); },
         false},
        {"removed", [](const std::string &path, const std::string &) { ASSERT_EQ(0, unlink(path.c_str())); }, false},
        {"renamed in its folder, a link to it in its place: removed where it is",
         [](const std::string &path, const std::string &other) {
             ASSERT_EQ(0, unlink(other.c_str()));
             // The file keeps its folder but changes its name, and the old path is now only a
             // link. Removal must therefore find the name the file has now instead of using the
             // one it was opened by.
             ASSERT_EQ(0, rename(path.c_str(), other.c_str()));
             ASSERT_EQ(0, symlink(other.c_str(), path.c_str()));
         },
         true},
        {"moved to a folder of its own named like a removed file",
         [](const std::string &path, const std::string &) {
             const std::string folder = path.substr(0, path.rfind('/'));
             // Linux adds " (deleted)" to the /proc link of an open file whose name is gone. Here
             // real names end that way, and since the file has left its folder it must not be
             // removed.
             ASSERT_EQ(0, mkdir((folder + "/x (deleted)").c_str(), 0755));
             ASSERT_EQ(0, rename(path.c_str(), (folder + "/x (deleted)/y (deleted)").c_str()));
         },
         false},
        {"a second name elsewhere",
         [](const std::string &path, const std::string &other) {
             ASSERT_EQ(0, unlink(other.c_str()));
             // With kept outside the folder, the file now has three names; the removal must take
             // exactly one.
             ASSERT_EQ(0, link(path.c_str(), other.c_str()));
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir top;
        const std::string at = top / "in";
        ASSERT_EQ(0, mkdir(at.c_str(), 0755));
        // Joins names with the same operator as TempDir, so the paths below read alike.
        struct Folder {
            std::string path_;
            std::string operator/(const std::string &name) const { return path_ + "/" + name; }
        } dir{at};
        const std::string path = dir / "scanned", other = dir / "other", kept = top / "kept";
        WriteFile(path, "scanned bytes");
        WriteFile(other, "new bytes");
        ASSERT_EQ(0, link(path.c_str(), kept.c_str()));  // shows the opened file whatever the path names
        SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
        ASSERT_NE(nullptr, p);
        row.swap(path, other);
        // Taken after the swap, with lstat, so that a link is judged itself and not by its target.
        // If the path names nothing now, unchanged means that it still names nothing.
        struct stat before = {};
        const bool named = lstat(path.c_str(), &before) == 0;
        auto path_unchanged = [&] {
            struct stat now = {};
            return named ? lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_size == before.st_size
                         : lstat(path.c_str(), &now) != 0;
        };

        struct stat kept_before, kept_st;
        // The extra name kept still reaches the opened file after its own folder has lost it, so
        // the link count tells whether a name went away.
        ASSERT_EQ(0, stat(kept.c_str(), &kept_before));
        EXPECT_EQ(row.removed, p->cf_Replace(p->cf_Handle, NULL) == 0);
        ASSERT_EQ(0, stat(kept.c_str(), &kept_st));
        if (row.removed) {
            EXPECT_EQ(kept_before.st_nlink - 1, kept_st.st_nlink) << "the opened file lost its name in its own folder";
            // Only the first row makes this folder; its file is the one the old path leads to.
            if (xeld_test::FileExists(at + ".other")) {
                EXPECT_EQ("root's own file", ReadFile(at + ".other/scanned"));
            }
        } else {
            EXPECT_TRUE(path_unchanged());
            WriteFile(dir / "cleaned", "cleaned");
            SKIOPlugIn *source = sk_file_plugin_open((dir / "cleaned").c_str(), NULL);
            SKResourceHandle resource = {-1, -1, source, NULL};
            // In these rows the path names another file or nothing, so the new bytes are looked
            // for through kept: the descriptor, not the path, decides what is written.
            EXPECT_EQ(0, p->cf_Replace(p->cf_Handle, &resource));
            EXPECT_EQ("cleaned", ReadFile(kept));
            source->cf_Release(source);
            (void)other;
            EXPECT_EQ(0, p->cf_SetSize(p->cf_Handle, 0));
            EXPECT_EQ("", ReadFile(kept));
            EXPECT_TRUE(path_unchanged()) << "what the path names is never touched";
        }
        p->cf_Release(p);
    }
}

// A link in place of the file is never opened, nor a file behind a user's link on the way; a
// link of root's in a folder of root's is followed (the tests run as root; uid 65534 stands for
// the user).
TEST(FilePlugIn, OpensOnlyThroughFoldersReachedWithoutAUsersLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand links to uid 65534";
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0755));
    WriteFile(dir / "real/f", "bytes");
    ASSERT_EQ(0, symlink((dir / "real/f").c_str(), (dir / "link-to-file").c_str()));
    ASSERT_EQ(0, symlink((dir / "real").c_str(), (dir / "roots").c_str()));
    ASSERT_EQ(0, symlink((dir / "real").c_str(), (dir / "users").c_str()));
    // lchown changes the owner of the link, not of the folder it leads to. "roots" and "users"
    // therefore differ only in who owns the link, and that alone decides whether the file opens.
    ASSERT_EQ(0, lchown((dir / "users").c_str(), 65534, 65534));
    const struct {
        std::string path;
        bool opens;
    } rows[] = {{dir / "real/f", true}, {dir / "roots/f", true}, {dir / "link-to-file", false}, {dir / "users/f", false}};
    for (const auto &row : rows) {
        SKIOPlugIn *p = sk_file_plugin_open(row.path.c_str(), NULL);
        EXPECT_EQ(row.opens, p != NULL) << row.path;
        if (p != NULL) {
            EXPECT_EQ("bytes", read_all(p));
            p->cf_Release(p);
        }
    }
}

// The attribute record's link count and flags: the count known; "changed" once someone else
// rewrites the file (even with the same bytes), never for the plug-in's own writes; write,
// set-size and replace then refuse the file.
TEST(FilePlugIn, AttributeRecordTellsTheLinkCountAndAChangeSinceTheOpen) {
    TempDir dir;
    const std::string path = dir / "f";
    WriteFile(path, "0123456789");
    // Times far in the past, so that a later write surely gives the file a different modification
    // time.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), long_ago, 0));
    ASSERT_EQ(0, link(path.c_str(), (dir / "second").c_str()));
    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
    ASSERT_NE(nullptr, p);
    // Returns the record's flags and puts its link count in nlink, so each check of nlink has to
    // follow the call that fills it.
    auto attributes = [p](uint64_t *nlink) {
        char record[SK_ATTR_RECORD_SIZE];
        int32_t length = sizeof record;
        EXPECT_EQ(0, p->cf_GetAttribute(p->cf_Handle, SK_ATTR_REQUEST_STAT, record, &length));
        uint32_t flags;
        memcpy(nlink, record + SK_ATTR_NLINK_OFFSET, sizeof *nlink);
        memcpy(&flags, record + SK_ATTR_FLAGS_OFFSET, sizeof flags);
        return flags;
    };
    uint64_t nlink = 0;
    const uint32_t linked = SK_ATTR_FLAG_NLINK_KNOWN | SK_ATTR_FLAG_LINKED_AT_OPEN;
    EXPECT_EQ(linked, attributes(&nlink));
    EXPECT_EQ(2u, nlink);
    int32_t count = 0, position = 0;
    ASSERT_EQ(0, p->cf_Seek(p->cf_Handle, 0, &position, SEEK_SET));
    EXPECT_EQ(0, p->cf_Write(p->cf_Handle, "ab", 2, &count));
    EXPECT_EQ(0, p->cf_SetSize(p->cf_Handle, 8));
    // Leaves one name, yet the flag for a file linked at the open must stay set: it tells of the
    // open, not of now.
    ASSERT_EQ(0, unlink((dir / "second").c_str()));
    EXPECT_EQ(linked, attributes(&nlink)) << "its own changes, a name removed: unchanged, linked at the open";
    EXPECT_EQ(1u, nlink);

    // The plug-in's own write and cut made "ab23456789" and then "ab234567", so this rewrite
    // leaves size and bytes as they were and a comparison of contents could not notice it.
    WriteFile(path, "ab234567");  // the same bytes, by someone else
    EXPECT_EQ(linked | SK_ATTR_FLAG_CHANGED, attributes(&nlink));
    // The plug-in serves as its own resource, so the refusal cannot come from an unreadable
    // source.
    SKResourceHandle itself = {-1, -1, p, NULL};
    EXPECT_NE(0, p->cf_Write(p->cf_Handle, "x", 1, &count));
    EXPECT_NE(0, p->cf_SetSize(p->cf_Handle, 0));
    EXPECT_NE(0, p->cf_Replace(p->cf_Handle, &itself));
    EXPECT_NE(0, p->cf_Replace(p->cf_Handle, NULL));
    EXPECT_EQ("ab234567", ReadFile(path));
    p->cf_Release(p);
}

TEST(FilePlugIn, OnlyRegularFilesOpen) {
    TempDir dir;
    // A plain read-only open of a FIFO waits for a writer, and there is none here, so the open
    // must refuse it without waiting.
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    for (const std::string &path : {dir.path(), dir / "fifo", dir / "missing"})
        EXPECT_EQ(nullptr, sk_file_plugin_open(path.c_str(), NULL)) << path;
    EXPECT_EQ(nullptr, sk_file_plugin_open(NULL, NULL));
}

// A file its reader may not write: opened read-only, every change refused, reading unharmed.
TEST(FilePlugIn, AFileThatCannotBeWrittenOpensReadOnly) {
    TempDir dir;
    std::string path = dir / "ro";
    WriteFile(path, "keep");
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    // Once root's rights are dropped, the reader needs search permission on the folder to reach
    // the file at all.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    // Runs in a child process and ends it with a code: 2 if the rights could not be dropped, 3 if
    // the open failed, 4 if a change got through or the bytes read wrong. The group goes before
    // the user, since after setuid the process may no longer change its group.
    auto check_as_reader = [&path] {
        // root may write anything; a reader without that right shows the fallback
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), NULL);
        if (p == NULL)
            _exit(3);
        int32_t count = 0;
        SKResourceHandle resource = {-1, -1, p, NULL};
        bool refused = p->cf_Write(p->cf_Handle, "x", 1, &count) != 0 && p->cf_SetSize(p->cf_Handle, 0) != 0 &&
                       p->cf_Replace(p->cf_Handle, &resource) != 0;
        // No seek comes first, so the full text also shows that the refused calls left the
        // position at the start.
        bool readable = read_all(p) == "keep";
        p->cf_Release(p);
        _exit(refused && readable ? 0 : 4);
    };
    // The child process keeps the loss of root's rights away from the other tests.
    EXPECT_EXIT(check_as_reader(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("keep", ReadFile(path));
}

TEST(FilePlugIn, CreatorLeavesOutOrFailsChosenOperations) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "abcdef");

    sk_file_plugin_options omit = {};
    omit.omit = SK_FILE_OP_GET_SIZE_EX | SK_FILE_OP_GET_ATTRIBUTE | SK_FILE_OP_SEEK;
    SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), &omit);
    ASSERT_NE(nullptr, p);
    // An operation left out counts as missing even though the size word covers its place in the
    // record, and its pointer is null, as cf_Seek shows below.
    EXPECT_FALSE(SK_IOPLUGIN_HAS(p, cf_GetSizeEx));
    EXPECT_FALSE(SK_IOPLUGIN_HAS(p, cf_GetAttribute));
    EXPECT_TRUE(SK_IOPLUGIN_HAS(p, cf_SetSize));
    EXPECT_EQ(nullptr, p->cf_Seek);
    EXPECT_NE(nullptr, p->cf_Read);
    p->cf_Release(p);

    // Two reads work, then every read fails with the chosen code; other operations go on.
    sk_file_plugin_options fail = {};
    fail.fail = SK_FILE_OP_READ | SK_FILE_OP_SET_SIZE;
    fail.fail_code = -7;
    fail.fail_after = 2;
    p = sk_file_plugin_open(path.c_str(), &fail);
    ASSERT_NE(nullptr, p);
    char buffer[2];
    int32_t count = 0;
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, 2, &count));
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, 2, &count));
    EXPECT_EQ(-7, p->cf_Read(p->cf_Handle, buffer, 2, &count));
    EXPECT_EQ(-7, p->cf_Read(p->cf_Handle, buffer, 2, &count));
    // Each operation has its own count: the reads have used up their two successes, yet set-size
    // still gets two. The third is refused, so the file stays at 4 bytes.
    EXPECT_EQ(0, p->cf_SetSize(p->cf_Handle, 5));
    EXPECT_EQ(0, p->cf_SetSize(p->cf_Handle, 4));
    EXPECT_EQ(-7, p->cf_SetSize(p->cf_Handle, 3));
    EXPECT_EQ("abcd", ReadFile(path));
    int32_t size = 0;
    EXPECT_EQ(0, p->cf_GetSize(p->cf_Handle, &size));
    p->cf_Release(p);
}

// The runtime library releases a plug-in through its release only when the size word covers it.
TEST(FilePlugIn, OwnersReleaseOnlyARecordWhoseSizeWordCoversTheRelease) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "x");
    // 0 keeps the usual full size; the other value ends the record after its head, before the
    // release.
    for (uint32_t size : {0u, SK_IOPLUGIN_HEAD_SIZE}) {
        sk_file_plugin_options o = {};
        o.record_size = size;
        SKIOPlugIn *p = sk_file_plugin_open(path.c_str(), &o);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(size == 0, SK_IOPLUGIN_HAS(p, cf_Release));
        // Counted after the open, so the plug-in's own descriptor is included and a proper release
        // lowers the count by one.
        int before = open_descriptors();
        xeld_event_free_ioplugin(p);  // a head-only record is freed with free: its file stays open
        EXPECT_EQ(size == 0 ? before - 1 : before, open_descriptors()) << size;
    }
}

}  // namespace
