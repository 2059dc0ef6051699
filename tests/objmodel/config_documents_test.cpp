// The global and per-guest configuration documents through the object model: round trips, what
// a push may carry without being refused, the stored file the runtime reads threadPoolMode from,
// the setters, the scan-cache text and the directory list's second items.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <set>
#include <string>

#include <tinyxml2.h>

#include "global_config.h"
#include "guest_config.h"
#include "objmodel_util.h"
#include "xeld_event_ctx.h"
#include "xeld_test_util.h"

using namespace KvaPluginAm;

namespace {

// The seed documents of the fuzz target serve as the sample documents.
const std::string kGlobalDocument = XELD_SOURCE_DIR "/tests/objmodel/fuzz_corpus/amgblcfg.xml";
// The directory macro is joined to the rest as string literals. It has to be an absolute path,
// since a test below changes the working directory before it reads the global document.
const std::string kGuestDocument = XELD_SOURCE_DIR "/tests/objmodel/fuzz_corpus/amvmcfg.xml";

// The cast is unchecked, so the caller must name the class that the list really holds. The
// reference points at the list's own object and is valid while that object stays in the list.
template <class Item>
Item &ItemAt(const KvaCore::XMLObjectList &list, size_t i) {
    return *static_cast<Item *>(list.Children().at(i));
}

// Written, read again: every value equal and the same document once more.
template <class Root>
void ExpectRereadsTheSame(Root &read, const std::string &written) {
    // Covers two ways of duplicating a document, parsing its text and CopyFrom. The values are
    // compared and the text as well, because the text also shows which attributes are marked
    // present: a default that lost its mark would have an equal value but vanish from the output.
    Root again;
    // An assertion in a helper leaves only the helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(0, ReadXml(again, written));
    EXPECT_EQ("", FirstDifference(read, again));
    EXPECT_EQ(written, WriteXml(again));

    Root copy;
    ASSERT_TRUE(copy.CopyFrom(read));
    EXPECT_EQ("", FirstDifference(read, copy));
    EXPECT_EQ(written, WriteXml(copy));
}

}  // namespace

