// The quarantine's other operations in a real tree: the usage count over every guest's folder,
// restore (owner, long paths, links, missing and refused ids) and delete (refused paths), with the
// usage never wrapping below 0.
#include "quarantine_fixture.h"

namespace qtn_test {
namespace {

void Write(const std::string &path, size_t bytes) { xeld_test::WriteFile(path, std::string(bytes, 'q')); }

TEST_F(QuarantineTest, UsageCountsRegularFilesOneLevelDeep) {
    const std::string guests = root_ + "/guests/";
    const std::string a = guests + "a/quarantined/";
    std::filesystem::create_directories(a + "sub");
    Write(a + "one", 1);      // 4
    Write(a + "empty", 0);    // 0
    Write(a + "five", 5000);  // 8
    Write(a + "sub/deep", 9000);
    ASSERT_EQ(0, symlink("five", (a + "link").c_str()));  // examined like the file it names: 8
    std::filesystem::create_directories(guests + "no-folder");
    std::filesystem::create_directories(guests + "c");
    Write(guests + "c/quarantined", 100);
    Write(Folder(kGuest) + "/x.qtn", 4097);  // 8
    Write(guests + "stray-file", 10);

    qtn_status.used_kb = 999;
    quarantine_check_usage();
    EXPECT_EQ(28u, qtn_status.used_kb.load());
    EXPECT_GE(qtn_status.last_update.load(), (int64_t)time(nullptr) - 5);
    EXPECT_TRUE(log_.Contains("check usage of ../guests/a/quarantined at 20 kB\n"));
    EXPECT_TRUE(log_.Contains("get usage of ../guests/c/quarantined failed: not a dir\n"));
    EXPECT_TRUE(log_.Contains("get usage of ../guests/no-folder/quarantined failed: get stat failed: "));
    EXPECT_TRUE(log_.Contains("../guests/a/quarantined/sub is not a regular file\n"));
    EXPECT_TRUE(log_.Contains("after global usage=28 kb last update="));

    // Auto-purge: no count.
    xeld_global_config config = {};
    config.max_quarantined_space_mb = 10;
    config.max_quarantined_file_size_b = 100000;
    config.auto_purge_quarantine = 1;
    quarantine_set_config(&config);
    qtn_status.used_kb = 7;
    quarantine_check_usage();
    EXPECT_EQ(7u, qtn_status.used_kb.load());
    EXPECT_TRUE(log_.Contains("skip check quarantine usage since auto-purge quarantine is enabled"));

    // No "../guests": the record stays.
    config.auto_purge_quarantine = 0;
    quarantine_set_config(&config);
    ASSERT_EQ(0, chdir(root_.c_str()));
    quarantine_check_usage();
    EXPECT_EQ(7u, qtn_status.used_kb.load());
    EXPECT_TRUE(log_.Contains("open ../guests dir failed\n"));
}

// The file comes back with its bytes, owner, group and permission bits (set-id bits dropped), by
// each way of making it in its folder, with no temporary name left beside it; every file of the
// entry goes, and the usage, charged every block of the entry, is given back whole.
TEST_F(QuarantineTest, RestoreBringsTheFileBack) {
    const struct {
        const char *what;
        int32_t route;
        mode_t mode, restored_mode;
    } rows[] = {{"unnamed, then linked", QTN_RESTORE_ROUTE_TMPFILE, 0640, 0640},
                {"an exclusive name, linked", QTN_RESTORE_ROUTE_LINK, 04750, 0750},
                {"an exclusive name, renamed without replacing", QTN_RESTORE_ROUTE_RENAME, 04750, 0750}};
    const int32_t saved = qtn_restore_route;
    auto files = [this] {
        return (size_t)std::distance(std::filesystem::directory_iterator(root_ + "/files"),
                                     std::filesystem::directory_iterator());
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        qtn_restore_route = row.route;
        const std::string content(4090, 'r');
        const std::string file = MakeFile("restored" + std::to_string(n++), content);
        ASSERT_EQ(0, chown(file.c_str(), 1234, 2345));
        ASSERT_EQ(0, chmod(file.c_str(), row.mode));
        qtn_status.used_kb = 0;
        Outcome out = Quarantine(file, kLocal);
        ASSERT_EQ(0, out.rc);
        ASSERT_FALSE(xeld_test::FileExists(file));
        const std::string base = Folder(kLocal) + "/" + out.id;
        xeld_test::WriteFile(base + ".meta", "{}");
        ASSERT_EQ(EntryKb(kLocal, out.id), qtn_status.used_kb.load());
        ASSERT_GT(Stat(base + ".qtn").st_size, 4096) << "the backup takes more blocks than the file";
        const size_t files_before = files();

        EXPECT_EQ(0, restore_file(out.id.c_str()));
        EXPECT_EQ(content, xeld_test::ReadFile(file));
        struct stat st = Stat(file);
        EXPECT_EQ(1234u, st.st_uid);
        EXPECT_EQ(2345u, st.st_gid);
        EXPECT_EQ(row.restored_mode, st.st_mode & 07777);
        EXPECT_EQ(files_before + 1, files()) << "no temporary name left";
        EXPECT_TRUE(Entries().empty());
        EXPECT_EQ(0u, qtn_status.used_kb.load());
        const std::string backup = "../guests/0000-0000-0000/quarantined/" + out.id + ".qtn";
        EXPECT_TRUE(log_.Contains("-->restore_file() " + out.id + " (" + backup + ")"));
        EXPECT_TRUE(log_.Contains("src [" + backup + "] --> target [" + file + "]\n"));
    }
    EXPECT_TRUE(log_.Contains("PlatformName [Linux]\n"));
    qtn_restore_route = saved;
}

// A path longer than the backup's own record of it goes back to itself, from the ".inf".
TEST_F(QuarantineTest, RestoreOfALongPath) {
    const std::string path = LongPath(2500);
    xeld_test::WriteFile(path, "deep");
    Outcome out = Quarantine(path, kLocal);
    ASSERT_EQ(0, out.rc);
    ASSERT_FALSE(xeld_test::FileExists(path));
    EXPECT_EQ(0, restore_file(out.id.c_str()));
    EXPECT_EQ("deep", xeld_test::ReadFile(path));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(QuarantineTest, RestoreRefusesAnInfWithoutItsEnd) {
    const std::string file = MakeFile("kept", "kept");
    Outcome out = Quarantine(file, kLocal);
    ASSERT_EQ(0, out.rc);
    const std::string base = Folder(kLocal) + "/" + out.id;
    xeld_test::WriteFile(base + ".inf", std::string(5000, 'p'));
    const uint64_t used = qtn_status.used_kb.load();

    EXPECT_EQ(-1, restore_file(out.id.c_str()));
    EXPECT_FALSE(xeld_test::FileExists(file));
    EXPECT_EQ((std::set<std::string>{out.id + ".qtn", out.id + ".inf"}), Entries());
    EXPECT_EQ(used, qtn_status.used_kb.load());
}

// An entry whose backup names only its own working file, as copies through the plug-in were kept
// before their ".inf" held the path: refused, nothing written into the folder, the entry kept.
TEST_F(QuarantineTest, RestoreRefusesAnEntryThatKeepsNoPath) {
    const std::string id = "Old123";
    const std::string working = "../guests/0000-0000-0000/quarantined/" + id;
    xeld_test::WriteFile(working, "infected");
    ASSERT_EQ(0, SKEncBackupFile(working.c_str(), (working + ".qtn").c_str()));
    ASSERT_EQ(0, unlink(working.c_str()));
    qtn_status.used_kb = 8;

    EXPECT_EQ(-1, restore_file(id.c_str()));
    EXPECT_EQ(std::set<std::string>{id + ".qtn"}, Entries());
    EXPECT_EQ(8u, qtn_status.used_kb.load());
    EXPECT_TRUE(log_.Contains("ERROR " + working + ".qtn keeps no path to restore to"));
}

// Restoring onto a link would write, and hand over, whatever the link names: -4, the entry kept.
TEST_F(QuarantineTest, RestoreNeverWritesThroughALink) {
    const std::string file = MakeFile("linked", "infected");
    ASSERT_EQ(0, chown(file.c_str(), 1234, 2345));
    Outcome out = Quarantine(file, kLocal);
    ASSERT_EQ(0, out.rc);
    const std::string other = MakeFile("precious", "precious");
    ASSERT_EQ(0, symlink(other.c_str(), file.c_str()));
    const uint64_t used = qtn_status.used_kb.load();

    EXPECT_EQ(SK_RC_BACKUP_LINK_TARGET, restore_file(out.id.c_str()));
    EXPECT_EQ("precious", xeld_test::ReadFile(other));
    EXPECT_EQ(0u, Stat(other).st_uid);
    EXPECT_TRUE(S_ISLNK(Stat(file).st_mode));
    EXPECT_EQ((std::set<std::string>{out.id + ".qtn", out.id + ".inf"}), Entries());
    EXPECT_EQ(used, qtn_status.used_kb.load());
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "ERROR " + file + " is a link: restore refused"));
    EXPECT_TRUE(log_.Contains("<-- restore_file() (../guests/0000-0000-0000/quarantined/" + out.id + ".qtn)"));
}

// A restore never replaces the file that holds the name now, and never goes into a folder that
// a user's link stands in for (the tests run as root: a link of root's would be followed): -2, a
// line naming the path, nothing written, the entry kept.
TEST_F(QuarantineTest, RestoreRefusedWhereTheNameIsTakenOrTheFolderIsAUsersLink) {
    const std::string folder = root_ + "/files/sub";
    std::filesystem::create_directories(folder);
    const std::string root_only = root_ + "/root-only";
    std::filesystem::create_directories(root_only);
    ASSERT_EQ(0, chmod(root_only.c_str(), 0700));

    const std::string taken = MakeFile("taken", "infected");
    Outcome first = Quarantine(taken, kLocal);
    ASSERT_EQ(0, first.rc);
    xeld_test::WriteFile(taken, "the user's new file");
    EXPECT_EQ(QTN_RC_RESTORE_REFUSED, restore_file(first.id.c_str()));
    EXPECT_EQ("the user's new file", xeld_test::ReadFile(taken));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "ERROR " + taken + " exists: restore refused"));

    const std::string moved = folder + "/inside";
    xeld_test::WriteFile(moved, "infected");
    Outcome second = Quarantine(moved, kLocal);
    ASSERT_EQ(0, second.rc);
    ASSERT_EQ(0, rename(folder.c_str(), (folder + ".old").c_str()));
    ASSERT_EQ(0, symlink(root_only.c_str(), folder.c_str()));
    ASSERT_EQ(0, lchown(folder.c_str(), 65534, 65534));
    EXPECT_EQ(QTN_RC_RESTORE_REFUSED, restore_file(second.id.c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(root_only));
    EXPECT_TRUE(std::filesystem::is_empty(folder + ".old"));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "ERROR " + moved + " cannot be reached: "));

    EXPECT_EQ(4u, Entries().size()) << "both entries kept, with no working file";
}

