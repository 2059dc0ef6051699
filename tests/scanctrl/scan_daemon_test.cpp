// A scan through the real daemon, from the agent's request to its events: xeld with the
// dispatcher, the metadata inventory, the agent bridge, scan control and both scan module
// stand-ins under a private install root, and the agent stand-in on the command socket and the
// event channels. Everything is waited for on what the daemon writes, never on time.
#include <glib.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent_documents.h"
#include "daemon_fixture.h"
#include "xeld_agent.h"
#include "xeld_scan_fixtures.h"

using namespace xeld_test;

namespace {

const char kVm[] = "0000-0000-0000";
// What the agent's event channels carry for a scan: its start, each detection, its end.
const int32_t kAgentText = 1;
const int32_t kDetectionRecord = 2;

typedef std::map<std::string, std::string> Attributes;

// The files of a folder, in name order.
std::vector<std::string> FilesIn(const std::string &dir) {
    std::vector<std::string> names;
    if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(d)) names.push_back(name);
        g_dir_close(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Wrote(const std::string &path, const std::string &text) {
    WriteFile(path, text);
    return ReadFile(path) == text;
}

class ScanDaemonTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        scan_dir_ = root_ / "scan";
        watched_dir_ = root_ / "watched";
        quarantine_ = root_ / "var/opt/kv_agent/guests/" + kVm + "/quarantined";
        for (const std::string &dir : {scan_dir_, watched_dir_, work_dir_ + "skarv/tmp"})
            ASSERT_EQ(0, g_mkdir_with_parents(dir.c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents(quarantine_.c_str(), 0700));
        // The engine's main pattern family in the daemon's working folder, and its engine list.
        WritePatternFile(work_dir_, "zuk$bel.", 175, EicarPatterns());
        WriteFile(work_dir_ + "engines.xml", "<Engines><Engine soname=\"liborve.so\"/></Engines>\n");
        ASSERT_EQ(0, symlink(XELD_BUILD_LIB_DIR "/libxeld_pelk.so", (lib_dir_ + "libxeld_pelk.so").c_str()));
        WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                         {"libxeld_metainv.so", 0x419000, ""},
                         {"libxeld_cmd_handler.so", 0x132000, ""},
                         {"libxeld_scanctrl.so", 0x47d000, ""},
                         {"libxeld_ods.so", 0x232000, ""},
                         {"libxeld_rtscan.so", 0x319000, "watch=" + watched_dir_}});
        // The agent listens before the daemon starts, in the working folder's parent.
        ASSERT_TRUE(listener_.Start(root_ / "var/opt/kv_agent", [this](const xeld_agent::Event &event) {
            std::lock_guard<std::mutex> lock(events_lock_);
            events_.push_back(event);
            events_changed_.notify_all();
        })) << strerror(errno);
    }
    void TearDown() override { listener_.Stop(); }

    // The daemon, serving the agent, with the agent's global configuration and the local
    // machine's pushed: one scan configuration quarantining every threat, real-time on opens and
    // closes, over the scanned and the watched folder, as the manual scan and for every hour.
    void StartConfigured() {
        Start({"-v", "7"});
        ASSERT_TRUE(WaitForLog("Create cmd_handler_main_thread to accept IPC commands")) << ReadFile(LogFile());
        for (int i = 0; i < 1000 && !agent_.Connect(work_dir_ + XELD_CMD_SOCKET_NAME); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(agent_.fd(), 0) << strerror(errno);
        xeld_agent::Reply reply;
        ASSERT_TRUE(agent_.Request(1, reply, "",
                                   "<AmGlobalConfig agentVersion=\"20.0.1.1234\"><PelkSetting veltEnabled=\"false\"/>"
                                   "<QuarantineSetting maxQuarantinedSpaceMB=\"64\" maxGuestQuarantinedSpaceMB=\"64\" "
                                   "maxQuarantinedFileSizeBytes=\"1048576\"/>"
                                   "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>"));
        ASSERT_EQ(0, reply.hdr.result);
        PushVm(true);
    }
    // The local machine's configuration; without real time, the watched folder's closes go unscanned.
    void PushVm(bool real_time) {
        std::string quarantine_all = "scanAction='2' scanCustomAction1='3'";
        for (const char *kind : {"Virus", "Trojan", "Packer", "Spyware", "Generic", "OtherThreat", "SkarvxPattern"})
            quarantine_all += std::string(" scanCustomActionFor") + kind + "='3'";
        const std::string vm =
            VmDocument(Schedule(1, Hours(0, XELD_HOURS_PER_WEEK)) + "<AntiMalwareAssignments>" + Assignment(1, 1) +
                       (real_time ? Assignment(1, 0, 1, 1) : "") + "</AntiMalwareAssignments>" +
                       Configs({1}, "filesToScan='1' scanCompressedLayer='2' scanFilesActivity='3' scanDirList='30' " +
                                        quarantine_all) +
                       "<ScanDirectoryLists><ScanDirectoryList id='30' items='" + scan_dir_ + "," + watched_dir_ +
                       "'/></ScanDirectoryLists>"
                       "<FileHashSetting maxFileHashFileSizeMB='128' fileHashCalculationEnabled='true' "
                       "fileHashTypeSHA1Enabled='true'/>");
        xeld_agent::Reply reply;
        ASSERT_TRUE(agent_.Request(2, reply, kVm, vm));
        ASSERT_EQ(0, reply.hdr.result);
    }

    // Signatures that each hold their file's scan while a gate file exists, one per text, after
    // the test file's; the gates are made here, and the test removes each to let its scan go on.
    std::vector<std::string> HoldScans(const std::vector<std::string> &texts) {
        std::string lines = EicarPatterns() + "major 1 Trojan\n";
        std::vector<std::string> gates;
        for (size_t i = 0; i < texts.size(); i++) {
            gates.push_back(root_ / ("gate" + std::to_string(i)));
            WriteFile(gates.back(), "");
            lines += "sig HELD_" + std::to_string(i) + " " + HexOf(texts[i]) + " Trojan 3 4 0 hold=" + gates.back() + "\n";
        }
        WritePatternFile(work_dir_, "zuk$bel.", 176, lines);
        return gates;
    }
    static std::string Held(const std::string &path) { return "do SKARV scan: [" + path + "]"; }

    // The quarantine id of every detection the agent received, by the path it names.
    static std::multimap<std::string, std::string> QuarantineIds(const std::vector<xeld_agent::Event> &events) {
        std::multimap<std::string, std::string> ids;
        for (const xeld_agent::Event &e : events) {
            if (e.hdr.code != kDetectionRecord) continue;
            const Attributes record = RecordAttributes(e.body);
            ids.emplace(record.at("infectedFilePath"), record.count("quarantineFileId") ? record.at("quarantineFileId") : "");
        }
        return ids;
    }
    int32_t Restore(const std::string &id) {
        xeld_agent::Reply reply;
        EXPECT_TRUE(agent_.Request(17, reply, kVm, id));
        return reply.hdr.result;
    }

    // The events the agent received so far, once one of them satisfies done (all of them after
    // 60 seconds).
    template <typename Done>
    std::vector<xeld_agent::Event> WaitEvents(Done done) {
        std::unique_lock<std::mutex> lock(events_lock_);
        events_changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return std::any_of(events_.begin(), events_.end(), done); });
        return events_;
    }
    static bool IsText(const xeld_agent::Event &e, const std::string &prefix) {
        return e.hdr.code == kAgentText && e.body.compare(0, prefix.size(), prefix) == 0;
    }
    static std::string Describe(const std::vector<xeld_agent::Event> &events) {
        std::string all;
        for (const xeld_agent::Event &e : events) all += e.channel + " " + std::to_string(e.hdr.code) + " " + e.body + "\n";
        return all;
    }

    std::string scan_dir_, watched_dir_, quarantine_;
    xeld_agent::Client agent_;
    std::mutex events_lock_;
    std::condition_variable events_changed_;
    std::vector<xeld_agent::Event> events_;
    xeld_agent::Listener listener_;   // last: it stops before what its callback fills goes
};

}  // namespace