TEST(GlobalConfigDocument, RoundTripKeepsEveryValue) {
    // Created before the read, so that anything logged during parsing is caught. A sample document
    // that logs a line contains something the model did not accept.
    WxLogCapture log;
    CAmGlobalConfig config;
    ASSERT_EQ(0, ReadXml(config, xeld_test::ReadFile(kGlobalDocument)));
    EXPECT_TRUE(log.lines.empty()) << log.All();

    EXPECT_EQ(wxString(L"H\u00f4te \u00dcberwachung \u6771\u4eac"), config.hostName);
    EXPECT_EQ(wxString(L"M\u00fcller & S\u00f6hne <Nord> \"S\u00fcd\""), config.tenantName);
    EXPECT_EQ(wxString("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"), config.sysRootCA);
    EXPECT_EQ(2, config.threadPoolMode);
    EXPECT_EQ(wxString("EL"), config.cpuUsage);
    // The two ends of the int range, which a parser that negates after reading the digits or cuts
    // the text short would get wrong.
    EXPECT_EQ(INT_MIN, config.tenantId);
    EXPECT_EQ(INT_MAX, config.hostId);
    EXPECT_EQ(-1, config.eventSourceMode);
    EXPECT_TRUE(config.enableVantleQuery);  // "1" reads as true
    EXPECT_EQ(wxString("$crypto$ffee"), config.databaseKey);
    EXPECT_EQ(3, config.pelkSetting.veltServerCheckTimes);
    EXPECT_EQ(wxString("$crypto$04"), config.pelkSetting.proxyPasswd);
    EXPECT_FALSE(config.scanOptionSetting.enableDeleteActionBackup);
    EXPECT_TRUE(config.rqnFeedbackSetting.enableSuspiciusFileFeedback);
    EXPECT_EQ(15, config.rqnFeedbackSetting.feedbackIntevalByMinutes);
    EXPECT_EQ(20, config.rqnFeedbackSetting.feedbackIntevalByThreats);
    // 8589934592 is 2 to the 33rd and would become 0 in a 32-bit field.
    EXPECT_EQ(8589934592LL, config.fastTrackSetting.durationSecond);

    // The sizes are asserted before items are taken, since a missing item would otherwise end the
    // test in a less readable way.
    ASSERT_EQ(3u, config.proxyConfigurations.Children().size());
    auto &proxy = ItemAt<KvaCore::CProxyConfiguration>(config.proxyConfigurations, 1);
    EXPECT_EQ(2, proxy.id);
    EXPECT_EQ(wxString(L"b\u00f8b"), proxy.user);
    ASSERT_EQ(2u, config.suspiciousObjects.Children().size());
    EXPECT_EQ(253402300799LL, ItemAt<CAmSuspiciousObject>(config.suspiciousObjects, 0).expireTime);
    EXPECT_EQ(wxString("rule <1>"), ItemAt<CAmSuspiciousObject>(config.suspiciousObjects, 0).ruleName);
    // -1 and a number far beyond 32 bits in the same field: it has to be signed and 64 bits wide.
    EXPECT_EQ(-1LL, ItemAt<CAmSuspiciousObject>(config.suspiciousObjects, 1).expireTime);
    EXPECT_EQ(12, ItemAt<CAmSuspiciousObject>(config.suspiciousObjects, 1).id);
    ASSERT_EQ(2u, config.blpSetting.drivers.Children().size());
    auto &second = ItemAt<CAmBlpDriver>(config.blpSetting.drivers, 1);
    EXPECT_EQ(wxString("kvhook"), second.name);
    EXPECT_EQ(100, second.threshold);          // absent: the defaults hold
    EXPECT_EQ(1200, second.autoResetSecond);
    ASSERT_EQ(2u, config.features.Children().size());

    const std::string written = WriteXml(config);
    // The written text is also checked with a plain XML parser against literal names. A name
    // misspelt in a registration would pass the round trip, because reading and writing would
    // share the mistake.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    const tinyxml2::XMLElement &root = *doc.RootElement();
    EXPECT_STREQ("AmGlobalConfig", root.Name());
    EXPECT_STREQ("2", root.Attribute("threadPoolMode"));
    // The literal is split after \x9c because a hex escape takes every hex digit that follows, and
    // the b of the next letters is one.
    EXPECT_STREQ("H\xc3\xb4te \xc3\x9c" "berwachung \xe6\x9d\xb1\xe4\xba\xac", root.Attribute("hostName"));
    const std::vector<std::string> children = ChildNames(root);
    // The elements must appear in the order in which the object registers them; the first six are
    // then compared with literal names to pin that order down.
    ASSERT_EQ(ChildNames(config), children);
    EXPECT_EQ((std::vector<std::string>{"PelkSetting", "QuarantineSetting", "AntiSpywareSetting",
                                        "ScanLimitationSetting", "ScanOptionSetting", "SkarvXSetting"}),
              std::vector<std::string>(children.begin(), children.begin() + 6));
    const tinyxml2::XMLElement *feedback = root.FirstChildElement("RQNFeedbackSetting");
    ASSERT_NE(nullptr, feedback);
    // A value given as "1" or "true" is written as "true". The attribute names are matched letter
    // for letter as the documents spell them.
    EXPECT_STREQ("true", feedback->Attribute("enableSuspiciusFileFeedback"));
    EXPECT_STREQ("15", feedback->Attribute("feedbackIntevalByMinutes"));
    EXPECT_STREQ("20", feedback->Attribute("feedbackIntevalByThreats"));

    ExpectRereadsTheSame(config, written);
}