// What a killed quarantine or restore leaves (a working file: an id alone, or the engine's own
// temporary file of an encoding or decoding) goes at the module's init; the files of entries stay.
TEST_F(QuarantineTest, LeftoversOfAKilledRestoreAreRemoved) {
    for (const char *name : {"Ab12Cd", "Ab12Cd.qtn", "Ab12Cd.inf", "Zz99Yy.meta", "Qq11Ww", ".skengine.Xy12Zw"})
        xeld_test::WriteFile(Folder(kLocal) + "/" + name, "x");
    std::filesystem::create_directories(Folder(kLocal) + "/Sub000");
    quarantine_remove_leftovers();
    EXPECT_EQ((std::set<std::string>{"Ab12Cd.qtn", "Ab12Cd.inf", "Zz99Yy.meta", "Sub000"}), Entries());
    EXPECT_EQ(3u, log_.Count(LOG_NOTICE, "left by an interrupted quarantine or restore"));
}

// An ".inf" that is a FIFO or a link is not waited on nor followed: the restore is refused at once.
TEST_F(QuarantineTest, AnInfThatIsNoRegularFileIsRefusedAtOnce) {
    for (const char *kind : {"a FIFO", "a link"}) {
        SCOPED_TRACE(kind);
        const std::string file = MakeFile(std::string("fifo-") + kind[2], "kept");
        Outcome out = Quarantine(file, kLocal);
        ASSERT_EQ(0, out.rc);
        const std::string info = Folder(kLocal) + "/" + out.id + ".inf";
        const std::string aside = root_ + "/aside-" + out.id;
        ASSERT_EQ(0, rename(info.c_str(), aside.c_str()));
        if (kind[2] == 'F')
            ASSERT_EQ(0, mkfifo(info.c_str(), 0600));
        else
            ASSERT_EQ(0, symlink(aside.c_str(), info.c_str()));
        EXPECT_EQ(-1, restore_file(out.id.c_str()));
        EXPECT_FALSE(xeld_test::FileExists(file));
        EXPECT_TRUE(xeld_test::FileExists(Folder(kLocal) + "/" + out.id + ".qtn"));
    }
}