// The agent's manual scan quarantines the test file and reports start, detection and end in
// that order; a test file written into the watched folder is caught when it is closed; SIGTERM
// then stops the modules in order.
TEST_F(ScanDaemonTest, ManualAndRealTimeScansQuarantineAndReportToTheAgent) {
    const std::string bad = scan_dir_ + "/eicar.com";
    WriteFile(bad, EicarText());
    WriteFile(scan_dir_ + "/clean.txt", "nothing to see here\n");
    StartConfigured();
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);

    std::vector<xeld_agent::Event> events = WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9002|"); });
    ASSERT_EQ(3u, events.size()) << Describe(events) << ReadFile(LogFile());
    for (const xeld_agent::Event &e : events) {
        EXPECT_EQ("am", e.channel);
        EXPECT_EQ(kVm, std::string(e.hdr.vm_id, strnlen(e.hdr.vm_id, sizeof e.hdr.vm_id)));
    }
    EXPECT_EQ(kAgentText, events[0].hdr.code);
    EXPECT_EQ("9001|1|0", events[0].body);
    EXPECT_EQ(kDetectionRecord, events[1].hdr.code);
    const Attributes record = RecordAttributes(events[1].body);
    EXPECT_EQ("AntiMalwareEvent", record.at("")) << events[1].body;
    EXPECT_EQ(bad, record.at("infectedFilePath"));
    EXPECT_EQ("EICAR_TEST", record.at("malwareName"));
    EXPECT_EQ("1", record.at("scanType"));   // manual
    EXPECT_EQ("3", record.at("scanAction1"));  // quarantine, done
    EXPECT_EQ("0", record.at("scanResultAction1"));
    const std::string qtn_id = record.at("quarantineFileId");
    // The hashes come from the metadata inventory module. Its line is queued before the record
    // goes out, but the log's writer thread may not have reached it yet.
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(EicarText().data()), EicarText().size(), sha1);
    EXPECT_EQ(Hex(sha1, sizeof sha1), record.at("fileSHA1"));
    EXPECT_TRUE(WaitForLog("[HASH] Calculate file path SHA1: " + bad)) << ReadFile(LogFile());
    EXPECT_EQ(kAgentText, events[2].hdr.code);
    EXPECT_EQ("9002|1|2|0|1|0|0", events[2].body);   // two files scanned, one detection

    EXPECT_EQ((std::vector<std::string>{qtn_id + ".inf", qtn_id + ".qtn"}), FilesIn(quarantine_));
    EXPECT_EQ(6u, qtn_id.size());
    EXPECT_FALSE(FileExists(bad));
    EXPECT_EQ("nothing to see here\n", ReadFile(scan_dir_ + "/clean.txt"));
    EXPECT_NE(std::string::npos, ReadFile(work_dir_ + "engines.xml").find("<Engine soname=\"liborve.so\" version=\""));

    // Real time: the file is scanned when it is closed after writing.
    const std::string caught = watched_dir_ + "/dropped.com";
    WriteFile(caught, EicarText());
    events = WaitEvents([&](const xeld_agent::Event &e) {
        return e.hdr.code == kDetectionRecord && e.body.find(caught) != std::string::npos;
    });
    ASSERT_EQ(4u, events.size()) << Describe(events) << ReadFile(LogFile());
    const Attributes realtime = RecordAttributes(events[3].body);
    EXPECT_EQ(caught, realtime.at("infectedFilePath"));
    EXPECT_EQ("0", realtime.at("scanType"));
    EXPECT_EQ("3", realtime.at("scanAction1"));
    ASSERT_TRUE(WaitForLog("[RTSCAN] " + caught + " closed: action=")) << ReadFile(LogFile());
    EXPECT_FALSE(FileExists(caught));
    EXPECT_EQ(4u, FilesIn(quarantine_).size());

    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    // Modules stop in the reverse order of their ids: scan control before the scan modules that
    // send to it, the bridge after them.
    const std::string lib = lib_dir_;
    ExpectLogOrder({"event is received. exit application", "Notify stop module " + lib + "libxeld_scanctrl.so",
                    "scanctrl - scanctrl_unloaded() ok", "Stop module " + lib + "libxeld_scanctrl.so successfully",
                    "Stop module " + lib + "libxeld_rtscan.so successfully",
                    "Stop module " + lib + "libxeld_ods.so successfully",
                    "Stop module " + lib + "libxeld_cmd_handler.so successfully",
                    "Unload module " + lib + "libxeld_dispatcher.so successfully", "| end |"});
    EXPECT_EQ(1u, LogCount("[RTSCAN] " + caught + " closed: "));
    EXPECT_EQ(0u, LogCount("[AMEVENTIPC] Could not send event"));
}