TEST(GuestConfigDocument, RoundTripKeepsEveryValue) {
    // As in the global test, the capture has to be in place before the document is read.
    WxLogCapture log;
    CAmVmConfig config;
    ASSERT_EQ(0, ReadXml(config, xeld_test::ReadFile(kGuestDocument)));
    EXPECT_TRUE(log.lines.empty()) << log.All();

    EXPECT_EQ(42, config.tenantId);
    EXPECT_EQ(64, config.processChainInfoSizeThresholdInKb);
    ASSERT_EQ(2u, config.schedules.Children().size());
    EXPECT_EQ(168u, ItemAt<KvaCore::CSchedule>(config.schedules, 1).items.length());
    ASSERT_EQ(3u, config.assignments.Children().size());
    EXPECT_EQ(2, ItemAt<CAmAssignment>(config.assignments, 2).antiMalwareType);
    ASSERT_EQ(2u, config.configs.Children().size());
    auto &realTime = ItemAt<CAmConfig>(config.configs, 0);
    EXPECT_EQ(100, realTime.id);
    EXPECT_EQ(wxString(L"Real-time \u00abdefault\u00bb"), realTime.name);
    // Read from the first configuration; the two values marked absent below come from the object's
    // defaults, so given and missing attributes are checked on one item.
    EXPECT_FALSE(realTime.processMemoryScan);
    EXPECT_EQ(2, realTime.detectionLevel);
    EXPECT_EQ(-1, realTime.mlDetectionLevel);                 // absent: the defaults hold
    EXPECT_EQ(1, realTime.scanCustomActionForAmsiScriptScan);
    EXPECT_EQ(2, realTime.cpuUsage);
    ASSERT_EQ(2u, config.scanFileLists.Children().size());
    // The list is one text with commas, and spaces and backslashes pass through unchanged.
    EXPECT_EQ(wxString("/etc/passwd,/var/log/a b.log,C:\\temp\\x.exe"),
              ItemAt<CAmScanFileList>(config.scanFileLists, 0).items);
    ASSERT_EQ(2u, config.scanFileExtLists.Children().size());
    // The empty entry between the two commas is kept and not folded away.
    EXPECT_EQ(wxString("iso,,vmdk"), ItemAt<CAmScanFileExtList>(config.scanFileExtLists, 1).items);
    ASSERT_EQ(2u, config.scanDirectoryLists.Children().size());
    // CAmScanDirectoryList has an items member of its own that hides the inherited one, so the
    // base's has to be named in full.
    EXPECT_EQ(wxString(L"/home,/srv/\u30c7\u30fc\u30bf"),
              ItemAt<CAmScanDirectoryList>(config.scanDirectoryLists, 0).KvaCore::CIdNameItemsObject::items);
    EXPECT_EQ(3, config.scanCachePolicyAssignment.im);
    ASSERT_EQ(3u, config.scanCachePolicys.Children().size());
    EXPECT_TRUE(ItemAt<CAmScanCachePolicy>(config.scanCachePolicys, 0).useUSN);
    EXPECT_EQ(wxString("*.exe,*.dll"), ItemAt<CAmScanCachePolicy>(config.scanCachePolicys, 0).includes);
    ASSERT_EQ(2u, config.brakkSetting.cmdLineExceptions.Children().size());
    // The ampersands and quotes are special in XML, so this value depends on escaping in both
    // directions.
    EXPECT_EQ(wxString("sh -c 'a && b'"),
              ItemAt<CCmdLineException>(config.brakkSetting.cmdLineExceptions, 1).cmd);
    ASSERT_EQ(1u, config.certExclusion.exclusionCerts.Children().size());
    EXPECT_EQ(wxString("/mnt/backup"), config.kernelExclusionHiddenSetting.kenelExcludeFolder);
    EXPECT_EQ(30, config.processMemoryScanSetting.processMemoryScanDeferTimeInSecond);
    // -1 and 0 are values in their own right here and must not be confused with an attribute that
    // is missing.
    EXPECT_EQ(-1, config.processMemoryScanSetting.orveProcessMemoryScanTimeoutInSecond);
    EXPECT_EQ(0, config.processMemoryScanSetting.processMemoryScanQueueSize);
    EXPECT_EQ(6, config.amsiExclusion.appNameMask);

    const std::string written = WriteXml(config);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    // The names the object registers, compared with those found in the written text, in number and
    // order.
    EXPECT_EQ(ChildNames(config), ChildNames(*doc.RootElement()));
    const tinyxml2::XMLElement *kernel = doc.RootElement()->FirstChildElement("KernelExclusionHiddenSetting");
    ASSERT_NE(nullptr, kernel);
    EXPECT_STREQ("/var/lib/db.bin", kernel->Attribute("kenelExcludeFile"));

    ExpectRereadsTheSame(config, written);
}