// A missing entry and ids that are not one path component: 404, nothing touched.
TEST_F(QuarantineTest, RestoreOfMissingAndRefusedIds) {
    std::filesystem::create_directories(root_ + "/guests/0000-0000-0000/x");
    const std::vector<std::string> decoys = {Folder(kLocal) + "/abcdef.inf", Folder(kLocal) + "/abcdef.meta",
                                             root_ + "/guests/0000-0000-0000/x.qtn", root_ + "/am/up.qtn"};
    for (const std::string &decoy : decoys) xeld_test::WriteFile(decoy, "decoy");
    qtn_status.used_kb = 50;

    EXPECT_EQ(QTN_RC_NOT_FOUND, restore_file("abcdef"));
    EXPECT_TRUE(log_.Contains("ERROR stat (../guests/0000-0000-0000/quarantined/abcdef.qtn) = -1"));
    const char *refused[] = {"", ".", "..", "../x", "../../am/up", "a/b", "/etc/passwd"};
    for (const char *id : refused) EXPECT_EQ(QTN_RC_NOT_FOUND, restore_file(id)) << id;
    const std::string too_long(64, 'i');
    EXPECT_EQ(QTN_RC_NOT_FOUND, restore_file(too_long.c_str()));
    EXPECT_EQ(QTN_RC_NOT_FOUND, restore_file(nullptr));
    EXPECT_EQ(9u, log_.Count("is not a quarantine id"));

    for (const std::string &decoy : decoys) EXPECT_EQ("decoy", xeld_test::ReadFile(decoy)) << decoy;
    EXPECT_EQ(50u, qtn_status.used_kb.load());
}

