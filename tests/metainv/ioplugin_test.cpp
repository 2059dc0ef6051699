// The metadata inventory's own file access plug-in over real files: the head it fills, its
// operations and their failure lines, and the paths it refuses at once.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "metainv_helpers.h"
#include "xeld_log_capture.h"
#include "xeld_test_util.h"

namespace {

using xeld_test::TempDir;
using xeld_test::WriteFile;

TEST(MetaInvIOPlugIn, HeadOverARegularFile) {
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    SKIOPlugIn *p = CreateMetaInvIOPlugin((dir / "f").c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(72u, p->cf_Size);
    EXPECT_GE(p->cf_Handle, 0);
    EXPECT_TRUE(fcntl((int)p->cf_Handle, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(O_RDONLY, fcntl((int)p->cf_Handle, F_GETFL) & O_ACCMODE);
    for (uint64_t word : p->cf_Reserved) EXPECT_EQ(0u, word);
    EXPECT_FALSE(SK_IOPLUGIN_HAS(p, cf_Release));
    EXPECT_EQ(nullptr, p->cf_Release) << "the rest of the record is zeroed";
    EXPECT_EQ(nullptr, p->cf_GetAttribute);

    int32_t size = 0, position = -1, count = -1;
    char buffer[8] = {};
    EXPECT_EQ(0, p->cf_GetSize(p->cf_Handle, &size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(0, p->cf_Seek(p->cf_Handle, -3, &position, SEEK_END));
    EXPECT_EQ(7, position);
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, sizeof buffer, &count));
    EXPECT_EQ("789", std::string(buffer, count));
    EXPECT_EQ(0, p->cf_Read(p->cf_Handle, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count);

    LogCapture log;
    EXPECT_EQ(-1, p->cf_Write(p->cf_Handle, "x", 1, &count)) << "opened read-only";
    EXPECT_TRUE(log.Contains("write() = -1"));
    EXPECT_EQ("0123456789", xeld_test::ReadFile(dir / "f"));

    int fd = (int)p->cf_Handle;
    FreeMetaInvIOPlugin(p);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the descriptor is closed";
    FreeMetaInvIOPlugin(nullptr);
}

// Anything but a regular file is refused at once: a FIFO would block the open, a device the read;
// a link at the name is never opened (not even one to a device), nor a file behind a user's
// link on the way (the tests run as root: uid 65534 stands for the user).
TEST(MetaInvIOPlugIn, RefusedPaths) {
    TempDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir / "private").c_str(), 0700));
    WriteFile(dir / "private/secret", "root's own");
    ASSERT_EQ(0, chmod((dir / "private/secret").c_str(), 0600));
    ASSERT_EQ(0, symlink((dir / "private/secret").c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", (dir / "zero").c_str()));
    ASSERT_EQ(0, symlink((dir / "private").c_str(), (dir / "users").c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown((dir / "users").c_str(), 65534, 65534));
    }
    LogCapture log;
    const std::string refused[] = {dir / "missing", dir / "fifo", dir.path(), "/dev/zero", "/dev/null",
                                   dir / "link", dir / "zero", dir / "users/secret"};
    for (const std::string &path : refused) {
        EXPECT_EQ(nullptr, CreateMetaInvIOPlugin(path.c_str())) << path;
        EXPECT_EQ(1u, log.Count(LOG_ERR, "open(" + path + ") failed")) << path;
    }
    EXPECT_EQ(nullptr, CreateMetaInvIOPlugin(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "Invalid parameter"));
}

// Each operation on a descriptor that is not open fails with -1 and its line.
TEST(MetaInvIOPlugIn, OperationFailures) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    SKIOPlugIn *p = CreateMetaInvIOPlugin((dir / "f").c_str());
    ASSERT_NE(nullptr, p);
    LogCapture log;
    int32_t out = 0;
    char buffer[4];
    const int64_t closed = -1;
    EXPECT_EQ(-1, p->cf_GetSize(closed, &out));
    EXPECT_EQ(-1, p->cf_Seek(closed, 0, &out, SEEK_SET));
    EXPECT_EQ(-1, p->cf_Read(closed, buffer, sizeof buffer, &out));
    EXPECT_EQ(-1, p->cf_Write(closed, buffer, sizeof buffer, &out));
    for (const char *line : {"fstat(-1) = -1", "lseek() = -1", "read() = -1", "write() = -1"})
        EXPECT_EQ(1u, log.Count(LOG_ERR, line)) << line;
    FreeMetaInvIOPlugin(p);
}

}  // namespace
