// The event records as the bridge fills and writes them: every text setter under the
// text-setter rule, an anti-malware record filled by setters and marked direct stores, an
// application-detection record with its items written and read back, and the items' event id.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>

#include <tinyxml2.h>

#include "ac_im_event.h"
#include "brakk_adc_event.h"
#include "objmodel_util.h"

using namespace KvaPluginAm;

namespace {

// One row ties a setter to the attribute name expected in the XML and to the member it must fill,
// so a setter wired to the wrong member or attribute fails the test.
template <class Record>
struct Utf8Setter {
    const char *attribute;
    void (Record::*set)(const char *);
    wxString Record::*member;
};

// infectedFilePath and detectedSHA1 are absent because their setters take a wxString and do not
// fit this row type; StringSettersCopyOrKeepTheirOwnMember covers them.
const Utf8Setter<CSqlAmEvent> kAmEventSetters[] = {
    {"malwareName", &CSqlAmEvent::SetMalwareName, &CSqlAmEvent::malwareName},
    {"containerId", &CSqlAmEvent::SetContainerId, &CSqlAmEvent::containerId},
    {"quarantineFileId", &CSqlAmEvent::SetQuarantineFileId, &CSqlAmEvent::quarantineFileId},
    {"engineVersion", &CSqlAmEvent::SetEngineVersion, &CSqlAmEvent::engineVersion},
    {"patternVersion", &CSqlAmEvent::SetPatternVersion, &CSqlAmEvent::patternVersion},
    {"fileMD5", &CSqlAmEvent::SetFileMD5, &CSqlAmEvent::fileMD5},
    {"fileSHA1", &CSqlAmEvent::SetFileSHA1, &CSqlAmEvent::fileSHA1},
    {"fileSHA256", &CSqlAmEvent::SetFileSHA256, &CSqlAmEvent::fileSHA256},
    {"detectionAggressivenessLevel", &CSqlAmEvent::SetDetectionAggressivenessLevel,
     &CSqlAmEvent::detectionAggressivenessLevel},
    {"processImagePath", &CSqlAmEvent::SetProcessImagePath, &CSqlAmEvent::processImagePath},
    {"processChainInfo", &CSqlAmEvent::SetProcessChainInfo, &CSqlAmEvent::processChainInfo},
    {"infectedFileBaseName", &CSqlAmEvent::SetInfectedFileBaseName, &CSqlAmEvent::infectedFileBaseName},
};

// The first column is the spelling in the XML, which can differ from the setter's: SetGroupID
// writes groupId and SetCVE writes cve. A new text setter on this record needs a row here to be
// tested.
const Utf8Setter<CSqlBrakkEvent> kBrakkEventSetters[] = {
    {"malwareName", &CSqlBrakkEvent::SetMalwareName, &CSqlBrakkEvent::malwareName},
    {"infectedFilePath", &CSqlBrakkEvent::SetInfectedFilePath, &CSqlBrakkEvent::infectedFilePath},
    {"engineVersion", &CSqlBrakkEvent::SetEngineVersion, &CSqlBrakkEvent::engineVersion},
    {"patternVersion", &CSqlBrakkEvent::SetPatternVersion, &CSqlBrakkEvent::patternVersion},
    {"target", &CSqlBrakkEvent::SetTarget, &CSqlBrakkEvent::target},
    {"sectionId", &CSqlBrakkEvent::SetSectionId, &CSqlBrakkEvent::sectionId},
    {"policyId", &CSqlBrakkEvent::SetPolicyId, &CSqlBrakkEvent::policyId},
    {"userSid", &CSqlBrakkEvent::SetUserSid, &CSqlBrakkEvent::userSid},
    {"fileSHA1", &CSqlBrakkEvent::SetFileSHA1, &CSqlBrakkEvent::fileSHA1},
    {"fileMD5", &CSqlBrakkEvent::SetFileMD5, &CSqlBrakkEvent::fileMD5},
    {"fileSHA256", &CSqlBrakkEvent::SetFileSHA256, &CSqlBrakkEvent::fileSHA256},
    {"processName", &CSqlBrakkEvent::SetProcessName, &CSqlBrakkEvent::processName},
    {"commandLine", &CSqlBrakkEvent::SetCommandLine, &CSqlBrakkEvent::commandLine},
    {"userName", &CSqlBrakkEvent::SetUserName, &CSqlBrakkEvent::userName},
    {"groupName", &CSqlBrakkEvent::SetGroupName, &CSqlBrakkEvent::groupName},
    {"groupId", &CSqlBrakkEvent::SetGroupID, &CSqlBrakkEvent::groupId},
    {"cve", &CSqlBrakkEvent::SetCVE, &CSqlBrakkEvent::cve},
    {"mitre", &CSqlBrakkEvent::SetMITRE, &CSqlBrakkEvent::mitre},
    {"processChainInfo", &CSqlBrakkEvent::SetProcessChainInfo, &CSqlBrakkEvent::processChainInfo},
    {"targetFileBaseName", &CSqlBrakkEvent::SetTargetFileBaseName, &CSqlBrakkEvent::targetFileBaseName},
    {"objCommandLine", &CSqlBrakkEvent::SetObjCommandLine, &CSqlBrakkEvent::objCommandLine},
    {"objProcessUserName", &CSqlBrakkEvent::SetObjProcessUserName, &CSqlBrakkEvent::objProcessUserName},
    {"targetSHA1", &CSqlBrakkEvent::SetTargetSHA1, &CSqlBrakkEvent::targetSHA1},
    {"targetMD5", &CSqlBrakkEvent::SetTargetMD5, &CSqlBrakkEvent::targetMD5},
    {"targetSHA256", &CSqlBrakkEvent::SetTargetSHA256, &CSqlBrakkEvent::targetSHA256},
    {"detectionAggressivenessLevel", &CSqlBrakkEvent::SetDetectionAggressivenessLevel,
     &CSqlBrakkEvent::detectionAggressivenessLevel},
};

// Texts longer than the decoder's stack buffer, ASCII up to the end or up to a later character.
const std::string kLongAscii(300, 'a');
// 303 bytes, with the only multi-byte character at the very end.
const std::string kLongThenEuro = kLongAscii + "\xe2\x82\xac";
// 302 bytes, ending after two of the three bytes of a character, so the whole text is invalid
// although its first 300 bytes are plain ASCII.
const std::string kLongThenBroken = kLongAscii + "\xe2\x82";

// Inputs of the text-setter rule and the UTF-8 the attribute is written with.
const struct {
    const char *name;
    // Some rows point into the long strings above, so those must stay defined earlier in this file
    // and must not change afterwards.
    const char *bytes;
    // Null and invalid input both give an empty text. Nothing is salvaged: "ab" followed by a
    // cut-off character stores "", not "ab".
    const char *stored;
} kTexts[] = {
    {"NULL", nullptr, ""},
    {"lone 0xff", "\xff", ""},
    {"truncated sequence", "ab\xe2\x82", ""},
    {"two- and three-byte characters", "h\xc3\xa9llo\xe2\x82\xac", "h\xc3\xa9llo\xe2\x82\xac"},
    {"four-byte character", "\xf0\x9f\x98\x80 x", "\xf0\x9f\x98\x80 x"},
    {"long ASCII", kLongAscii.c_str(), kLongAscii.c_str()},
    {"long, then a three-byte character", kLongThenEuro.c_str(), kLongThenEuro.c_str()},
    {"long, then a truncated sequence", kLongThenBroken.c_str(), ""},
};

// Each setter on a fresh record whose member held other text: the member holds the rule's
// text and the record writes that one attribute and nothing else.
template <class Record, class Setter, size_t N>
void ExpectUtf8Setters(const char *record, const Setter (&setters)[N]) {
    // Setter is a template parameter of its own, apart from Record, so that a table written for a
    // base record can also run on a record derived from it. Each setter meets each text on a new
    // record; the 12 anti-malware rows and 8 texts make 96 records.
    for (const Setter &s : setters) {
        for (const auto &t : kTexts) {
            SCOPED_TRACE(std::string(record) + "::" + s.attribute + ", " + t.name);
            Record event;
            // This direct store does not mark the attribute present. It makes a setter that
            // ignores bad input visible, as "previous" would remain where an empty text is
            // expected.
            event.*s.member = "previous";
            (event.*s.set)(t.bytes);
            EXPECT_EQ(std::string(t.stored), Utf8Of(event.*s.member));
            // Even an empty result must be marked present: a null malware name is written as
            // "malwareName=;", not left out.
            EXPECT_EQ(std::string(s.attribute) + "=" + t.stored + ";", WrittenRootAttributes(event));
        }
    }
}

template <class Item>
Item &ItemAt(const KvaCore::XMLObjectList &list, size_t i) {
    // The cast is unchecked, so the caller must name the type the list really holds. An index past
    // the end throws from at() instead of reading beyond the vector.
    return *static_cast<Item *>(list.Children().at(i));
}

}  // namespace