TEST_F(QuarantineTest, DeleteRemovesTheEntry) {
    Outcome out = Quarantine(MakeFile("doomed", std::string(3000, 'd')), kGuest);
    ASSERT_EQ(0, out.rc);
    const std::string entry = "../guests/" + std::string(kGuest) + "/quarantined/" + out.id;
    xeld_test::WriteFile(entry + ".inf", "x");
    xeld_test::WriteFile(entry + ".meta", "x");
    ASSERT_EQ(3u, Entries(kGuest).size());

    EXPECT_EQ(0, delete_file(entry.c_str()));
    EXPECT_TRUE(Entries(kGuest).empty());
    EXPECT_EQ(0u, qtn_status.used_kb.load());
    EXPECT_TRUE(log_.Contains("-->delete_file() " + entry + " (" + entry + ".qtn)"));

    EXPECT_EQ(QTN_RC_NOT_FOUND, delete_file(entry.c_str()));
    EXPECT_TRUE(log_.Contains("<-- delete_file() (" + entry + ".qtn)"));
}

// Only "../guests/<VM id>/quarantined/<id>" is deleted: any other path could name any file.
TEST_F(QuarantineTest, DeleteRefusesOtherPaths) {
    const std::string decoy = root_ + "/am/victim";
    xeld_test::WriteFile(decoy + ".qtn", "decoy");
    xeld_test::WriteFile(Folder(kLocal) + "/kept.qtn", "kept");
    qtn_status.used_kb = 50;
    const char *refused[] = {
        "../guests/0000-0000-0000/quarantined/../../../am/victim",
        "../guests/../am/quarantined/victim",
        "../guests/0000-0000-0000/quarantined/",
        "../guests//quarantined/kept",
        "../guests/0000-0000-0000/x/quarantined/kept",
        "../guests/0000-0000-0000/other/kept",
        "../guests/./quarantined/kept",
        "./../guests/0000-0000-0000/quarantined/kept",
        "victim",
        "",
    };
    for (const char *path : refused) EXPECT_EQ(QTN_RC_NOT_FOUND, delete_file(path)) << path;
    const std::string absolute = decoy;
    EXPECT_EQ(QTN_RC_NOT_FOUND, delete_file(absolute.c_str()));
    EXPECT_EQ(QTN_RC_NOT_FOUND, delete_file(nullptr));
    EXPECT_EQ(12u, log_.Count("is not a quarantine entry"));
    EXPECT_EQ("decoy", xeld_test::ReadFile(decoy + ".qtn"));
    EXPECT_EQ(std::set<std::string>{"kept.qtn"}, Entries());
    EXPECT_EQ(50u, qtn_status.used_kb.load());
}


// What the user does to a restore's temporary name, at the stage the restore calls its seam.
struct Swap {
    int stage;
    bool folder;  // a folder of the user's in its place, else a link to root's file
    std::string victim;
    std::string moved;  // where the user put the file written
    bool done;
};
Swap *g_swap = nullptr;