// Elements share attribute names, and a value must land only in the element that carries it. The
// values given to the same name differ, so one that strayed to a neighbour or a parent would show.
TEST(ConfigDocuments, OneAttributeNameBelongsToEachElementApart) {
    CAmGlobalConfig global;
    ASSERT_EQ(0, ReadXml(global,
                         "<AmGlobalConfig>"
                         "<DynamicIntelligenceModeSetting enabled=\"true\"/>"
                         "<BSODLoopPreventionSetting enabled=\"false\" autoResetSecond=\"5\">"
                         "<Drivers><Driver enabled=\"true\"/></Drivers></BSODLoopPreventionSetting>"
                         "<HyperSensitiveModeSetting hyperSensitiveModeEnabled=\"true\"/>"
                         "</AmGlobalConfig>"));
    EXPECT_TRUE(global.dynamicIntelligenceModeSetting.enabled);
    EXPECT_FALSE(global.blpSetting.enabled);
    EXPECT_EQ(5, global.blpSetting.autoResetSecond);
    EXPECT_TRUE(ItemAt<CAmBlpDriver>(global.blpSetting.drivers, 0).enabled);
    // The driver gives no autoResetSecond and keeps its own default of 1200, although the element
    // around it was read with 5.
    EXPECT_EQ(1200, ItemAt<CAmBlpDriver>(global.blpSetting.drivers, 0).autoResetSecond);
    EXPECT_TRUE(global.hyperSensitiveModeSetting.hyperSensitiveModeEnabled);

    CAmVmConfig guest;
    // The same name in two sibling elements with opposite values.
    ASSERT_EQ(0, ReadXml(guest,
                         "<AmSecurityConfig><SensorDataSetting hyperSensitiveModeEnabled=\"true\"/>"
                         "<HyperSensitiveModeSetting hyperSensitiveModeEnabled=\"false\"/></AmSecurityConfig>"));
    EXPECT_TRUE(guest.sensorDataSetting.hyperSensitiveModeEnabled);
    EXPECT_FALSE(guest.hyperSensitiveModeSetting.hyperSensitiveModeEnabled);

    CAmScanSetting scan;
    // The same name on an element and on its child: 2 belongs to the outer one, 5 to the inner
    // one.
    ASSERT_EQ(0, ReadXml(scan, "<ScanSettings maxConcurrentScans=\"2\">"
                               "<ScanCacheSettings maxConcurrentScans=\"5\"/></ScanSettings>"));
    EXPECT_EQ(2, scan.maxConcurrentScans);
    EXPECT_EQ(5, scan.scanCacheSetting.maxConcurrentScans);
}

