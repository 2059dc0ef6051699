// Log files: rotation by size through the real writer, the retry of a live file that could not be
// opened, and the rules by which the guest list file is reloaded.
#include <fcntl.h>
#include <sys/stat.h>

#include "log_fixture.h"

using xeld_test::FileExists;
using xeld_test::Grep;
using xeld_test::ReadFile;
using xeld_test::WriteFile;

namespace {

// Every line also goes to standard output; megabytes of it stay out of the test's output.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// Logs n records of about 2 KB each through a writer that keeps count files of 1 MiB: 1000
// records pass the rotation size, which is checked at records 1, 1001, 2001 ...
void LogBulk(int count, int n) {
    xeld_log_file_count = count;
    xeld_log_file_MB = 1;
    QuietStdout quiet;
    xeld_log_init();
    std::string filler(2000, 'x');
    for (int i = 1; i <= n; i++) XELD_LOG(LOG_ERR, "bulk %05d %s", i, filler.c_str());
    xeld_log_fini();
}

// A file of that size that holds no data.
int MakeSparse(const char *path, off_t size) {
    const int fd = creat(path, 0600);
    if (fd < 0) return -1;
    const int rc = ftruncate(fd, size);
    close(fd);
    return rc;
}

}  // namespace

TEST_F(LogTest, RotationWithCountThreeKeepsTwoCopiesAndDropsTheOldest) {
    LogBulk(3, 3001);  // three rotations
    std::string live = MainLog(), one = Path("kv_am-01.log"), two = Path("kv_am-02.log");
    EXPECT_TRUE(FileExists(live));
    EXPECT_TRUE(FileExists(one));
    EXPECT_TRUE(FileExists(two));
    EXPECT_FALSE(FileExists(Path("kv_am-03.log")));

    // Records 1-1001 were in the copy deleted by the third rotation.
    EXPECT_EQ(0u, Grep(live, "bulk ").size());
    EXPECT_EQ(1000u, Grep(one, "bulk ").size());
    EXPECT_EQ(1000u, Grep(two, "bulk ").size());
    EXPECT_EQ(1u, Grep(two, "bulk 01002 ").size());
    EXPECT_EQ(1u, Grep(one, "bulk 03001 ").size());
    // The third rotation's lines went into the file it rotated.
    EXPECT_EQ(1u, Grep(one, "[kv_am/5] | Check log rotate kv_am 2/3 drop:0 ").size());
    EXPECT_EQ(1u, Grep(one, "| mv " + one + " -> " + two + " success |").size());
    EXPECT_EQ(1u, Grep(one, "| mv " + live + " -> " + one + " success |").size());
}

TEST_F(LogTest, FirstRotationReportsTheMissingCopies) {
    LogBulk(5, 1001);
    std::string one = Path("kv_am-01.log");
    for (int k = 1; k <= 3; k++) {
        char copy[32];
        snprintf(copy, sizeof copy, "kv_am-%02d.log", k);
        EXPECT_EQ(1u, Grep(one, "| acceess file " + Path(copy) + " failed (2) No such file or directory |").size()) << k;
    }
    EXPECT_EQ(1u, Grep(one, "| mv " + MainLog() + " -> " + one + " success |").size());
    EXPECT_FALSE(FileExists(Path("kv_am-02.log")));
}

TEST_F(LogTest, CountOneNeverRotates) {
    LogBulk(1, 1001);
    EXPECT_FALSE(FileExists(Path("kv_am-01.log")));
    EXPECT_EQ(1001u, Grep(MainLog(), "bulk ").size());
    EXPECT_EQ(1u, Grep(MainLog(), "[kv_am/5] | Disable log rotate because log count = 1 |").size());
}

TEST_F(LogTest, LiveFileThatCouldNotBeOpenedIsRetriedAtTheNextCheck) {
    std::string folder = Path("later");
    free(xeld_log_path);
    xeld_log_path = strdup(folder.c_str());
    xeld_log_info *info = xeld_log_info_new(NULL);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->file);
    xeld_log_rotate(info);
    EXPECT_EQ(nullptr, info->file);

    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    xeld_log_rotate(info);
    ASSERT_NE(nullptr, info->file);
    xeld_log_info_delete(info);
    EXPECT_EQ(1u, Grep(folder + "/kv_am.log", "[kv_am/5] | Check log rotate kv_am 0/5 ").size());
}