TEST(EventRecordSetters, TextSettersFollowTheRuleAndMarkOnlyTheirAttribute) {
    ExpectUtf8Setters<CSqlAmEvent>("CSqlAmEvent", kAmEventSetters);
    // The table names the base record's type and is used here with that same type, while the next
    // call applies it to a derived one.
    ExpectUtf8Setters<CSqlBrakkEvent>("CSqlBrakkEvent", kBrakkEventSetters);
    // The behaviour record's setters serve the application-detection record.
    ExpectUtf8Setters<CSqlAdcEvent>("CSqlAdcEvent", kBrakkEventSetters);
}

TEST(EventRecordSetters, StringSettersCopyOrKeepTheirOwnMember) {
    const struct {
        const char *attribute;
        void (CSqlAmEvent::*set)(const wxString &);
        wxString CSqlAmEvent::*member;
    } setters[] = {
        {"infectedFilePath", &CSqlAmEvent::SetInfectedFilePath, &CSqlAmEvent::infectedFilePath},
        {"detectedSHA1", &CSqlAmEvent::SetDetectedSHA1, &CSqlAmEvent::detectedSHA1},
    };
    for (const auto &s : setters) {
        SCOPED_TRACE(s.attribute);
        CSqlAmEvent event;
        (event.*s.set)(wxString(L"/srv/d\u00e9p\u00f4t \U0001F600"));
        // The text mixes two-byte characters with one outside the basic plane, U+1F600, which has
        // to come out as the four bytes f0 9f 98 80.
        EXPECT_EQ(wxString(L"/srv/d\u00e9p\u00f4t \U0001F600"), event.*s.member);
        EXPECT_EQ(std::string(s.attribute) + "=/srv/d\xc3\xa9p\xc3\xb4t \xf0\x9f\x98\x80;",
                  WrittenRootAttributes(event));

        // The setter now receives a reference to the very member it fills. One that cleared the
        // member before copying would lose the text. The store of "kept" leaves the attribute
        // unmarked, so its appearance in the XML comes from the setter.
        CSqlAmEvent own;
        own.*s.member = "kept";
        (own.*s.set)(own.*s.member);
        EXPECT_EQ(wxString("kept"), own.*s.member);
        EXPECT_EQ(std::string(s.attribute) + "=kept;", WrittenRootAttributes(own));
    }
}