TEST(GlobalConfigDocument, UnknownContentAndBadValuesDoNotRefuseThePush) {
    WxLogCapture log;
    CAmGlobalConfig config;
    // Mixes an unknown attribute, a number that cannot be read, an unknown element with a known
    // one inside, and an unknown item in a list. The read still returns 0.
    ASSERT_EQ(0, ReadXml(config,
                         "<AmGlobalConfig futureSwitch=\"1\" threadPoolMode=\"x\" agentGUID=\"g\" hostId=\"7\">"
                         "<FutureSetting on=\"true\"><PelkSetting veltEnabled=\"false\"/></FutureSetting>"
                         "<PelkSetting veltEnabled=\"true\" futureAttribute=\"1\"/>"
                         "<BSODLoopPreventionSetting><Drivers><Driver name=\"d\"/><FutureDriver/>"
                         "</Drivers></BSODLoopPreventionSetting>"
                         "</AmGlobalConfig>"));
    EXPECT_EQ(wxString("g"), config.agentGUID);
    // Stands after the bad threadPoolMode in the document, so one bad value does not end the
    // reading of the attributes behind it.
    EXPECT_EQ(7, config.hostId);
    EXPECT_TRUE(config.pelkSetting.veltEnabled);
    // The list takes the known Driver and leaves FutureDriver out.
    EXPECT_EQ(1u, config.blpSetting.drivers.Children().size());

    EXPECT_EQ(0, config.threadPoolMode);
    // The unreadable value leaves the member at 0 and the attribute unmarked, as if it had not
    // been given. That is why it is missing from the written text too.
    EXPECT_FALSE(config.AttributeWasParsed(&config.threadPoolMode));
    const std::string written = WriteXml(config);
    EXPECT_EQ(std::string::npos, written.find("threadPoolMode")) << written;
    // Searching without the first letter finds both futureSwitch and FutureSetting. Unknown
    // content is dropped and does not come out again.
    EXPECT_EQ(std::string::npos, written.find("uture")) << written;
    // One line in all, for the value that could not be read; the unknown names are passed over
    // silently.
    ASSERT_EQ(1u, log.lines.size()) << log.All();
    EXPECT_NE(std::string::npos, log.lines[0].find("threadPoolMode"));
}