TEST_F(LogTest, GuestListReloadRules) {
    std::string list = Path("kv_am-guest.ini"), status = Path("status.log");
    FILE *out = fopen(status.c_str(), "w");
    ASSERT_NE(nullptr, out);
    auto write_list = [&](const std::string &contents, time_t mtime) {
        WriteFile(list, contents);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, list.c_str(), times, 0));
    };
    auto lines_with = [&](const std::string &needle) {
        fflush(out);
        return Grep(status, needle).size();
    };

    xeld_log_monitor(out);  // no file, no list: nothing to say
    EXPECT_EQ(0u, lines_with(">> LOG"));

    write_list("g1\nother\n", 1000);
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g1"));
    EXPECT_TRUE(xeld_log_guest_listed("other"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 0 -> 1000 |"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 1000 -> 1000 done |"));

    write_list("g2\n", 1000);  // same modification time: not read again
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g1"));
    EXPECT_FALSE(xeld_log_guest_listed("g2"));

    write_list("", 2000);  // emptied: a read error, the previous list stays, tried again later
    xeld_log_monitor(out);
    xeld_log_monitor(out);
    EXPECT_EQ(2u, lines_with(">> LOG: fread(kv_am-guest.ini) error 0 |"));
    EXPECT_TRUE(xeld_log_guest_listed("g1"));

    write_list("g3\r\n", 3000);  // lines are not trimmed
    xeld_log_monitor(out);
    EXPECT_FALSE(xeld_log_guest_listed("g1"));
    EXPECT_FALSE(xeld_log_guest_listed("g3"));
    EXPECT_TRUE(xeld_log_guest_listed("g3\r"));

    ASSERT_EQ(0, unlink(list.c_str()));  // deleted: the list is dropped
    xeld_log_monitor(out);
    EXPECT_FALSE(xeld_log_guest_listed("g3\r"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 3000 -> 0 done |"));
    xeld_log_monitor(out);
    EXPECT_EQ(1u, lines_with("3000 -> 0 done"));
    fclose(out);
}

// What is not a regular file of at most 1 MB is not read: a FIFO would hold the writer, a huge
// file its memory. The previous list stays, and the refusal is written once per change.
TEST_F(LogTest, GuestListThatIsNoRegularFileOrTooLargeIsRefused) {
    std::string list = Path("kv_am-guest.ini"), status = Path("status.log");
    FILE *out = fopen(status.c_str(), "w");
    ASSERT_NE(nullptr, out);
    auto set_mtime = [&](time_t mtime) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, list.c_str(), times, 0));
    };
    auto lines_with = [&](const std::string &needle) {
        fflush(out);
        return Grep(status, needle).size();
    };
    WriteFile(list, "g1\n");
    set_mtime(1000);
    xeld_log_monitor(out);
    ASSERT_TRUE(xeld_log_guest_listed("g1"));

    const struct {
        const char *what;
        int (*make)(const char *path);
        std::string line;
    } rows[] = {
        {"directory", [](const char *p) { return mkdir(p, 0700); }, "kv_am-guest.ini is not a regular file"},
        {"fifo", [](const char *p) { return mkfifo(p, 0600); }, "kv_am-guest.ini is not a regular file"},
        {"too large", [](const char *p) { return MakeSparse(p, (1 << 20) + 1); },
         "kv_am-guest.ini is too large: 1048577 bytes, at most 1048576, previous list kept"},
    };
    time_t mtime = 2000;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0, remove(list.c_str()));
        ASSERT_EQ(0, row.make(list.c_str()));
        set_mtime(mtime++);
        const size_t before = lines_with(row.line);
        xeld_log_monitor(out);
        xeld_log_monitor(out);
        EXPECT_EQ(before + 1, lines_with(row.line));
        EXPECT_TRUE(xeld_log_guest_listed("g1"));
    }
    ASSERT_EQ(0, remove(list.c_str()));
    WriteFile(list, "g2\n");
    set_mtime(mtime);
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g2"));
    EXPECT_FALSE(xeld_log_guest_listed("g1"));
    fclose(out);
}