TEST(AntiMalwareEvent, FilledAsTheBridgeDoesIsWrittenWithWhatWasFilledOnly) {
    CSqlAmEvent event;
    // Texts through their setters, everything else stored directly and marked present.
    event.SetMalwareName("Eicar_test_file");
    // The accented letters, the ampersand and the angle brackets must survive XML escaping and
    // come back unchanged after parsing.
    event.SetInfectedFilePath(wxString(L"/srv/\u00e9t\u00e9 & <co>/eicar.com"));
    event.SetContainerId("c0ffee");
    event.SetQuarantineFileId("q-17");
    event.SetEngineVersion("12.500.1008");
    event.SetPatternVersion("19.231.00");
    event.SetDetectedSHA1(wxString("3395856ce81f2b7382dee72602f798b642f14140"));
    event.SetFileMD5("44d88612fea8a8f36de82e1278abb02f");
    event.SetFileSHA1("3395856ce81f2b7382dee72602f798b642f14140");
    event.SetFileSHA256("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
    event.SetDetectionAggressivenessLevel("high");
    event.SetProcessImagePath("/usr/bin/cp");
    event.SetInfectedFileBaseName("eicar.com");
    // JSON is full of double quotes, which would end an XML attribute early if they were written
    // unescaped.
    event.SetProcessChainInfo("[{\"pid\":1,\"path\":\"/sbin/init\"},{\"pid\":812,\"cmd\":\"cp a>b\"}]");
    SetValue(event, event.recordTime, 1700000000123LL);
    SetValue(event, event.amConfigId, 7);
    SetValue(event, event.scanType, 2);
    SetValue(event, event.scanResultAction1, 2);
    SetValue(event, event.scanResultAction2, 255);
    // Filled before errorCode but written after quarantineFileSizeBytes: the order of these calls
    // has no influence on the order in the document.
    SetValue(event, event.scanAction1, 2);
    SetValue(event, event.scanAction2, 4);
    SetValue(event, event.errorCode, -72);
    // Too large for 32 bits, so any narrowing on the way to the XML would change the number.
    SetValue(event, event.quarantineFileSizeBytes, 5000000000LL);
    SetValue(event, event.quarantineType, 1);
    // A zero is written as well, because the present mark decides what goes out, not the value.
    SetValue(event, event.virusMajorType, 0);
    SetValue(event, event.engineType, LLONG_MAX);
    SetValue(event, event.creationTime, 1600000000000LL);
    SetValue(event, event.modificationTime, 1650000000000LL);
    SetValue(event, event.orveDetectionLevel, 3);
    SetValue(event, event.processPid, INT_MAX);
    SetValue(event, event.infectedFileSize, 68);
    SetValue(event, event.infectedFileTrueType, -1);  // present at its default: still written
    SetValue(event, event.infectedFileSubTrueType, 12);
    SetValue(event, event.remoteAccess, true);
    SetValue(event, event.detectionTime, 1700000000100LL);

    const std::string written = WriteXml(event);
    tinyxml2::XMLDocument doc;
    // This must be an ASSERT, since the lines below use the root element, which a failed parse may
    // not provide.
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    ASSERT_STREQ("AntiMalwareEvent", doc.RootElement()->Name());
    // The record has no nested lists, so all of its data must sit in attributes of the root.
    EXPECT_TRUE(ChildNames(*doc.RootElement()).empty());
    // Registration order, the filled attributes only.
    EXPECT_EQ("recordTime=1700000000123;"
              "amConfigId=7;"
              "malwareName=Eicar_test_file;"
              "infectedFilePath=/srv/\xc3\xa9t\xc3\xa9 & <co>/eicar.com;"
              "containerId=c0ffee;"
              "scanType=2;"
              "scanResultAction1=2;"
              "scanResultAction2=255;"
              "errorCode=-72;"
              "quarantineFileId=q-17;"
              "quarantineFileSizeBytes=5000000000;"
              "scanAction1=2;"
              "scanAction2=4;"
              "virusMajorType=0;"
              "engineType=9223372036854775807;"
              "engineVersion=12.500.1008;"
              "patternVersion=19.231.00;"
              "orveDetectionLevel=3;"
              "fileSHA1=3395856ce81f2b7382dee72602f798b642f14140;"
              "quarantineType=1;"
              "creationTime=1600000000000;"
              "modificationTime=1650000000000;"
              "detectedSHA1=3395856ce81f2b7382dee72602f798b642f14140;"
              "fileMD5=44d88612fea8a8f36de82e1278abb02f;"
              "fileSHA256=275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f;"
              "processPid=2147483647;"
              "processImagePath=/usr/bin/cp;"
              "processChainInfo=[{\"pid\":1,\"path\":\"/sbin/init\"},{\"pid\":812,\"cmd\":\"cp a>b\"}];"
              "infectedFileBaseName=eicar.com;"
              "infectedFileSize=68;"
              "infectedFileTrueType=-1;"
              "infectedFileSubTrueType=12;"
              "remoteAccess=true;"
              "detectionTime=1700000000100;"
              "detectionAggressivenessLevel=high;",
              AttributeList(*doc.RootElement()));

    // The base reads its own document back to the same values.
    CSqlAmEvent again;
    ASSERT_EQ(0, ReadXml(again, written));
    // An empty string means that no difference was found; otherwise the text shows where the two
    // records part.
    EXPECT_EQ("", FirstDifference(event, again));
    // Writing the copy again checks the present marks along with the values. infectedFileTrueType
    // holds its default of -1, so if the read failed to mark it, the attribute would be missing
    // here.
    EXPECT_EQ(written, WriteXml(again));
}

TEST(AntiMalwareAdcEvent, ItemsAreWrittenInsideTheirListAndReadBackThroughTheRecordList) {
    CSqlAdcEvents events;
    auto *event = new CSqlAdcEvent;
    // The record joins the list while still empty and is filled through the pointer afterwards,
    // which works because the list holds this object and not a copy of it.
    events.AddChild(event);
    SetValue(*event, event->eventId, 9001LL);
    SetValue(*event, event->recordTime, 1700000000000LL);
    event->SetMalwareName("Ransom.Linux.X");
    event->SetTarget("/home/u/doc.txt");
    event->SetCommandLine("enc --all \"/home\"");
    SetValue(*event, event->targetType, 1);
    // The last program carries quotes and a less-than sign, to test escaping inside a nested
    // element too.
    const char *const programs[] = {"/tmp/enc", "/tmp/enc2", "/usr/bin/python3 -c \"x<y\""};
    for (int i = 0; i < 3; i++) {
        auto *item = new CSqlAdcEventItem;
        SetValue(*item, item->itemId, 100LL + i);
        item->attackingProgram = wxString::FromUTF8(programs[i]);
        // A text stored directly needs its present mark set by hand. The member's address tells
        // the record which attribute is meant, and false says that it is not null. Without this
        // call the program would be left out of the XML.
        item->SetAttributeNull(&item->attackingProgram, false);
        SetValue(*item, item->restoreResult, i);
        // Only the last item gets 1; the first two write an explicit 0.
        SetValue(*item, item->needRebootRestore, i == 2 ? 1 : 0);
        event->items.AddChild(item);
    }
    // Has to follow the loop, because it stamps the items that are in the list at the time of the
    // call. None of them was given an event id above, so the 9001 expected in each comes from
    // here.
    event->UpdateItemsEventId(event->eventId);

    const std::string written = WriteXml(*event);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    // The reference points into doc, which must stay alive and unparsed again for as long as the
    // elements are used.
    const tinyxml2::XMLElement &root = *doc.RootElement();
    EXPECT_STREQ("AntiMalwareAdcEvent", root.Name());
    EXPECT_EQ(std::string("eventId=9001;recordTime=1700000000000;malwareName=Ransom.Linux.X;"
                          "target=/home/u/doc.txt;targetType=1;commandLine=enc --all \"/home\";"),
              AttributeList(root));
    // The items are not direct children of the record. The root has one child, the list element,
    // and that holds the three items.
    ASSERT_EQ(std::vector<std::string>{"AntiMalwareAdcEventItems"}, ChildNames(root));
    const tinyxml2::XMLElement &list = *root.FirstChildElement();
    EXPECT_EQ(std::vector<std::string>(3, "AntiMalwareAdcEventItem"), ChildNames(list));
    const tinyxml2::XMLElement *item = list.FirstChildElement();
    for (int i = 0; i < 3; i++, item = item->NextSiblingElement()) {
        // For i = 2 this expects itemId=102, eventId=9001, the python3 command, restoreResult=2
        // and needRebootRestore=1. The event id comes second although it was set last, since items
        // also follow a fixed attribute order.
        EXPECT_EQ(std::string("itemId=") + std::to_string(100 + i) + ";eventId=9001;attackingProgram=" +
                      programs[i] + ";restoreResult=" + std::to_string(i) +
                      ";needRebootRestore=" + (i == 2 ? "1" : "0") + ";",
                  AttributeList(*item));
    }

    // Records and items of the read are made by the lists' CreateListElement.
    const std::string all = WriteXml(events);
    // Starts as an empty list, so whatever it holds after the read was built from the text alone.
    CSqlAdcEvents again;
    ASSERT_EQ(0, ReadXml(again, all)) << all;
    // Stops the test before ItemAt asks for index 0 of a list that might be empty.
    ASSERT_EQ(1u, again.Children().size());
    EXPECT_EQ(3u, ItemAt<CSqlAdcEvent>(again, 0).items.Children().size());
    // Compares from the outer list downwards, so the two sides are the whole list as filled and
    // the whole list as read.
    EXPECT_EQ("", FirstDifference(events, again));
    EXPECT_EQ(all, WriteXml(again));
}

TEST(AntiMalwareAdcEvent, UpdateItemsEventIdTouchesOnlyTheItemsEventId) {
    CSqlAdcEvent event;
    // The record's own id is 5 and the call below passes 42, so the test can tell whether items
    // take the argument or the id of their record.
    SetValue(event, event.eventId, 5LL);
    for (long long id : {7LL, 8LL, 9LL}) {
        auto *item = new CSqlAdcEventItem;
        // Only the item id is set, which leaves the event id unmarked until the update.
        SetValue(*item, item->itemId, id);
        event.items.AddChild(item);
    }
    event.UpdateItemsEventId(42);
    // The record keeps its own id; the update reaches down to the items only.
    EXPECT_EQ(5, event.eventId);
    // Runs through 7, 8 and 9 in step with the loop, so the items must also come back in the order
    // they were added.
    long long itemId = 7;
    for (KvaCore::XMLObject *child : event.items.Children()) {
        auto &item = *static_cast<CSqlAdcEventItem *>(child);
        EXPECT_EQ(itemId, item.itemId);
        EXPECT_EQ(42, item.eventId);
        // The increment sits in the last use of itemId in the loop body, so the check above still
        // sees the current item's number. The exact text also proves that the update marked
        // eventId present and marked nothing else.
        EXPECT_EQ("<AntiMalwareAdcEventItem itemId=\"" + std::to_string(itemId++) + "\" eventId=\"42\"/>",
                  Utf8Of(item.toString(false)));
    }

    CSqlAdcEvent empty;
    // Taken before the call, so the comparison below can show that updating a record without items
    // changes nothing.
    const wxString before = empty.toString(false);
    empty.UpdateItemsEventId(42);
    EXPECT_TRUE(empty.items.Children().empty());
    EXPECT_EQ(0, empty.eventId);
    // The id check above cannot tell an untouched 0 from a 0 newly marked present. Equal text can,
    // because a marked attribute would be written.
    EXPECT_EQ(before, empty.toString(false));
    // The list element is written even when it has no items, while unmarked attributes do not
    // appear at all.
    EXPECT_EQ("<AntiMalwareAdcEvent><AntiMalwareAdcEventItems/></AntiMalwareAdcEvent>",
              Utf8Of(before));
}