// SIGTERM while the engine holds a file of the manual scan: the stop waits for that file, the
// scan ends as cancelled with the files after it left (not counted as scanned), and the daemon
// exits with status 0.
TEST_F(ScanDaemonTest, StopDuringAManualScanCancelsIt) {
    WritePatternFile(work_dir_, "zuk$bel.", 176,
                     EicarPatterns() + "major 1 Trojan\nsig SLOW_X " + HexOf("ZZ-SLOW-ZZ") + " Trojan 3 4 0 delay=2000\n");
    const std::string held = scan_dir_ + "/a.com";
    WriteFile(held, "ZZ-SLOW-ZZ");
    for (const char *name : {"b.txt", "c.txt"}) WriteFile(scan_dir_ + "/" + name, "clean");
    StartConfigured();
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);
    ASSERT_TRUE(WaitForLog("[" + held + "] target_size(10) do SKARV scan:")) << ReadFile(LogFile());
    // What the scan sends after the stop began may come to the bridge after its own stop, which
    // drops it; the start is asked for before.
    const std::vector<xeld_agent::Event> events =
        WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9001|"); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("9001|1|0", events[0].body);

    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(LogHas("[ODS] Scan of VM " + std::string(kVm) + " finished: reason 1, 1 files")) << ReadFile(LogFile());
    EXPECT_FALSE(LogHas("sctrl_do_scan  target:[" + scan_dir_ + "/b.txt]"));
    ExpectLogOrder({"event is received. exit application", "Stop module " + lib_dir_ + "libxeld_scanctrl.so successfully",
                    "Stop module " + lib_dir_ + "libxeld_ods.so successfully", "| end |"});
}