void SwapTemporary(int folder, const char *temporary, int stage) {
    Swap &swap = *g_swap;
    if (stage != swap.stage || *temporary == '\0' || swap.done) return;
    swap.done = xeld_test::RunAsUser([&] {
        return renameat(folder, temporary, folder, "mine") == 0 &&
               (swap.folder ? mkdirat(folder, temporary, 0755) == 0
                            : symlinkat(swap.victim.c_str(), folder, temporary) == 0);
    });
}

// Where the file system refuses unnamed files, the restore's file has a temporary name a user who
// can write the folder may swap for a folder or a link of theirs. Where links work the file is
// named by its descriptor: the name gets the file written, whatever the temporary name holds,
// which stays the user's. On the rename route, the temporary name moves only while it holds the
// file written, and after the rename the name is checked: otherwise the restore is refused, the
// file written emptied and the entry kept.
TEST_F(QuarantineTest, ARestoresTemporaryNameSwappedByAUserNamesNothingOfTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user as uid 65534";
    const std::string users = root_ + "/files/users", victim = root_ + "/victim";
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
    ASSERT_EQ(0, chmod((root_ + "/files").c_str(), 0755));
    xeld_test::WriteFile(victim, "root's own bytes");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    struct Row {
        const char *what;
        int32_t route;
        int stage;
        bool folder;
        int rc;
    } rows[] = {
        {"linked, a folder in its place", QTN_RESTORE_ROUTE_LINK, 0, true, 0},
        {"linked, a link in its place", QTN_RESTORE_ROUTE_LINK, 0, false, 0},
        {"renamed, a folder in its place before the check", QTN_RESTORE_ROUTE_RENAME, 0, true, QTN_RC_RESTORE_REFUSED},
        {"renamed, a link in its place before the check", QTN_RESTORE_ROUTE_RENAME, 0, false, QTN_RC_RESTORE_REFUSED},
        {"renamed, a folder in its place after the check", QTN_RESTORE_ROUTE_RENAME, 1, true, QTN_RC_RESTORE_REFUSED},
    };
    const int32_t saved = qtn_restore_route;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(users);
        ASSERT_EQ(0, mkdir(users.c_str(), 0755));
        ASSERT_EQ(0, chown(users.c_str(), xeld_test::kUserId, xeld_test::kUserId));
        const std::string content = "infected bytes " + std::to_string(n++), file = users + "/restored";
        xeld_test::WriteFile(file, content);
        Outcome out = Quarantine(file, kLocal);
        ASSERT_EQ(0, out.rc);
        Swap swap = {row.stage, row.folder, victim, users + "/mine", false};
        g_swap = &swap;
        qtn_restore_naming = SwapTemporary;
        qtn_restore_route = row.route;
        const int rc = restore_file(out.id.c_str());
        qtn_restore_naming = nullptr;
        qtn_restore_route = saved;
        ASSERT_TRUE(swap.done);
        EXPECT_EQ(row.rc, rc);
        EXPECT_EQ("root's own bytes", xeld_test::ReadFile(victim));
        EXPECT_EQ(0600u, Stat(victim).st_mode & 07777);
        struct stat at;
        const bool named = lstat(file.c_str(), &at) == 0;
        if (row.rc == 0) {
            ASSERT_TRUE(named);
            EXPECT_TRUE(S_ISREG(at.st_mode));
            EXPECT_EQ(content, xeld_test::ReadFile(file));
            EXPECT_EQ(Stat(swap.moved).st_ino, at.st_ino) << "the name holds the file written";
            EXPECT_TRUE(Entries().empty());
        } else {
            EXPECT_EQ("", xeld_test::ReadFile(swap.moved)) << "the file written is emptied";
            EXPECT_EQ(row.stage == 1, named) << "the rename moves only what took the name after the check";
            EXPECT_TRUE(xeld_test::FileExists(Folder(kLocal) + "/" + out.id + ".qtn")) << "the entry is kept";
            EXPECT_TRUE(xeld_test::FileExists(Folder(kLocal) + "/" + out.id + ".inf"));
            ASSERT_EQ(0, delete_file(("../guests/" + std::string(kLocal) + "/quarantined/" + out.id).c_str()));
        }
        // What the user put at the temporary name is still theirs, where they put it.
        size_t theirs = 0;
        for (const auto &entry : std::filesystem::directory_iterator(users)) {
            struct stat st;
            ASSERT_EQ(0, lstat(entry.path().c_str(), &st));
            if (st.st_uid == xeld_test::kUserId) theirs++;
        }
        EXPECT_EQ(1u, theirs);
    }
}

}  // namespace
}  // namespace qtn_test