// Malformed text and a wrong root have separate results. The root name is compared with its case,
// so amglobalconfig is a wrong root, and so is the guest's root name given to the global object.
TEST(ConfigDocuments, MalformedDocumentsAndOtherRootsAreRefused) {
    struct Case {
        bool global;  // read into CAmGlobalConfig, else CAmVmConfig
        const char *doc;
        int result;
    } cases[] = {
        {true, "<AmGlobalConfig threadPoolMode=\"1\"", KvaCore::XMLREAD_MALFORMED},
        {true, "<AmGlobalConfig><PelkSetting></AmGlobalConfig>", KvaCore::XMLREAD_MALFORMED},
        {true, "<AmGlobalConfig a=\"1\" a=\"2\"/>", KvaCore::XMLREAD_MALFORMED},
        {false, "", KvaCore::XMLREAD_MALFORMED},
        {false, "<AmSecurityConfig tenantId=\"1\"></AmGlobalConfig>", KvaCore::XMLREAD_MALFORMED},
        {true, "<AmSecurityConfig tenantId=\"1\"/>", KvaCore::XMLREAD_WRONG_ROOT},
        {true, "<amglobalconfig threadPoolMode=\"1\"/>", KvaCore::XMLREAD_WRONG_ROOT},
        {true, "<AntiMalwareSetting/>", KvaCore::XMLREAD_WRONG_ROOT},
        {false, "<AmGlobalConfig tenantId=\"1\"/>", KvaCore::XMLREAD_WRONG_ROOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        WxLogCapture log;
        CAmGlobalConfig global;
        CAmVmConfig guest;
        // Both branches need a common type, so one is cast to the base class and the other
        // converts to it.
        KvaCore::XMLObject &root = c.global ? static_cast<KvaCore::XMLObject &>(global) : guest;
        // A refused read must leave the object as it was. The fifth row shows why this is checked:
        // its tenantId is well formed and is reached before the wrong end tag, yet it must not be
        // applied.
        const std::string before = WriteXml(root);
        EXPECT_EQ(c.result, ReadXml(root, c.doc));
        EXPECT_EQ(before, WriteXml(root));
        EXPECT_FALSE(log.lines.empty());
    }
}

TEST(GlobalConfigDocument, StoredThreadPoolModeIsWhatTheRuntimeReads) {
    xeld_test::TempDir dir;
    // The runtime function takes no path and looks for amgblcfg.xml in the working directory, so
    // the test moves to a directory of its own. The process stays there afterwards.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    CAmGlobalConfig config;
    ASSERT_EQ(0, ReadXml(config, xeld_test::ReadFile(kGlobalDocument)));
    ASSERT_EQ(2, config.threadPoolMode);
    xeld_test::WriteFile(dir / "amgblcfg.xml", WriteXml(config));
    EXPECT_EQ(2, xeld_thread_pool_mode_get_from_config());

    // A direct store, marked present as the bridge does it.
    config.threadPoolMode = 1;
    ASSERT_TRUE(config.SetAttributeNull(&config.threadPoolMode, false));
    xeld_test::WriteFile(dir / "amgblcfg.xml", WriteXml(config));
    // The second call returns the new value, so the function reads the file again and does not
    // keep its first answer.
    EXPECT_EQ(1, xeld_thread_pool_mode_get_from_config());
}

TEST(GlobalConfigSetters, SecretSettersStoreTheTextAndMarkOnlyTheirAttribute) {
    // Each row ties an attribute's name to its member and its setter through member pointers, so
    // that a setter storing into a neighbouring member would fail.
    struct Case {
        const char *attribute;
        wxString CAmGlobalConfig::*member;
        void (CAmGlobalConfig::*set)(const wxString &);
    } cases[] = {
        {"agentHardenPassword", &CAmGlobalConfig::agentHardenPassword, &CAmGlobalConfig::SetAgentHardenPassword},
        {"databaseKey", &CAmGlobalConfig::databaseKey, &CAmGlobalConfig::SetDatabaseKey},
        {"qelHardcodeDeviceKey", &CAmGlobalConfig::qelHardcodeDeviceKey, &CAmGlobalConfig::SetQELHardcodeDeviceKey},
        {"qelDeviceKey", &CAmGlobalConfig::qelDeviceKey, &CAmGlobalConfig::SetQELDeviceKey},
        {"qelServerKey", &CAmGlobalConfig::qelServerKey, &CAmGlobalConfig::SetQELServerKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // A fresh object has no attribute marked present. What is written afterwards is therefore
        // exactly what the setter marked.
        CAmGlobalConfig config;
        (config.*c.set)(wxString(L"s\u00e9cret&<\""));
        // The accent, the ampersand, the angle bracket and the quote are stored as they are; no
        // escaping or conversion may reach the member.
        EXPECT_EQ(wxString(L"s\u00e9cret&<\""), config.*c.member);
        // The root's only attribute, named and valued.
        EXPECT_EQ(std::string(c.attribute) + "=s\xc3\xa9" "cret&<\";", WrittenRootAttributes(config));

        // The setter is handed a reference to the very member it sets, so it must not clear the
        // member before copying. The plain store before it leaves the attribute unmarked; that it
        // is written shows that the setter marked it.
        CAmGlobalConfig own;
        own.*c.member = "kept";
        (own.*c.set)(own.*c.member);
        EXPECT_EQ(wxString("kept"), own.*c.member);
        EXPECT_EQ(std::string(c.attribute) + "=kept;", WrittenRootAttributes(own));
    }
}

TEST(ScanOptionSetting, SkipOnDemandFileSystemTypes) {
    // An empty list that was given and a list that was not given have the same text, and only the
    // parsed mark tells them apart. The third row gives the real-time list, a different attribute,
    // which must not count for this one.
    struct Read {
        const char *element;
        bool parsed;
        const char *value;
    } reads[] = {
        {"<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"nfs:cifs\"/>", true, "nfs:cifs"},
        {"<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"\"/>", true, ""},
        {"<ScanOptionSetting skipFileSystemTypeListForRTScan=\"proc\"/>", false, ""},
        {"", false, ""},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.element);
        CAmGlobalConfig config;
        ASSERT_EQ(0, ReadXml(config, std::string("<AmGlobalConfig>") + r.element + "</AmGlobalConfig>"));
        CAmScanOptionSetting &option = config.scanOptionSetting;
        // The address of the member serves as the key to its attribute, so it has to be the member
        // of this very object.
        EXPECT_EQ(r.parsed, option.AttributeWasParsed(&option.skipFileSystemTypeListForOnDemandScan));
        EXPECT_EQ(std::string(r.value), Utf8Of(option.skipFileSystemTypeListForOnDemandScan));
    }

    // The setter takes UTF-8 bytes. A text that is not valid is stored as empty as a whole: from
    // "nfs" followed by a cut-off sequence not even "nfs" is kept. NULL is accepted and also gives
    // the empty text.
    struct Set {
        const char *name;
        const char *text;
        const char *stored;
    } sets[] = {
        {"NULL", nullptr, ""},
        {"colon", ":", ":"},
        {"lone 0xff", "\xff", ""},
        {"truncated sequence", "nfs\xe2\x82", ""},
        {"multi-byte", "nfs:f\xc3\xbcse", "nfs:f\xc3\xbcse"},
    };
    for (const Set &s : sets) {
        SCOPED_TRACE(s.name);
        CAmScanOptionSetting option;
        // A previous value shows that a null or invalid text really replaces what was there.
        option.skipFileSystemTypeListForOnDemandScan = "previous";
        option.SetSkipODSFileSystemType(s.text);
        EXPECT_EQ(std::string(s.stored), Utf8Of(option.skipFileSystemTypeListForOnDemandScan));
        // The attribute is written even when it is empty, so the setter marks it present in every
        // row.
        EXPECT_EQ(std::string("<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"") + s.stored + "\"/>",
                  Utf8Of(option.toString(false)));
    }
}

TEST(ScanCacheText, OnlyTheAttributesThatChangeVerdictsCount) {
    // Written from the scan configuration's table: the base's id and name, the list references,
    // the actions and cpuUsage.
    const std::set<std::string> leftOut = {
        "id", "name", "scanFileExtList", "scanNetworkDirectory", "scanFilesActivity", "scanDirList",
        "excludedScanDirList", "excludedScanFileList", "excludedScanFileExtList",
        "excludedScanProcessFileList", "scanAction", "scanCustomAction1", "scanCustomAction2",
        "unScannableFileAction", "scanCustomActionForVirus", "scanCustomActionForTrojan",
        "scanCustomActionForPacker", "scanCustomActionForSpyware", "scanCustomActionForGeneric",
        "scanCustomActionForCookie", "scanCustomActionForOtherThreat", "cpuUsage"};

    CAmConfig base;
    std::set<std::string> registered;
    for (const Registered &r : RegisteredAttributes(base)) {
        // Marks each attribute present, since one that is not marked would not appear in the text
        // and changing it could prove nothing.
        base.SetAttributeNull(r.member, false);
        registered.insert(r.name);
    }
    // Guards the list above: a name that is no longer registered would never be met in the loop
    // below and would go unnoticed.
    for (const std::string &name : leftOut)
        EXPECT_EQ(1u, registered.count(name)) << name;
    const wxString baseText = ScanCacheText(base);
    // The leading space makes this match the attribute id itself and not the end of a longer name.
    EXPECT_EQ(std::string::npos, Utf8Of(baseText).find(" id=")) << Utf8Of(baseText);
    EXPECT_NE(std::string::npos, Utf8Of(baseText).find(" detectionLevel=\"-1\"")) << Utf8Of(baseText);

    const size_t count = RegisteredAttributes(base).size();
    for (size_t i = 0; i < count; i++) {
        CAmConfig changed;
        // Each round starts from an equal copy, so a difference in the text comes from the one
        // attribute changed.
        ASSERT_TRUE(changed.CopyFrom(base));
        // Asked from the copy, because the member pointers lead into the object they were asked
        // from. The index holds for both, as the two objects are of one class.
        const Registered r = RegisteredAttributes(changed)[i];
        // Any change of value will do, made according to the type behind the untyped pointer. An
        // int goes up by one, so detectionLevel turns from -1 to 0.
        switch (r.type) {
        case KvaCore::PT_INT32: *static_cast<int *>(r.member) += 1; break;
        case KvaCore::PT_INT64: *static_cast<long long *>(r.member) += 1; break;
        case KvaCore::PT_BOOL: *static_cast<bool *>(r.member) = !*static_cast<bool *>(r.member); break;
        case KvaCore::PT_STRING: *static_cast<wxString *>(r.member) += "x"; break;
        }
        // Tests both directions: changing cpuUsage must leave the text as it was, changing
        // detectionLevel must alter it. An attribute added later counts as affecting verdicts
        // until it is put on the list.
        EXPECT_EQ(leftOut.count(r.name) == 0, ScanCacheText(changed) != baseText) << r.name;
    }
}

TEST(ScanCacheText, ConfigurationsReadFromDocuments) {
    // Pairs of attribute texts, and whether the two configurations share one scan-cache text. In
    // the second row a list reference that is given equals one that is missing, because it is left
    // out either way.
    struct Case {
        const char *first;
        const char *second;
        bool same;
    } cases[] = {
        {"scanAction=\"1\"", "scanAction=\"3\"", true},
        {"scanDirList=\"30\"", "", true},
        {"id=\"1\" name=\"a\"", "id=\"2\" name=\"b\"", true},
        {"scanCompressedLayer=\"2\"", "scanCompressedLayer=\"3\"", false},
        {"detectionLevel=\"2\"", "detectionLevel=\"-1\"", false},
        {"detectionLevel=\"-1\"", "", false},  // a verdict attribute given counts, even at its default
    };
    // Both sides of a pair get the same filesToScan, so they differ only in the attributes of the
    // row.
    auto text = [](const char *attributes) {
        CAmConfig config;
        EXPECT_EQ(0, ReadXml(config, std::string("<AntiMalware filesToScan=\"1\" ") + attributes + "/>"));
        return ScanCacheText(config);
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.same, text(c.first) == text(c.second)) << c.first << " | " << c.second;
}

TEST(GuestConfigDocument, DirectoryListItemsFillBothRegistrationsAndAreWrittenOnce) {
    CAmVmConfig config;
    // One attribute in the document, two members registered under its name: the inherited items
    // and the class's own. Both have to receive the text.
    ASSERT_EQ(0, ReadXml(config, "<AmSecurityConfig><ScanDirectoryLists>"
                                 "<ScanDirectoryList id=\"5\" name=\"n\" items=\"a,b\"/>"
                                 "</ScanDirectoryLists></AmSecurityConfig>"));
    ASSERT_EQ(1u, config.scanDirectoryLists.Children().size());
    auto &list = ItemAt<CAmScanDirectoryList>(config.scanDirectoryLists, 0);
    EXPECT_EQ(wxString("a,b"), list.KvaCore::CIdNameItemsObject::items);
    EXPECT_EQ(wxString("a,b"), list.items);
    // Although two registrations carry the name, the element is written with a single items
    // attribute.
    EXPECT_EQ("<ScanDirectoryList id=\"5\" name=\"n\" items=\"a,b\"/>", Utf8Of(list.toString(false)));

    const std::string written = WriteXml(config);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;

    CAmVmConfig again;
    // The read refuses an element with the same attribute twice, as the malformed cases above
    // show, so a doubled items would fail here.
    ASSERT_EQ(0, ReadXml(again, written));
    CAmVmConfig copy;
    // The copy must bring over both members; filling one alone would leave the two views of the
    // list disagreeing.
    ASSERT_TRUE(copy.CopyFrom(again));
    auto &copied = ItemAt<CAmScanDirectoryList>(copy.scanDirectoryLists, 0);
    EXPECT_EQ(wxString("a,b"), copied.KvaCore::CIdNameItemsObject::items);
    EXPECT_EQ(wxString("a,b"), copied.items);
}