// A file moved over the infected one while it is scanned, and an infected file removed while it is
// scanned: the scanned bytes go into the quarantine, the file moved over it stays at the path with
// its bytes, and a restore (the new file moved aside first: a restore never replaces what is
// there) brings the scanned bytes back to the path.
TEST_F(ScanDaemonTest, AFileChangedDuringItsScanStaysAndTheScannedOneComesBackOnRestore) {
    struct Row {
        const char *name, *text;
        bool moved_over;  // else removed
    } rows[] = {{"a.com", "ZZ-HELD-A-ZZ", true}, {"b.com", "ZZ-HELD-B-ZZ", false}};
    const std::vector<std::string> gates = HoldScans({rows[0].text, rows[1].text});
    std::vector<std::string> paths, contents;
    for (const Row &row : rows) {
        paths.push_back(scan_dir_ + "/" + row.name);
        contents.push_back(std::string("infected ") + row.text + " bytes");
        WriteFile(paths.back(), contents.back());
    }
    const std::string users_file = "the user's new file\n";
    StartConfigured();
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);
    // The manual scan takes the files one at a time, each held until its gate goes.
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(WaitForLog(Held(paths[i]))) << ReadFile(LogFile());
        if (rows[i].moved_over) {
            WriteFile(root_ / "new", users_file);
            ASSERT_EQ(0, rename((root_ / "new").c_str(), paths[i].c_str()));
        } else {
            ASSERT_EQ(0, unlink(paths[i].c_str()));
        }
        ASSERT_EQ(0, unlink(gates[i].c_str()));
    }
    const std::vector<xeld_agent::Event> events = WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9002|"); });
    const std::multimap<std::string, std::string> ids = QuarantineIds(events);
    ASSERT_EQ(2u, ids.size()) << Describe(events) << ReadFile(LogFile());

    std::vector<std::string> entries;
    for (size_t i = 0; i < 2; i++)
        for (const char *suffix : {".qtn", ".inf"}) entries.push_back(ids.find(paths[i])->second + suffix);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, FilesIn(quarantine_));
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].moved_over, FileExists(paths[i]));
        if (rows[i].moved_over) {
            EXPECT_EQ(users_file, ReadFile(paths[i]));
            ASSERT_EQ(0, rename(paths[i].c_str(), (root_ / "aside").c_str()));
        }
        EXPECT_TRUE(WaitForLog(paths[i] + " no longer names the file scanned")) << ReadFile(LogFile());
        EXPECT_EQ(0, Restore(ids.find(paths[i])->second));
        EXPECT_EQ(contents[i], ReadFile(paths[i]));
    }
    EXPECT_EQ(users_file, ReadFile(root_ / "aside"));
    EXPECT_TRUE(FilesIn(quarantine_).empty());
}

