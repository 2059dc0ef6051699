// Encoded backups of the stand-in engine over real files: bytes and information kept through a
// restore, no signature in clear, the failure codes with nothing left behind, and a restore that
// refuses a symbolic link at its target.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sk_engine.h"
#include "xeld_scan_fixtures.h"

namespace {

using xeld_test::EicarText;
using xeld_test::FileExists;
using xeld_test::ReadFile;
using xeld_test::TempDir;
using xeld_test::WriteFile;

// Counts whatever lies directly in the directory, files, links and folders alike, without going
// into subfolders. The iterator leaves out the dot entries, so an empty directory gives 0.
size_t entries(const std::string &dir) {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        n++;
    }
    return n;
}

TEST(Backup, RestoreGivesBackTheBytesAndTheInformationKeepsTheSource) {
    TempDir dir;
    std::string src = dir / "infected.com", dst = dir / "q.qtn", back = dir / "restored";
    // The signature sits in the middle of other text. The tail is built with an explicit length of
    // 3, as its first byte is a NUL that would otherwise end the string.
    std::string content = "head " + EicarText() + " tail" + std::string("\0\xff\x01", 3);
    WriteFile(src, content);
    // Includes the set-user-ID bit on purpose: the backup information must report it, while the
    // restore must drop it and give 0751.
    ASSERT_EQ(0, chmod(src.c_str(), 04751));
    time_t before = time(NULL);
    ASSERT_EQ(0, SKEncBackupFile(src.c_str(), dst.c_str()));

    std::string encoded = ReadFile(dst);
    // Looks for just the first 16 characters, so a backup that broke the signature up further on
    // would still be caught.
    EXPECT_EQ(std::string::npos, encoded.find(EicarText().substr(0, 16))) << "no part of the signature in clear";
    EXPECT_EQ(std::string::npos, encoded.find("infected.com"));
    struct stat st;
    ASSERT_EQ(0, stat(dst.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    SKBackupFileInfo info;
    ASSERT_EQ(0, SKGetBackupFileInfo(dst.c_str(), &info));
    EXPECT_EQ(src, info.FileName);
    EXPECT_STRNE("", info.PlatformName);
    EXPECT_EQ(static_cast<long>(S_IFREG | 04751), info.FileAttrib);
    EXPECT_EQ(1u, info.IsUnicode);
    EXPECT_GE(static_cast<time_t>(info.backupTime), before);

    ASSERT_EQ(0, SKRestoreFile(dst.c_str(), back.c_str()));
    EXPECT_EQ(content, ReadFile(back));
    ASSERT_EQ(0, stat(back.c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777) << "permission bits only";
    // A restore replaces an ordinary file at its target. A backup does not: the next test expects
    // it to refuse an existing destination.
    WriteFile(back, "an older file by that name");
    ASSERT_EQ(0, SKRestoreFile(dst.c_str(), back.c_str()));
    EXPECT_EQ(content, ReadFile(back));
    EXPECT_EQ(3u, entries(dir.path())) << "no temporary file left beside the source, backup and restore";
}

TEST(Backup, FailuresLeaveNothingBehind) {
    // The directory holds exactly three entries before the cases run: f, sub and taken.qtn. A
    // count of 3 after each failure therefore shows that no partial or temporary file stayed.
    TempDir dir;
    std::string src = dir / "f";
    WriteFile(src, "bytes");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    WriteFile(dir / "taken.qtn", "already here");
    struct Case {
        std::string src, dst;
        int rc;
    } cases[] = {
        {dir / "missing", dir / "a.qtn", SK_RC_BACKUP_SOURCE},
        {dir / "sub", dir / "b.qtn", SK_RC_BACKUP_SOURCE},
        {src, dir / "nowhere/c.qtn", SK_RC_BACKUP_DESTINATION},
        {src, dir / "taken.qtn", SK_RC_BACKUP_DESTINATION},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, SKEncBackupFile(c.src.c_str(), c.dst.c_str())) << c.dst;
        EXPECT_EQ(3u, entries(dir.path())) << c.dst;
    }
    EXPECT_EQ("already here", ReadFile(dir / "taken.qtn"));

    // Makes the call fail with a chosen code, as a write error is hard to bring about with real
    // files.
    setenv("XELD_SK_FAIL", "SKEncBackupFile=-3", 1);
    EXPECT_EQ(SK_RC_BACKUP_WRITE, SKEncBackupFile(src.c_str(), (dir / "d.qtn").c_str()));
    unsetenv("XELD_SK_FAIL");
    EXPECT_FALSE(FileExists(dir / "d.qtn"));

    std::string bad = dir / "bad.qtn";
    for (const std::string &bytes : {std::string("SKBAK"), std::string("not a backup at all")}) {
        WriteFile(bad, bytes);
        SKBackupFileInfo info;
        EXPECT_EQ(SK_RC_BACKUP_SOURCE, SKGetBackupFileInfo(bad.c_str(), &info));
        EXPECT_EQ(SK_RC_BACKUP_SOURCE, SKRestoreFile(bad.c_str(), (dir / "r").c_str()));
    }
    ASSERT_EQ(0, SKEncBackupFile(src.c_str(), (dir / "good.qtn").c_str()));
    std::string good = ReadFile(dir / "good.qtn");
    // One byte short of a good backup, so the cut must be noticed even when everything before it
    // is intact.
    WriteFile(bad, good.substr(0, good.size() - 1));
    EXPECT_EQ(SK_RC_BACKUP_SOURCE, SKRestoreFile(bad.c_str(), (dir / "r").c_str())) << "a cut backup";
    // Flips the lowest bit of the last byte and keeps the full length, so a length check alone
    // would let it pass.
    good[good.size() - 1] ^= 1;
    WriteFile(bad, good);
    EXPECT_EQ(SK_RC_BACKUP_SOURCE, SKRestoreFile(bad.c_str(), (dir / "r").c_str())) << "a changed byte";
    // Covers all four refused restores above, since they share this target: a damaged backup must
    // be detected before the target appears.
    EXPECT_FALSE(FileExists(dir / "r"));
}

// A link planted at the original path must not make the restore write the file it points to.
TEST(Backup, RestoreRefusesASymbolicLinkAtTheTarget) {
    TempDir dir;
    std::string src = dir / "f", dst = dir / "f.qtn", victim = dir / "victim", link = dir / "target";
    WriteFile(src, "restored bytes");
    ASSERT_EQ(0, SKEncBackupFile(src.c_str(), dst.c_str()));
    WriteFile(victim, "must stay");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    // A link has a code of its own, apart from the general destination error that a folder or a
    // missing parent directory gives below.
    EXPECT_EQ(SK_RC_BACKUP_LINK_TARGET, SKRestoreFile(dst.c_str(), link.c_str()));
    EXPECT_EQ("must stay", ReadFile(victim));
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0700));
    EXPECT_EQ(SK_RC_BACKUP_DESTINATION, SKRestoreFile(dst.c_str(), (dir / "folder").c_str()));
    EXPECT_EQ(SK_RC_BACKUP_DESTINATION, SKRestoreFile(dst.c_str(), (dir / "no/such/place").c_str()));
}

}  // namespace
