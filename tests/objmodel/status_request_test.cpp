// The status answers as the bridge writes them for request codes 7 and 10, and the scan request
// as the agent sends it.
#include <gtest/gtest.h>

#include <string>

#include <tinyxml2.h>

#include "objmodel_util.h"
#include "status_request.h"

using namespace KvaPluginAm;

// Checks how status objects are written and how a scan request is written and read. The two status
// tests set values through SetValue, serialise the object and compare the root's attributes as one
// string, so names, values and order all count. The request test checks a fresh object first and
// then reads a document into that same object.
TEST(AmStatus, FilledForRequestSevenWritesTheScanStatusFirstAndNotModuleStatus) {
    CAmStatus status;
    EXPECT_EQ("", WrittenRootAttributes(status));

    SetValue(status, status.scanStatus, 1);
    SetValue(status, status.scanType, 2);
    SetValue(status, status.flag, false);
    SetValue(status, status.imScanStatus, 0);
    SetValue(status, status.imScanType, 3);
    SetValue(status, status.rcScanStatus, -1);
    SetValue(status, status.sapAdapterOutOfDate, true);
    SetValue(status, status.driverOfflineReason, 4);
    SetValue(status, status.driverFallback, false);
    const std::string written = WriteXml(status);
    tinyxml2::XMLDocument doc;
    // An ASSERT, because RootElement() gives null for a document that failed to parse and the
    // lines below dereference it.
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    EXPECT_STREQ("AmStatus", doc.RootElement()->Name());
    EXPECT_EQ("scanStatus=1;scanType=2;flag=false;imScanStatus=0;imScanType=3;rcScanStatus=-1;"
              "sapAdapterOutOfDate=true;driverOfflineReason=4;driverFallback=false;",
              AttributeList(*doc.RootElement()));
}

TEST(KvvaStatus, FalseIsWrittenNotLeftOut) {
    CKvvaStatus status;
    EXPECT_EQ("", WrittenRootAttributes(status));
    SetValue(status, status.kvamModulesReady, false);
    // A fresh object writes no attribute, yet one set to false is written: SetValue makes the
    // difference, not the value.
    EXPECT_EQ("kvamModulesReady=false;", WrittenRootAttributes(status));
    SetValue(status, status.kvamModulesReady, true);
    EXPECT_EQ("kvamModulesReady=true;", WrittenRootAttributes(status));
}

TEST(ScanRequest, DefaultsAndTheAgentsDocument) {
    CAmRequest request;
    EXPECT_TRUE(request.cmd.empty());
    EXPECT_TRUE(request.targets.pathlist.empty());
    EXPECT_FALSE(request.targets.is_shell_scan);
    EXPECT_FALSE(request.targets.include_system_scan);
    EXPECT_FALSE(request.processMemoryScan.scanAll);
    // Both embedded children are written even when they hold nothing, while the empty cmd is left
    // out.
    EXPECT_EQ("<Request><Targets/><ProcessMemoryScan/></Request>", Utf8Of(request.toString(false)));

    // ProcessMemoryScan precedes Targets here, the reverse of the written order, and both must
    // still be filled. include_system_scan is absent and stays false.
    ASSERT_EQ(0, ReadXml(request, "<Request cmd=\"scan\"><ProcessMemoryScan scanAll=\"true\"/>"
                                  "<Targets pathlist=\"/srv,/home/a b\" is_shell_scan=\"true\"/>"
                                  "</Request>"));
    EXPECT_EQ(wxString("scan"), request.cmd);
    EXPECT_EQ(wxString("/srv,/home/a b"), request.targets.pathlist);
    EXPECT_TRUE(request.targets.is_shell_scan);
    EXPECT_FALSE(request.targets.include_system_scan);
    EXPECT_TRUE(request.processMemoryScan.scanAll);
}