// The real-time and the manual scan hold the same file at once: one entry, which both detections
// name (the second scan finds the entry the first made while it held the file, and reports it),
// and whose restore brings the scanned bytes back to the file's path.
TEST_F(ScanDaemonTest, AFileQuarantinedByBothScansAtOnceMakesOneEntry) {
    const std::string text = "ZZ-HELD-BOTH-ZZ";
    const std::vector<std::string> gates = HoldScans({text});
    StartConfigured();
    const std::string path = watched_dir_ + "/both.com", content = "infected " + text + " bytes";
    WriteFile(path, content);  // its close starts the real-time scan
    ASSERT_TRUE(WaitForLog(Held(path))) << ReadFile(LogFile());
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);
    ASSERT_TRUE(WaitForLog(Held(path), 60, 2)) << ReadFile(LogFile());
    ASSERT_EQ(0, unlink(gates[0].c_str()));

    WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9002|"); });
    const std::vector<xeld_agent::Event> events = WaitEvents([&](const xeld_agent::Event &e) {
        return e.hdr.code == kDetectionRecord && RecordAttributes(e.body).at("scanType") == "0";
    });
    ASSERT_TRUE(WaitForLog("[RTSCAN] " + path + " closed: action=")) << ReadFile(LogFile());
    const std::multimap<std::string, std::string> ids = QuarantineIds(events);
    ASSERT_EQ(2u, ids.count(path)) << Describe(events) << ReadFile(LogFile());
    const std::string id = ids.find(path)->second;
    ASSERT_NE("", id) << Describe(events);
    EXPECT_EQ(id, std::next(ids.find(path))->second) << "both detections name the one entry";
    EXPECT_EQ((std::vector<std::string>{id + ".inf", id + ".qtn"}), FilesIn(quarantine_));
    ASSERT_TRUE(WaitForLog("while this scan held it: no second entry")) << ReadFile(LogFile());
    EXPECT_EQ(1u, LogCount("while this scan held it: no second entry"));
    EXPECT_FALSE(FileExists(path));

    // A restore into the watched folder is not caught again; real time goes off anyway, so that
    // nothing but the restore can touch the file.
    PushVm(false);
    EXPECT_EQ(0, Restore(id));
    EXPECT_EQ(content, ReadFile(path));
    EXPECT_TRUE(FilesIn(quarantine_).empty()) << Describe(events);
}

