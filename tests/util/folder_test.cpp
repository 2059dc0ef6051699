// The folder rule every action on a user's file goes through: a link on the way is followed only
// when it and the folder holding it are root's. The tests run as root, so a link or folder is
// made a user's with lchown/chown to uid 65534.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "xeld_folder.h"
#include "xeld_test_util.h"

namespace {

using xeld_test::TempDir;

// The device and inode of a descriptor, to tell which folder it reached.
ino_t Inode(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}
ino_t InodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Folder, FollowsOnlyRootsLinksInRootsFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand links and folders to uid 65534";
    TempDir dir;
    const std::string real = dir / "real", users = dir / "users";
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    ASSERT_EQ(0, mkdir((real + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(users.c_str(), 0755));
    ASSERT_EQ(0, chown(users.c_str(), 65534, 65534));
    auto link_to = [](const std::string &target, const std::string &at, uid_t owner) {
        ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
        ASSERT_EQ(0, lchown(at.c_str(), owner, owner));
    };
    link_to(real, dir / "root-abs", 0);
    link_to("real/sub", dir / "root-rel", 0);
    link_to(dir / "root-abs", dir / "root-chain", 0);
    link_to(real, dir / "user-link", 65534);
    link_to(real, users + "/root-link-in-users-folder", 0);
    link_to(dir / "loop-b", dir / "loop-a", 0);
    link_to(dir / "loop-a", dir / "loop-b", 0);
    struct Row {
        std::string folder;
        ino_t reached;  // 0: refused with ELOOP
    } rows[] = {
        {real, InodeOf(real)},
        {dir / "root-abs", InodeOf(real)},
        {dir / "root-abs/sub", InodeOf(real + "/sub")},
        {dir / "root-rel", InodeOf(real + "/sub")},
        {dir / "root-chain/sub/..", InodeOf(real)},
        {dir / "user-link", 0},
        {dir / "user-link/sub", 0},
        {users + "/root-link-in-users-folder", 0},
        {dir / "loop-a", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.folder);
        errno = 0;
        const int fd = xeld_folder_open(row.folder.c_str());
        if (row.reached == 0) {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(ELOOP, errno);
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(row.reached, Inode(fd));
        EXPECT_EQ(O_PATH, fcntl(fd, F_GETFL) & O_PATH);
        close(fd);
    }
}

// A link on procfs is a process's view: "/proc/<pid>/root" reads "/" whatever root the process
// has, so following its text would reach another folder than the kernel does. None is followed,
// also where the link and its folder are root's (the tests run as root).
TEST(Folder, FollowsNoLinkOnProcfs) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    for (const std::string &folder : {"/proc/" + std::to_string(getpid()) + "/root" + dir.path() + "/sub",
                                      "/proc/self/root" + dir.path() + "/sub", std::string("/proc/self/cwd")}) {
        SCOPED_TRACE(folder);
        errno = 0;
        EXPECT_EQ(-1, xeld_folder_open(folder.c_str()));
        EXPECT_EQ(ELOOP, errno);
    }
    const int fd = xeld_folder_open("/proc/1");
    EXPECT_GE(fd, 0) << "a folder of procfs itself is reached";
    if (fd >= 0) close(fd);
}

TEST(Folder, SplitsThePathAtItsLastName) {
    TempDir dir;
    xeld_test::WriteFile(dir / "file", "x");
    const std::string path = dir / "file";
    const char *leaf = nullptr;
    int fd = xeld_folder_of(path.c_str(), &leaf);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ("file", leaf);
    EXPECT_EQ(InodeOf(dir.path()), Inode(fd));
    close(fd);
    fd = xeld_folder_of("relative-name", &leaf);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ("relative-name", leaf);
    EXPECT_EQ(InodeOf("."), Inode(fd));
    close(fd);
    for (const char *refused : {"", "/", "a/", "a/.", "a/..", ".."}) {
        errno = 0;
        EXPECT_EQ(-1, xeld_folder_of(refused, &leaf)) << refused;
        EXPECT_EQ(EINVAL, errno) << refused;
    }
    EXPECT_EQ(-1, xeld_folder_of((dir / "missing/file").c_str(), &leaf));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, xeld_folder_of((dir / "file/inside").c_str(), &leaf));
    EXPECT_EQ(ENOTDIR, errno);
}

// The folder an open file is in now, from the descriptor's own path: where a rename or a move put
// it, its name there checked to hold the file; no folder for a file with no name, nor for a text
// that reads as a removed file's.
TEST(Folder, OfAnOpenFileIsWhereTheFileIsNow) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    struct Row {
        const char *what;
        std::string moved_to;  // "" for removed
        const char *leaf;      // nullptr: no folder
    } rows[] = {
        {"in place", dir / "f0", "f0"},
        {"renamed in its folder", dir / "renamed", "renamed"},
        {"moved to another folder", dir / "sub/moved", "moved"},
        {"removed", "", nullptr},
        {"moved under names a removed file's text ends with", dir / "sub/x (deleted)", nullptr},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir / ("f" + std::to_string(n++));
        xeld_test::WriteFile(path, "x");
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (row.moved_to.empty()) {
            ASSERT_EQ(0, unlink(path.c_str()));
        } else if (row.moved_to != path) {
            ASSERT_EQ(0, rename(path.c_str(), row.moved_to.c_str()));
        }
        char leaf[NAME_MAX + 1] = "";
        const int folder = xeld_folder_of_open(fd, leaf, sizeof leaf);
        if (row.leaf == nullptr) {
            EXPECT_EQ(-1, folder);
        } else {
            ASSERT_GE(folder, 0) << strerror(errno);
            EXPECT_STREQ(row.leaf, leaf);
            EXPECT_EQ(InodeOf(row.moved_to.substr(0, row.moved_to.rfind('/'))), Inode(folder));
            close(folder);
        }
        char small[2];
        if (row.leaf != nullptr && strlen(row.leaf) >= sizeof small) {
            EXPECT_EQ(-1, xeld_folder_of_open(fd, small, sizeof small)) << "a name past the room given";
        }
        close(fd);
    }
}

}  // namespace