// What an ordinary user (uid 65534) who owns a folder inside the scanned folder does to the paths
// while the manual scan holds a file, at any moment after its open: a collected file swapped for a
// link to root's file is not opened, read or acted on; a file rewritten in place is neither
// quarantined nor removed; a folder swapped for a link to a folder of root's files leaves root's
// files as they were, the scanned file is removed from its own folder (moved), and its restore,
// which would go through the link, is refused with the entry kept.
TEST_F(ScanDaemonTest, WhatAUserDoesToThePathsDuringTheScanRedirectsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the attacker as uid 65534";
    const std::vector<std::string> gates = HoldScans({"ZZ-HELD-FIRST-ZZ", "ZZ-HELD-REWRITE-ZZ", "ZZ-HELD-SWAP-ZZ"});
    ASSERT_EQ(0, chmod(root_.path().c_str(), 0755));
    const std::string att = scan_dir_ + "/att", sub = att + "/sub", victims = root_ / "victims";
    ASSERT_EQ(0, mkdir(att.c_str(), 0755));
    ASSERT_EQ(0, chown(att.c_str(), kUserId, kUserId));
    ASSERT_EQ(0, mkdir(victims.c_str(), 0700));
    for (const char *name : {"secret", "held.com"}) {
        WriteFile(victims + "/" + name, std::string("root's own ") + name);
        ASSERT_EQ(0, chmod((victims + "/" + name).c_str(), 0600));
    }
    const std::string first = att + "/a.com", linked = att + "/b.com", rewritten = att + "/c.com",
                      held = sub + "/held.com";
    const std::string rewrite_text = "infected ZZ-HELD-REWRITE-ZZ bytes", clean_text = "the owner's clean bytes";
    ASSERT_TRUE(RunAsUser([&] {
        const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        return mkdir(sub.c_str(), 0755) == 0 && Wrote(first, "infected ZZ-HELD-FIRST-ZZ bytes") &&
               Wrote(linked, EicarText()) && Wrote(rewritten, rewrite_text) &&
               utimensat(AT_FDCWD, rewritten.c_str(), long_ago, 0) == 0 && Wrote(held, "infected ZZ-HELD-SWAP-ZZ bytes");
    }));
    StartConfigured();
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);

    ASSERT_TRUE(WaitForLog(Held(first))) << ReadFile(LogFile());
    ASSERT_TRUE(RunAsUser([&] {
        return unlink(linked.c_str()) == 0 && symlink((victims + "/secret").c_str(), linked.c_str()) == 0;
    }));
    ASSERT_EQ(0, unlink(gates[0].c_str()));
    ASSERT_TRUE(WaitForLog(Held(rewritten))) << ReadFile(LogFile());
    ASSERT_TRUE(RunAsUser([&] {
        const int fd = open(rewritten.c_str(), O_WRONLY | O_TRUNC);
        const bool ok = fd >= 0 && write(fd, clean_text.data(), clean_text.size()) == (ssize_t)clean_text.size();
        return close(fd) == 0 && ok;
    }));
    ASSERT_EQ(0, unlink(gates[1].c_str()));
    ASSERT_TRUE(WaitForLog(Held(held))) << ReadFile(LogFile());
    ASSERT_TRUE(RunAsUser(
        [&] { return rename(sub.c_str(), (sub + ".old").c_str()) == 0 && symlink(victims.c_str(), sub.c_str()) == 0; }));
    ASSERT_EQ(0, unlink(gates[2].c_str()));

    const std::vector<xeld_agent::Event> events = WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9002|"); });
    const std::multimap<std::string, std::string> ids = QuarantineIds(events);
    for (const char *name : {"secret", "held.com"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, lstat((victims + "/" + name).c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(std::string("root's own ") + name, ReadFile(victims + "/" + name));
    }
    // Lines reach the log through its writer thread: each is waited for.
    EXPECT_TRUE(WaitForLog("[ODS] " + linked + " not scanned: it cannot be opened")) << ReadFile(LogFile());
    EXPECT_FALSE(LogHas(Held(linked)));
    EXPECT_EQ(clean_text, ReadFile(rewritten));
    EXPECT_TRUE(WaitForLog(rewritten + " changed since its scan opened it: left alone, not quarantined"));
    EXPECT_FALSE(FileExists(sub + ".old/held.com"));
    EXPECT_FALSE(FileExists(first));
    ASSERT_EQ(1u, ids.count(first)) << Describe(events);
    ASSERT_EQ(1u, ids.count(held)) << Describe(events);
    EXPECT_EQ(0u, ids.count(linked));
    const std::string held_id = ids.find(held)->second;
    EXPECT_EQ(4u, FilesIn(quarantine_).size()) << "two entries, of the two files scanned and found";
    EXPECT_EQ(held + '\0', ReadFile(quarantine_ + "/" + held_id + ".inf"));

    EXPECT_EQ(-2, Restore(held_id));
    EXPECT_EQ((std::vector<std::string>{"held.com", "secret"}), FilesIn(victims));
    EXPECT_EQ("root's own held.com", ReadFile(victims + "/held.com"));
    EXPECT_TRUE(FileExists(quarantine_ + "/" + held_id + ".qtn"));
    EXPECT_TRUE(WaitForLog("ERROR " + held + " cannot be reached: "));
}

// Root's files hard-linked into a user's folder inside the scanned folder (made here as root, as
// any user may where fs.protected_hardlinks is 0), and the user (uid 65534) renames one link and
// removes the other while the manual scan holds it: the renamed link is removed where it went,
// the removed one cannot be removed and is not emptied either, as root's file has another name.
// Root's files keep their names, bytes and mode.
TEST_F(ScanDaemonTest, RootsFileLinkedIntoAUsersFolderKeepsItsBytes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the attacker as uid 65534";
    const std::vector<std::string> gates = HoldScans({"ZZ-HELD-RENAMED-ZZ", "ZZ-HELD-REMOVED-ZZ"});
    ASSERT_EQ(0, chmod(root_.path().c_str(), 0755));
    const std::string att = scan_dir_ + "/att", victims = root_ / "victims";
    ASSERT_EQ(0, mkdir(att.c_str(), 0755));
    ASSERT_EQ(0, chown(att.c_str(), kUserId, kUserId));
    ASSERT_EQ(0, mkdir(victims.c_str(), 0700));
    const std::string renamed = att + "/a.com", removed = att + "/b.com";
    const std::string texts[] = {"root's own ZZ-HELD-RENAMED-ZZ bytes", "root's own ZZ-HELD-REMOVED-ZZ bytes"};
    const std::string secrets[] = {victims + "/a", victims + "/b"};
    for (int i = 0; i < 2; i++) {
        WriteFile(secrets[i], texts[i]);
        ASSERT_EQ(0, chmod(secrets[i].c_str(), 0600));
        ASSERT_EQ(0, link(secrets[i].c_str(), (i == 0 ? renamed : removed).c_str()));
    }
    StartConfigured();
    xeld_agent::Reply reply;
    ASSERT_TRUE(agent_.Request(4, reply, kVm));
    ASSERT_EQ(0, reply.hdr.result);

    ASSERT_TRUE(WaitForLog(Held(renamed))) << ReadFile(LogFile());
    ASSERT_TRUE(RunAsUser([&] { return rename(renamed.c_str(), (renamed + ".moved").c_str()) == 0; }));
    ASSERT_EQ(0, unlink(gates[0].c_str()));
    ASSERT_TRUE(WaitForLog(Held(removed))) << ReadFile(LogFile());
    ASSERT_TRUE(RunAsUser([&] { return unlink(removed.c_str()) == 0; }));
    ASSERT_EQ(0, unlink(gates[1].c_str()));

    WaitEvents([](const xeld_agent::Event &e) { return IsText(e, "9002|"); });
    EXPECT_TRUE(WaitForLog(removed + " has another name: not emptied, left alone")) << ReadFile(LogFile());
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(secrets[i]);
        struct stat st;
        ASSERT_EQ(0, lstat(secrets[i].c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(texts[i], ReadFile(secrets[i]));
    }
    EXPECT_TRUE(FilesIn(att).empty());
}

// Restores into a folder the real-time scan watches, with real time on: the restored file is not
// caught again (no temporary name ever shows; the close the watcher sees is of a name that is
// gone), the restore answers 0 and no new entry is made. A restore over a file that holds the
// name now is refused and that file keeps its bytes, the entry kept.
TEST_F(ScanDaemonTest, RestoresIntoAWatchedFolderStayQuietAndNeverReplaceAFile) {
    StartConfigured();
    const std::string restored = watched_dir_ + "/restored.com", taken = watched_dir_ + "/taken.com";
    std::map<std::string, std::string> ids;
    for (const std::string &path : {restored, taken}) {
        WriteFile(path, EicarText());
        const std::vector<xeld_agent::Event> events = WaitEvents([&](const xeld_agent::Event &e) {
            return e.hdr.code == kDetectionRecord && e.body.find(path) != std::string::npos;
        });
        ASSERT_TRUE(WaitForLog("[RTSCAN] " + path + " closed: action=")) << ReadFile(LogFile());
        ASSERT_EQ(1u, QuarantineIds(events).count(path)) << Describe(events);
        ids[path] = QuarantineIds(events).find(path)->second;
    }
    const size_t detections = LogCount("[RTSCAN] " + watched_dir_);

    EXPECT_EQ(0, Restore(ids[restored]));
    EXPECT_EQ(EicarText(), ReadFile(restored));
    WriteFile(taken, "the user's new file\n");
    EXPECT_EQ(-2, Restore(ids[taken]));
    EXPECT_EQ("the user's new file\n", ReadFile(taken));
    EXPECT_TRUE(WaitForLog("ERROR " + taken + " exists: restore refused"));

    // The watcher takes closes in order: once a later file's close is handled, the restore's was.
    const std::string marker = watched_dir_ + "/zz-marker.txt";
    WriteFile(marker, "clean");
    ASSERT_TRUE(WaitForLog("[RTSCAN] " + marker + " closed: ")) << ReadFile(LogFile());
    EXPECT_EQ(0u, LogCount("[RTSCAN] " + restored + " closed: ") - 1) << "only its first close was scanned";
    EXPECT_EQ(detections + 2, LogCount("[RTSCAN] " + watched_dir_)) << "the new file and the marker";
    EXPECT_EQ((std::vector<std::string>{"restored.com", "taken.com", "zz-marker.txt"}), FilesIn(watched_dir_));
    EXPECT_EQ((std::vector<std::string>{ids[taken] + ".inf", ids[taken] + ".qtn"}), FilesIn(quarantine_));
}
