// Object-model conventions on the agent core's bases: reading, writing, null marks, lists,
// run-time element names, copying, bad input and the text-setter rule, on sample classes.
#include <gtest/gtest.h>

#include <wx/wfstream.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "objmodel_util.h"
#include "sample_objects.h"

using namespace SampleAm;

namespace {

// Pins down the rules that object-model classes follow, using small sample classes in place of the
// real configuration. Most tests feed XML text to an object through ReadXml and then compare
// members, presence marks, the text written back and the captured log lines. Three things are kept
// apart throughout: a member's value, the mark that decides whether it is written, and the record
// of whether the last read found it. The classes defined between the tests vary how members are
// registered, because objects of one class share a registration table while values and marks stay
// with each object. Later tests cover input that must be refused and text that is not valid
// Unicode.
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Sets all eleven attributes to values that are easy to lose: recordId is 2^53 + 1, which a double
// cannot hold, size is 2^32, and enabled is false against a default of true. The tab and line ends
// are given as character references, because a conforming reader turns raw ones in an attribute
// into spaces.
const char kRecordDoc[] =
    "<SampleRecord recordId=\"9007199254740993\" recordTime=\"1700000000123\" count=\"-7\""
    " level=\"3\" size=\"4294967296\" offset=\"-1\" enabled=\"false\" remote=\"true\""
    " shellScan=\"true\" label=\"h&#233;llo &quot;x&quot; &amp; &lt;y&gt;\""
    " path=\"/tmp/a&#9;b&#10;c&#13;d\"/>";

}  // namespace

TEST(ObjectModelRead, EveryKindRoundTripsThroughXml) {
    CSampleRecord record;
    ASSERT_EQ(0, ReadXml(record, kRecordDoc));
    // Going through a double anywhere would give 9007199254740992 here.
    EXPECT_EQ(9007199254740993LL, record.recordId);
    EXPECT_EQ(1700000000123LL, record.recordTime);
    EXPECT_EQ(-7, record.count);
    EXPECT_EQ(3, record.level);
    EXPECT_EQ(4294967296LL, record.size);
    EXPECT_EQ(-1LL, record.offset);
    // False is the telling value, since the member starts as true.
    EXPECT_FALSE(record.enabled);
    EXPECT_TRUE(record.remote);
    EXPECT_TRUE(record.shellScan);
    EXPECT_EQ(wxString(L"h\u00e9llo \"x\" & <y>"), record.label);
    EXPECT_EQ(wxString("/tmp/a\tb\nc\rd"), record.path);

    // Base attributes first, then the class's, in registration order; text as UTF-8; tabs
    // and line ends as character references so that they survive a conforming reader.
    const std::string written = WriteXml(record);
    // The whole text is compared, so order, spacing and escaping all count. The accented letter
    // arrived as a reference and leaves as two UTF-8 bytes, while tab, line feed and carriage
    // return stay references.
    EXPECT_EQ(std::string(kHeader) +
                  "<SampleRecord recordId=\"9007199254740993\" recordTime=\"1700000000123\""
                  " count=\"-7\" level=\"3\" size=\"4294967296\" offset=\"-1\" enabled=\"false\""
                  " remote=\"true\" shellScan=\"true\" label=\"h\xc3\xa9llo &quot;x&quot; &amp;"
                  " &lt;y&gt;\" path=\"/tmp/a&#9;b&#10;c&#13;d\"/>\n",
              written);

    CSampleRecord again;
    ASSERT_EQ(0, ReadXml(again, written));
    EXPECT_EQ(record.label, again.label);
    EXPECT_EQ(record.path, again.path);
    // From here on the text is stable: reading what was written and writing it again changes
    // nothing.
    EXPECT_EQ(written, WriteXml(again));
}

TEST(ObjectModelRead, AbsentAttributesKeepTheirDefaultsAndStayOut) {
    CSampleRecord record;
    EXPECT_EQ(0, record.count);
    // Several defaults are not zero, so a read that reset members to zero would be noticed. The
    // offset default also lies outside the 32-bit range.
    EXPECT_EQ(-1, record.level);
    EXPECT_EQ(-5000000000LL, record.offset);
    EXPECT_TRUE(record.enabled);
    EXPECT_FALSE(record.shellScan);
    EXPECT_TRUE(record.label.empty());
    // Constructed: every attribute absent, so nothing is written.
    EXPECT_EQ(std::string(kHeader) + "<SampleRecord/>\n", WriteXml(record));

    ASSERT_EQ(0, ReadXml(record, "<SampleRecord count=\"5\"/>"));
    EXPECT_EQ(5, record.count);
    EXPECT_EQ(-1, record.level);
    EXPECT_TRUE(record.enabled);
    // Reading marked count as present and left the other attributes unmarked, so their defaults
    // are kept in the object but do not appear in the text.
    EXPECT_EQ(std::string(kHeader) + "<SampleRecord count=\"5\"/>\n", WriteXml(record));
}

TEST(ObjectModelNullMark, SettersAndMarksDecideWhatIsWritten) {
    CSampleRecord record;
    record.count = 12;  // a direct store stays out until marked present
    EXPECT_EQ("<SampleRecord/>", Utf8Of(record.toString(false)));
    // The member is named by its address, and true means that this object has registered it. The
    // value 12 was stored earlier; the mark only lets it be written.
    EXPECT_TRUE(record.SetAttributeNull(&record.count, false));
    // Text setters store and mark in one step, unlike the direct store to count above.
    record.SetLabel("tag");
    record.SetPath(wxString("/p"));
    EXPECT_EQ("<SampleRecord count=\"12\" label=\"tag\" path=\"/p\"/>", Utf8Of(record.toString(false)));

    // A default value that was marked present is written too.
    EXPECT_TRUE(record.SetAttributeNull(&record.enabled, false));
    EXPECT_NE(std::string::npos, Utf8Of(record.toString(false)).find("enabled=\"true\""));

    // Passing true takes the attribute out of the text again, even though a setter put it there.
    EXPECT_TRUE(record.SetAttributeNull(&record.label, true));
    EXPECT_EQ(std::string::npos, WriteXml(record).find("label="));

    // Marks belong to the object that registered the member.
    CSampleConfig config;
    // The address lies inside config, because setting is a member of it, yet config refuses it.
    // Only setting registered maxSizeMB, so a caller must go to the embedded object that owns the
    // member.
    EXPECT_FALSE(config.SetAttributeNull(&config.setting.maxSizeMB, false));
    EXPECT_TRUE(config.setting.SetAttributeNull(&config.setting.maxSizeMB, false));
    // The mark alone is enough to write the default of 100; nobody stored a value.
    EXPECT_NE(std::string::npos, WriteXml(config).find("<Setting maxSizeMB=\"100\"/>"));
}

// Four members and one left unregistered, registered in declaration order or against it; the
// marks must reach each member whatever order they come in.
class CMarkOrder : public KvaCore::XMLObject {
public:
    // Registers the same four members in one order or the other. Registration order is also the
    // order in the text, while the addresses always ascend from a to d, so the two can be made to
    // disagree.
    explicit CMarkOrder(bool reversed) : XMLObject(false, false) {
        if (reversed) {
            AddAttribute(L"d", &d, 0, false);
            AddAttribute(L"c", &c, 0, false);
            AddAttribute(L"b", &b, 0, false);
            AddAttribute(L"a", &a, 0, false);
        } else {
            AddAttribute(L"a", &a, 0, false);
            AddAttribute(L"b", &b, 0, false);
            AddAttribute(L"c", &c, 0, false);
            AddAttribute(L"d", &d, 0, false);
        }
    }
    wxString GetElementName() const override { return "M"; }
    int a = 1;
    int b = 2;
    // Lies between b and c in the object. A lookup that settles for the nearest registered
    // address, instead of an exact match, would take it for a neighbour.
    int unregistered = 0;
    int c = 3;
    int d = 4;
};

TEST(ObjectModelNullMark, MarksReachEachMemberInAnyOrder) {
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "registered against declaration order" : "registered in declaration order");
        CMarkOrder record(reversed);
        // The order follows neither registration nor address, and c is marked twice to show that a
        // repeated mark is accepted and changes nothing.
        for (const int *member : {&record.c, &record.a, &record.d, &record.b, &record.c})
            EXPECT_TRUE(record.SetAttributeNull(member, false));
        EXPECT_FALSE(record.SetAttributeNull(&record.unregistered, false));
        // An address just past the object, beyond its last member, must be refused and not matched
        // to d.
        EXPECT_FALSE(record.SetAttributeNull(&record + 1, false));
        EXPECT_TRUE(record.SetAttributeNull(&record.b, true));
        const std::string text = Utf8Of(record.toString(false));
        // The text shows both effects at once: b is gone because it was marked absent last, and
        // the others stand in registration order.
        EXPECT_EQ(reversed ? "<M d=\"4\" c=\"3\" a=\"1\"/>" : "<M a=\"1\" c=\"3\" d=\"4\"/>", text);
    }
}

// The registry as seen from outside: name, kind and the member's place in the object.
struct Registration {
    std::wstring name;
    KvaCore::_PrimitiveType type;
    // Measured from the start of the object, so that the registries of two objects of one class
    // compare equal although their members lie at different addresses.
    ptrdiff_t offset;
    // EXPECT_EQ on two vectors of registrations needs this comparison.
    bool operator==(const Registration &o) const { return name == o.name && type == o.type && offset == o.offset; }
};

std::vector<Registration> RegistryOf(KvaCore::XMLObject &object) {
    std::vector<Registration> all;
    // The callback captures nothing; the vector travels through the user pointer instead and is
    // cast back inside. Rows arrive in registration order, and that order is part of what the
    // tests compare.
    object.EnumAttributes(
        [](KvaCore::XMLObject *o, const wchar_t *name, KvaCore::_PrimitiveType type, void *member, void *user) {
            static_cast<std::vector<Registration> *>(user)->push_back(
                {name, type, static_cast<char *>(member) - reinterpret_cast<char *>(o)});
        },
        &all);
    return all;
}

// Objects of one class share one registration table: each must still reach only its own
// members, keep its own marks, and answer as the first object of the class did, also once that
// first object is gone.
TEST(ObjectModelSharedLayout, ObjectsOfOneClassAnswerAlikeAndKeepTheirOwnValues) {
    // Held by pointer so that it can be destroyed before the test ends, while other objects of its
    // class go on being used.
    auto first = std::make_unique<CSampleRecord>();
    CSampleRecord second;
    // These direct stores do not mark anything yet; the marks follow below, in a different order
    // for each object. The size stored is 2^20 = 1048576.
    for (CSampleRecord *record : {first.get(), &second}) {
        record->count = 5;
        record->size = 1 << 20;
    }
    first->SetAttributeNull(&first->count, false);
    first->SetAttributeNull(&first->size, false);
    first->SetLabel("t\xc3\xa4g");
    second.SetLabel("t\xc3\xa4g");  // the same marks set in another order
    second.SetAttributeNull(&second.size, false);
    second.SetAttributeNull(&second.count, false);
    // The order in which marks were set leaves no trace: the text follows the registration table.
    EXPECT_EQ(WriteXml(*first), WriteXml(second));
    const std::vector<Registration> registry = RegistryOf(*first);
    // Two rows come from the base, recordId and recordTime, and nine from the class itself. A new
    // sample attribute changes this number and the member list below.
    ASSERT_EQ(11u, registry.size());
    EXPECT_EQ(registry, RegistryOf(second));

    // Addresses of one object's members in registration order, so that index i means the same
    // attribute in both objects.
    auto members = [](CSampleRecord &r) {
        return std::vector<const void *>{&r.recordId, &r.recordTime, &r.count, &r.level, &r.size,  &r.offset,
                                         &r.enabled,  &r.remote,     &r.shellScan, &r.label, &r.path};
    };
    for (size_t i = 0; i < members(second).size(); i++) {
        long long def[2];
        bool hasDefault[2], key[2];
        // Each object is asked with its own member's address. Default, default flag and key flag
        // must agree between the two, whichever object was built first.
        ASSERT_TRUE(first->GetAttributeDefault(members(*first)[i], &def[0], &hasDefault[0], &key[0])) << i;
        ASSERT_TRUE(second.GetAttributeDefault(members(second)[i], &def[1], &hasDefault[1], &key[1])) << i;
        EXPECT_EQ(def[0], def[1]) << i;
        EXPECT_EQ(hasDefault[0], hasDefault[1]) << i;
        EXPECT_EQ(key[0], key[1]) << i;
        // Another object's member is no member of this one.
        EXPECT_FALSE(second.SetAttributeNull(members(*first)[i], false)) << i;
    }

    // Only the second object is changed from here on: its label goes out and its path comes in.
    // The first must still write its label and no path.
    second.SetAttributeNull(&second.label, true);
    second.path = "/only/second";
    second.SetAttributeNull(&second.path, false);
    const std::string firstText = WriteXml(*first);
    EXPECT_NE(std::string::npos, firstText.find("label="));
    EXPECT_EQ(std::string::npos, firstText.find("path="));

    // The shared table must outlive the object that was there when it was made. The copy is built
    // after that object has gone and still has to register, copy and answer alike.
    first.reset();
    CSampleRecord copy;
    ASSERT_TRUE(copy.CopyFrom(second));
    EXPECT_EQ(WriteXml(second), WriteXml(copy));
    EXPECT_EQ(registry, RegistryOf(copy));
    // A read touches only what the document mentions. The copied count, size and path stay present
    // beside the new level, and label stays out because it was marked absent before the copy.
    ASSERT_EQ(0, ReadXml(copy, "<SampleRecord level=\"4\"/>"));
    EXPECT_TRUE(copy.AttributeWasParsed(&copy.level));
    // What was parsed is recorded per object, so a read into the copy leaves the source's answer
    // unchanged.
    EXPECT_FALSE(second.AttributeWasParsed(&second.level));
    EXPECT_EQ("<SampleRecord count=\"5\" level=\"4\" size=\"1048576\" path=\"/only/second\"/>",
              Utf8Of(copy.toString(false)));
}

// A class that registers one more member one by one on a class with a shared table.
class CSampleRecordPlus : public CSampleRecord {
public:
    // The base constructor has finished by now, so extra becomes the last row, after the shared
    // ones. It must be added for this object alone and not to the table used by plain
    // CSampleRecord objects.
    CSampleRecordPlus() { AddAttribute(L"extra", &extra, 0, false); }
    int extra = 7;
};

// Lists the attributes once as kind, member and default. The same list is handed to the
// registering macro and to the declaring macro, so that the two cannot drift apart.
#define CAfterOwnTable_ATTRIBUTES(X) X(INT32, e, 5)

// A class with a shared-table constructor on a base that registers in an order of its choosing.
class CAfterOwnTable : public CMarkOrder {
public:
    // The base registers a to d first, in the order asked for, and e follows. The class's rows
    // therefore stand on a base whose layout differs between objects, so one table cannot serve
    // them all.
    explicit CAfterOwnTable(bool reversed) : CMarkOrder(reversed) { XELD_OM_REGISTER(CAfterOwnTable_ATTRIBUTES); }
    XELD_OM_ATTRIBUTES(CAfterOwnTable_ATTRIBUTES)
};

TEST(ObjectModelSharedLayout, RegistrationsBeyondASharedTableStayWithTheirObject) {
    CSampleRecord before;
    CSampleRecordPlus plus, plusToo;
    CSampleRecord after;
    // Two objects of the derived class were built between these two. Had their extra row gone into
    // the shared table, the later record would show twelve rows instead of eleven.
    EXPECT_EQ(RegistryOf(before), RegistryOf(after));
    std::vector<Registration> expected = RegistryOf(before);
    // The offset is taken from the XMLObject part of plus, just as RegistryOf does it, and holds
    // equally for plusToo because both have the same type.
    expected.push_back({L"extra", KvaCore::PT_INT32, reinterpret_cast<char *>(&plus.extra) - reinterpret_cast<char *>(
                                                                                                  static_cast<KvaCore::XMLObject *>(&plus))});
    EXPECT_EQ(expected, RegistryOf(plus));
    EXPECT_EQ(expected, RegistryOf(plusToo));
    EXPECT_TRUE(plusToo.SetAttributeNull(&plusToo.extra, false));
    // The other object's extra is refused, just as it is for members in the shared table.
    EXPECT_FALSE(plusToo.SetAttributeNull(&plus.extra, false));
    EXPECT_EQ("<SampleRecord extra=\"7\"/>", Utf8Of(plusToo.toString(false)));
    // Marking extra in plusToo must leave its twin unmarked.
    EXPECT_EQ("<SampleRecord/>", Utf8Of(plus.toString(false)));

    // The base's order differs from object to object, so the class's rows are registered again
    // for each and follow whichever order the base took.
    for (const bool firstReversed : {false, true}) {
        // Two objects with opposite orders are alive together, and the second round swaps which is
        // built first. Neither may end up with the order that the other one used.
        CAfterOwnTable one(firstReversed), other(!firstReversed);
        for (CAfterOwnTable *record : {&one, &other}) {
            for (const int *member : {&record->a, &record->b, &record->c, &record->d, &record->e})
                EXPECT_TRUE(record->SetAttributeNull(member, false));
        }
        // The base's four members follow the order chosen for this object, and e stands last in
        // both cases because its class registers after the base.
        EXPECT_EQ(firstReversed ? "<M d=\"4\" c=\"3\" b=\"2\" a=\"1\" e=\"5\"/>" : "<M a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\"/>",
                  Utf8Of(one.toString(false)));
        EXPECT_EQ(firstReversed ? "<M a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\"/>" : "<M d=\"4\" c=\"3\" b=\"2\" a=\"1\" e=\"5\"/>",
                  Utf8Of(other.toString(false)));
    }
}

#define CRaceRecord_ATTRIBUTES(X) \
    X(INT32, n, 0)                \
    X(STRING, s, "")

// Constructed by this test only, so that its first objects come from several threads at once.
class CRaceRecord : public CSampleBase {
public:
    // Any other test that builds this class earlier in the same process would take away the first
    // construction, which is the moment the thread test is about.
    CRaceRecord() { XELD_OM_REGISTER(CRaceRecord_ATTRIBUTES); }
    XELD_OM_ELEMENT("Race")
    XELD_OM_ATTRIBUTES(CRaceRecord_ATTRIBUTES)
};

TEST(ObjectModelSharedLayout, FirstObjectsOnSeveralThreadsAtOnce) {
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The counters are captured by reference and stay alive until the threads are joined. The
        // number t is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            ready++;
            // Each thread spins until all eight have arrived, so that their first objects are
            // built as nearly at once as possible. With fewer threads than the number compared
            // here, this loop would not end.
            while (ready.load() < 8) {
            }
            for (int i = 0; i < 50; i++) {
                CRaceRecord record;
                // With i below 50, t * 100 + i is different for each of the 400 objects; thread 3
                // in round 7 writes 307. A value leaking from another thread's object would
                // therefore show in the text.
                KvaPluginAm::SetValue(record, record.n, t * 100 + i);
                KvaPluginAm::SetValue(record, record.recordId, 1LL);
                const std::string expected =
                    "<Race recordId=\"1\" n=\"" + std::to_string(t * 100 + i) + "\"/>";
                // Four rows are expected: the two of the base plus n and s. s was not set, so it
                // is registered but not in the text.
                if (Utf8Of(record.toString(false)) != expected || RegistryOf(record).size() != 4)
                    wrong++;
            }
        });
    }
    // The result is read only after all threads have ended, so no late count is lost.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(ObjectModelNullMark, AttributeWasParsedTellsWhatTheLastReadFound) {
    CSampleConfig config;
    ASSERT_EQ(0, ReadXml(config, "<SampleConfig threadPoolMode=\"2\"><Setting mode=\"x\"/></SampleConfig>"));
    EXPECT_TRUE(config.AttributeWasParsed(&config.threadPoolMode));
    EXPECT_FALSE(config.AttributeWasParsed(&config.agentGUID));
    EXPECT_TRUE(config.setting.AttributeWasParsed(&config.setting.mode));
    EXPECT_FALSE(config.setting.AttributeWasParsed(&config.setting.maxSizeMB));

    // The setter marks the attribute as present for writing, but that is a separate record from
    // what a read found.
    config.SetDatabaseKey(wxString("k"));  // a setter is not a read
    EXPECT_FALSE(config.AttributeWasParsed(&config.databaseKey));

    // Each read starts this record afresh. threadPoolMode is no longer reported, and neither is
    // the mode in Setting, though the second document has no Setting element at all: the reset
    // also reaches embedded children.
    ASSERT_EQ(0, ReadXml(config, "<SampleConfig agentGUID=\"g\"/>"));
    EXPECT_FALSE(config.AttributeWasParsed(&config.threadPoolMode));
    EXPECT_TRUE(config.AttributeWasParsed(&config.agentGUID));
    EXPECT_FALSE(config.setting.AttributeWasParsed(&config.setting.mode));
}

TEST(ObjectModelList, ItemsAreReadAndWrittenInDocumentOrder) {
    CSampleRecords records;
    EXPECT_EQ(wxString(CSampleRecord::ElementName()), records.ChildElementName());
    // An element whose name is not the list's item name is passed over, so three items come out of
    // four children and the order of the rest is kept.
    ASSERT_EQ(0, ReadXml(records,
                         "<SampleRecords><SampleRecord count=\"1\"/><Other count=\"9\"/>"
                         "<SampleRecord count=\"2\" label=\"two\"/><SampleRecord/></SampleRecords>"));
    // Ends the test on a wrong count, because the lines below index the items directly.
    ASSERT_EQ(3u, records.Children().size());
    const auto *first = static_cast<const CSampleRecord *>(records.Children()[0]);
    const auto *second = static_cast<const CSampleRecord *>(records.Children()[1]);
    const auto *third = static_cast<const CSampleRecord *>(records.Children()[2]);
    EXPECT_EQ(1, first->count);
    EXPECT_EQ(2, second->count);
    EXPECT_EQ(wxString("two"), second->label);
    // An item without attributes is still an item, with default values. It is written back as an
    // empty element, not dropped.
    EXPECT_EQ(0, third->count);
    EXPECT_EQ(std::string(kHeader) +
                  "<SampleRecords>\n"
                  "  <SampleRecord count=\"1\"/>\n"
                  "  <SampleRecord count=\"2\" label=\"two\"/>\n"
                  "  <SampleRecord/>\n"
                  "</SampleRecords>\n",
              WriteXml(records));

    // A second read replaces the items; items added by the caller are owned by the list.
    ASSERT_EQ(0, ReadXml(records, "<SampleRecords><SampleRecord count=\"4\"/></SampleRecords>"));
    ASSERT_EQ(1u, records.Children().size());
    // Creating an item does not add it. Until AddChild is called the caller owns it, so one of the
    // two is deleted here and the other is handed to the list, which destroys it later and must
    // not see it deleted by the caller.
    auto *added = static_cast<CSampleRecord *>(records.CreateListElement());
    auto *other = static_cast<CSampleRecord *>(records.CreateListElement());
    EXPECT_NE(added, other);
    EXPECT_EQ(-1, added->level);
    delete other;
    records.AddChild(added);
    // One item from the read and one added. The two calls that created items did not change the
    // count by themselves.
    EXPECT_EQ(2u, records.Children().size());
}

TEST(ObjectModelChildren, EmbeddedChildrenAreAlwaysWrittenInDocumentOrder) {
    // Unlike an attribute, an embedded child has no absent state here: all eight are written even
    // when they hold nothing, and in the order of the parent's members.
    CSampleConfig config;
    EXPECT_EQ(std::string(kHeader) +
                  "<SampleConfig>\n"
                  "  <Setting/>\n"
                  "  <NotificationConfiguration/>\n"
                  "  <ProxyConfigurations/>\n"
                  "  <fast/>\n"
                  "  <slow/>\n"
                  "  <DirLists/>\n"
                  "  <Features/>\n"
                  "  <Schedules/>\n"
                  "</SampleConfig>\n",
              WriteXml(config));
}

TEST(ObjectModelChildren, AgentCoreChildrenAndItemListsRead) {
    CSampleConfig config;
    // The children come in another order than the one they are written in, with Schedules first
    // and slow before fast. Reading must go by name and not by position.
    ASSERT_EQ(0, ReadXml(config,
                         "<SampleConfig threadPoolMode=\"1\">"
                         "<Schedules><Schedule id=\"4\" name=\"nights\" items=\"0011\"/></Schedules>"
                         "<ProxyConfigurations>"
                         "<ProxyConfiguration id=\"7\" address=\"10.0.0.1\" port=\"3128\" type=\"1\" user=\"u\" password=\"p\"/>"
                         "<ProxyConfiguration id=\"8\" address=\"proxy\"/>"
                         "</ProxyConfigurations>"
                         "<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"IM\" state=\"0\"/></Features>"
                         "<DirLists><DirList id=\"3\" name=\"tmp\" items=\"/tmp,/var/tmp\"/></DirLists>"
                         "<slow count=\"2\"/><fast count=\"1\" timeNs=\"10\"/>"
                         "</SampleConfig>"));
    ASSERT_EQ(2u, config.proxies.Children().size());
    // Children are held as base pointers, so the item's real type has to be known from the list it
    // came from.
    auto *proxy = static_cast<KvaCore::CProxyConfiguration *>(config.proxies.Children()[0]);
    EXPECT_EQ(7, proxy->id);
    EXPECT_EQ(wxString("10.0.0.1"), proxy->address);
    EXPECT_EQ(3128, proxy->port);
    EXPECT_EQ(1, proxy->type);
    EXPECT_EQ(wxString("u"), proxy->user);
    EXPECT_EQ(wxString("p"), proxy->password);
    // The argument refers to the member being set. A setter that cleared the member before copying
    // would lose the password.
    proxy->SetPassword(proxy->password);
    EXPECT_EQ(wxString("p"), proxy->password);
    proxy->SetPassword(wxString("$crypto$00"));
    // The text reaches the document exactly as it was set.
    EXPECT_NE(std::string::npos, WriteXml(config).find("password=\"$crypto$00\""));

    ASSERT_EQ(2u, config.features.Children().size());
    auto *feature = static_cast<KvaCore::CFeature *>(config.features.Children()[0]);
    EXPECT_EQ(wxString("AM"), feature->name);
    EXPECT_EQ(1, feature->state);

    ASSERT_EQ(1u, config.schedules.Children().size());
    auto *schedule = static_cast<KvaCore::CSchedule *>(config.schedules.Children()[0]);
    EXPECT_EQ(4, schedule->id);
    // Stays a string with its leading zeros; read as a number it would become 11.
    EXPECT_EQ(wxString("0011"), schedule->items);

    // The name registered by the base and by the class: both read, written once.
    ASSERT_EQ(1u, config.dirLists.Children().size());
    auto *dirs = static_cast<CSampleDirList *>(config.dirLists.Children()[0]);
    // The class has its own items member that hides the base's, so the base's one needs the
    // qualified name. Both are registered under the same attribute name and both receive the
    // value.
    EXPECT_EQ(wxString("/tmp,/var/tmp"), dirs->KvaCore::CIdNameItemsObject::items);
    EXPECT_EQ(wxString("/tmp,/var/tmp"), dirs->items);
    EXPECT_NE(std::string::npos,
              WriteXml(config).find("<DirList id=\"3\" name=\"tmp\" items=\"/tmp,/var/tmp\"/>"));

    // Both children are of the same kind and differ only in their run-time names. With slow first
    // in the document, matching by position would exchange the two results.
    EXPECT_EQ(1, config.fast.count);
    EXPECT_EQ(10, config.fast.timeNs);
    EXPECT_EQ(2, config.slow.count);
}

TEST(ObjectModelChildren, RunTimeElementNamesAreAskedOnEveryReadAndWrite) {
    CSamplePerf unnamed;
    EXPECT_EQ(wxString(), unnamed.GetElementName());
    // Null on an item that has no name yet is allowed and leaves it empty.
    unnamed.initElementName(nullptr);
    EXPECT_EQ(wxString(), unnamed.ElementName());

    CSampleConfig config;
    EXPECT_EQ(wxString("fast"), config.fast.GetElementName());
    // The static type is the same here, so both ways of asking must give the name that the parent
    // assigned.
    EXPECT_EQ(config.fast.ElementName(), config.fast.GetElementName());
    // Changes the name after the parent has been built. The name is asked for when writing, so the
    // new one appears without anything being registered again.
    config.fast.initElementName("quick");
    config.fast.SetMetrics(5, 1200);
    EXPECT_NE(std::string::npos, WriteXml(config).find("<quick count=\"5\" timeNs=\"1200\"/>"));

    CSampleConfig other;
    other.fast.initElementName("quick");
    // After the rename, fast is just an unknown element and is skipped, so count becomes 3 and not
    // 1.
    ASSERT_EQ(0, ReadXml(other, "<SampleConfig><fast count=\"1\"/><quick count=\"3\"/></SampleConfig>"));
    EXPECT_EQ(3, other.fast.count);

    // A child left without a name is left out rather than written as "<>".
    other.slow.initElementName(nullptr);
    // This object still uses the name fast, so it ignores quick. What matters is that leaving out
    // the nameless child still gave a well-formed document.
    CSampleConfig reread;
    ASSERT_EQ(0, ReadXml(reread, WriteXml(other)));
}

TEST(ObjectModelCopy, CopyKeepsValuesMarksAndItems) {
    CSampleConfig config;
    ASSERT_EQ(0, ReadXml(config,
                         "<SampleConfig agentGUID=\"g\"><Setting maxSizeMB=\"7\"/>"
                         "<DirLists><DirList id=\"1\" items=\"a\"/><DirList id=\"2\" items=\"b\"/></DirLists>"
                         "</SampleConfig>"));
    // Sets a value that no read supplied, so the copy has to carry over marks made by setters as
    // well as those made by reading.
    config.SetDatabaseKey(wxString("secret"));

    CSampleConfig copy;
    ASSERT_TRUE(copy.CopyFrom(config));
    EXPECT_EQ(wxString("g"), copy.agentGUID);
    EXPECT_EQ(7, copy.setting.maxSizeMB);
    EXPECT_EQ(WriteXml(config), WriteXml(copy));  // same values, same marks
    // The record of what was parsed is copied too; the copy itself has never read a document.
    EXPECT_TRUE(copy.AttributeWasParsed(&copy.agentGUID));

    // The items are copies: changing them leaves the original alone.
    ASSERT_EQ(2u, copy.dirLists.Children().size());
    // Changing the id in the copy from 2 to 9 must not reach the source. It would if the two lists
    // shared their item pointers.
    auto *item = static_cast<CSampleDirList *>(copy.dirLists.Children()[1]);
    EXPECT_EQ(2, item->id);
    item->id = 9;
    EXPECT_EQ(2, static_cast<CSampleDirList *>(config.dirLists.Children()[1])->id);

    // Copying an object onto itself succeeds, whereas an object of another class is refused by a
    // false result on the next lines.
    EXPECT_TRUE(copy.CopyFrom(copy));
    CSampleRecord record;
    EXPECT_FALSE(record.CopyFrom(config));
}

TEST(ObjectModelCopy, MarkedCopiesCompareOnlyTheAttributesLeftIn) {
    // How a canonical text is taken: copy, mark absent what must not count, toString.
    auto canonical = [](const CSampleRecord &from) {
        // The source is const and must keep its marks, so the marking is done on a copy. recordId
        // and path then no longer affect the text.
        CSampleRecord copy;
        copy.CopyFrom(from);
        copy.SetAttributeNull(&copy.recordId, true);
        copy.SetAttributeNull(&copy.path, true);
        return copy.toString(false);
    };
    CSampleRecord a, b;
    ASSERT_EQ(0, ReadXml(a, "<SampleRecord recordId=\"1\" count=\"3\" path=\"/a\"/>"));
    ASSERT_EQ(0, ReadXml(b, "<SampleRecord recordId=\"2\" count=\"3\" path=\"/b\"/>"));
    EXPECT_EQ(canonical(a), canonical(b));
    // A direct store is enough this time, because the read has already marked count as present.
    // The difference therefore reaches the canonical text.
    b.count = 4;
    EXPECT_NE(canonical(a), canonical(b));
}

TEST(ObjectModelBadInput, MalformedDocumentsAndWrongRootsFailAndChangeNothing) {
    // An input and the code it must return. A document that is no XML is told apart from a
    // well-formed one whose root has another name, and root names are compared with regard to
    // case.
    struct Case {
        const char *doc;
        int result;
    } cases[] = {
        {"", KvaCore::XMLREAD_MALFORMED},
        {"<", KvaCore::XMLREAD_MALFORMED},
        {"not xml at all", KvaCore::XMLREAD_MALFORMED},
        {"<?xml version=\"1.0\"?>", KvaCore::XMLREAD_MALFORMED},
        {"<SampleRecord count=\"1\"", KvaCore::XMLREAD_MALFORMED},
        {"<SampleRecord count=\"1\"></Other>", KvaCore::XMLREAD_MALFORMED},
        {"<SampleRecord count=1/>", KvaCore::XMLREAD_MALFORMED},
        {"<Other count=\"1\"/>", KvaCore::XMLREAD_WRONG_ROOT},
        {"<samplerecord count=\"1\"/>", KvaCore::XMLREAD_WRONG_ROOT},
    };
    for (const Case &c : cases) {
        WxLogCapture log;
        CSampleRecord record;
        // Gives the object a value to lose. After each failed read the label must still be there
        // and count must still be 0, even where the count attribute itself was readable before the
        // error.
        record.SetLabel("kept");
        EXPECT_EQ(c.result, ReadXml(record, c.doc)) << c.doc;
        EXPECT_EQ(0, record.count) << c.doc;
        EXPECT_EQ(wxString("kept"), record.label) << c.doc;
        EXPECT_FALSE(log.lines.empty()) << c.doc;
    }

    WxLogCapture log;
    CSampleRecord record;
    // A file that cannot be opened reports a stream error, whereas an empty but readable document
    // counts as malformed in the table above.
    wxFileInputStream missing("/nonexistent/amgblcfg.xml");
    EXPECT_EQ(KvaCore::XMLREAD_STREAM_ERROR, record.FromXML(missing, nullptr));
}

TEST(ObjectModelBadInput, UnknownAttributesAndElementsAreIgnored) {
    CSampleConfig config;
    ASSERT_EQ(0, ReadXml(config,
                         "<SampleConfig futureSwitch=\"1\" threadPoolMode=\"2\">"
                         "<FutureSetting a=\"1\"><Setting maxSizeMB=\"1\"/></FutureSetting>"
                         "<Setting maxSizeMB=\"7\" extra=\"x\"/>"
                         "text between elements"
                         "</SampleConfig>"));
    EXPECT_EQ(2, config.threadPoolMode);
    // The value 1 sits in a Setting nested in an unknown element. Unknown elements are skipped
    // with everything below them, so only the direct child counts.
    EXPECT_EQ(7, config.setting.maxSizeMB);
    EXPECT_EQ(std::string::npos, WriteXml(config).find("future"));
}

TEST(ObjectModelBadInput, ValuesOfTheWrongKindKeepTheDefaultStayAbsentAndAreLogged) {
    // An attribute and a value its kind cannot take. 2147483648 and 9223372036854775808 are one
    // above the largest 32-bit and 64-bit signed numbers. Leading blanks, hexadecimal, trailing
    // letters and the empty string are refused as well, not read in part.
    struct Case {
        const char *attribute;
        const char *value;
    } cases[] = {
        {"count", "12abc"},      {"count", "2147483648"}, {"count", ""},
        {"count", " 5"},         {"count", "0x10"},       {"size", "1.5"},
        {"size", "9223372036854775808"},                  {"enabled", "yes"},
        {"enabled", "2"},        {"label", "\xff"},       {"label", "ok\xe2\x82"},
        // References to no character (a NUL would cut the value short).
        {"label", "cut&#0;here"}, {"label", "&#x0000;"}, {"label", "&#x;"}, {"count", "5&#0;"},
        {"label", "a&#x100000000;"}, {"label", "a&#100000000000000000000000000000000;"},
    };
    for (const Case &c : cases) {
        WxLogCapture log;
        CSampleRecord record;
        // A good attribute follows the bad one, to show that one wrong value does not stop the
        // element from being read.
        const std::string doc = std::string("<SampleRecord ") + c.attribute + "=\"" + c.value +
                                "\" level=\"4\"/>";
        // A wrong value is not a failed read, so the result is still 0 and only the log tells of
        // it.
        ASSERT_EQ(0, ReadXml(record, doc)) << doc;
        EXPECT_EQ(4, record.level) << doc;  // the rest of the element still reads
        EXPECT_EQ(0, record.count) << doc;
        EXPECT_EQ(0, record.size) << doc;
        EXPECT_TRUE(record.enabled) << doc;
        EXPECT_TRUE(record.label.empty()) << doc;
        // The refused attribute is left unmarked; otherwise its default would be written as if the
        // document had given it.
        EXPECT_EQ("<SampleRecord level=\"4\"/>", Utf8Of(record.toString(false))) << doc;
        ASSERT_EQ(1u, log.lines.size()) << doc;
        EXPECT_NE(std::string::npos, log.lines[0].find(c.attribute)) << log.All();
        // The log names the attribute but must not repeat the value. The empty value is left out
        // of this check because an empty string is found in any line.
        if (*c.value != '\0') {
            EXPECT_EQ(std::string::npos, log.lines[0].find(c.value)) << log.All();
        }
    }
}

// References to a character, and text that only looks like one, read as they are.
TEST(ObjectModelBadInput, CharacterReferencesToCharactersAreKept) {
    CSampleRecord record;
    ASSERT_EQ(0, ReadXml(record, "<SampleRecord label=\"&#65;&#x42;&amp;#0;\" path=\"&#x10FFFF;\"/>"));
    // The reference for the ampersand is replaced once, which leaves the text &#0; in the value.
    // Expanding the result a second time would turn it into a NUL reference.
    EXPECT_EQ("AB&#0;", Utf8Of(record.label));
    // U+10FFFF is the highest code point there is and takes four bytes in UTF-8.
    EXPECT_EQ("\xf4\x8f\xbf\xbf", Utf8Of(record.path));
}

// A value keeps its raw tabs and line ends ("\r\n" and "\r" read as "\n"), as a reader that does
// not normalise attribute values would give them; a value holding what is no XML text (a control
// character raw or by reference, bytes that are no UTF-8, a reference to no character) keeps its
// attribute's default while the rest of the element reads. What is not well-formed XML is
// malformed: a stray '&', an unknown entity, a second root, a document type with entities of its
// own.
TEST(ObjectModelBadInput, ValuesReadAsSentAndDocumentsThatAreNoXmlAreMalformed) {
    // In rows with result 0, a null label means that the attribute must keep its default and cause
    // one log line. In malformed rows the label is not looked at. The literal with the byte 0x01
    // is split in two, because the escape would otherwise go on and take the b as another
    // hexadecimal digit.
    const struct {
        const char *name;
        std::string doc;
        int result;
        const char *label;   // read, or nullptr: its default and a warning
    } cases[] = {
        {"tabs and line ends", "<SampleRecord label=\"a\tb\nc\r\nd\re\" count=\"3\"/>", 0, "a\tb\nc\nd\ne"},
        {"line ends by reference", "<SampleRecord label='a&#13;&#10;b&#9;' count=\"3\"/>", 0, "a\r\nb\t"},
        {"control by reference", "<SampleRecord label=\"a&#1;b\" count=\"3\"/>", 0, nullptr},
        {"raw control", "<SampleRecord label=\"a\x01" "b\" count=\"3\"/>", 0, nullptr},
        {"surrogate by reference", "<SampleRecord label=\"&#xD800;\" count=\"3\"/>", 0, nullptr},
        {"no UTF-8", "<SampleRecord label=\"a\xff\" count=\"3\"/>", 0, nullptr},
        {"U+FFFF", "<SampleRecord label=\"a\xef\xbf\xbf\" count=\"3\"/>", 0, nullptr},
        {"stray '&'", "<SampleRecord label=\"a & b\" count=\"3\"/>", KvaCore::XMLREAD_MALFORMED, ""},
        {"unknown entity", "<SampleRecord label=\"&nbsp;\" count=\"3\"/>", KvaCore::XMLREAD_MALFORMED, ""},
        {"second root", "<SampleRecord count=\"3\"/><SampleRecord/>", KvaCore::XMLREAD_MALFORMED, ""},
        {"entities of its own",
         "<!DOCTYPE SampleRecord [<!ENTITY a \"aaaa\">]><SampleRecord label=\"&a;\" count=\"3\"/>",
         KvaCore::XMLREAD_MALFORMED, ""},
    };
    for (const auto &c : cases) {
        WxLogCapture log;
        CSampleRecord record;
        EXPECT_EQ(c.result, ReadXml(record, c.doc)) << c.name;
        if (c.result != 0) {
            // count was well formed in these documents as well, yet nothing may be stored from a
            // document that is refused as a whole.
            EXPECT_EQ(0, record.count) << c.name;
            EXPECT_EQ(0u, std::string(KvaCore::XMLObject::LastReadError()).find("malformed document: ")) << c.name;
            continue;
        }
        EXPECT_EQ(3, record.count) << c.name;
        // A raw CR LF pair becomes one line feed and so does a single CR, while the same
        // characters given by reference are kept. None of this is worth a warning, so the log must
        // be empty.
        if (c.label) {
            EXPECT_EQ(c.label, Utf8Of(record.label)) << c.name;
            EXPECT_TRUE(log.lines.empty()) << log.All();
        } else {
            EXPECT_TRUE(record.label.empty()) << c.name;
            // The refused label does not count as found, although the attribute was there in the
            // document.
            EXPECT_FALSE(record.AttributeWasParsed(&record.label)) << c.name;
            ASSERT_EQ(1u, log.lines.size()) << c.name;
            EXPECT_NE(std::string::npos, log.lines[0].find("attribute label of <SampleRecord>")) << log.All();
        }
    }
}

// More than 128 attributes on one element, or more than 2^19 elements in the document, make a
// received document malformed, and so do elements whose attributes need more than 2^25
// comparisons of names in all (n(n-1)/2 for an element of n). Attributes inside values,
// comments, CDATA and declarations are none, and only start tags count as elements. The reason
// stays for the caller after the read. A stored file of this program's writing is read past
// every one of these bounds.
TEST(ObjectModelBadInput, TooManyAttributesOrElementsAreMalformed) {
    // The names are numbered, x0, x1 and so on, because repeating an attribute on one element
    // would already make the document malformed for another reason.
    auto attributes = [](int n) {
        std::string list;
        for (int i = 0; i < n; i++) list += " x" + std::to_string(i) + "='1'";
        return list;
    };
    // The root, Features and n items, padded to size bytes in a comment.
    auto features = [](int n, size_t size) {
        std::string list;
        for (int i = 0; i < n; i++) list += "<Feature/>";
        std::string doc = "<SampleConfig><Features>" + list + "</Features></SampleConfig>";
        // The 7 is the length of the comment's opening and closing marks, so the result is exactly
        // size bytes long. size must be at least that much above the document's own length, or the
        // unsigned subtraction wraps. With 524287 items of 10 bytes and 50 bytes around them, 17
        // blanks remain out of 5242944.
        return doc + "<!--" + std::string(size - doc.size() - 7, ' ') + "-->";
    };
    // Far more equals signs than the 128 attributes allowed, so a count that took every equals
    // sign for an attribute would refuse these documents.
    const std::string many(2000, '=');
    // Used twice in one document: 600000 signs are over the bound of 524288, while 300000 alone
    // would not be.
    const std::string tags(300000, '<');   // in a comment and CDATA, no element
    const char kAttributes[] = "an element has more than 128 attributes";
    const char kElements[] = "more than 524288 elements";
    // The root and Features count too, so 524286 items reach the bound exactly and 524287 pass it
    // by one.
    const int kMost = 524288;
    // 4128 elements of 128 attributes need 4128 x 8128 comparisons, 4129 more than 2^25.
    auto settings = [&](int n) {
        // An element of 128 attributes takes 128 x 127 / 2 = 8128 comparisons. 4128 of them need
        // 33552384, just under 2^25 = 33554432, and one more brings the sum to 33560512. Each
        // element alone stays within the attribute bound, so only the total can refuse the
        // document.
        std::string list;
        const std::string setting = "<Setting" + attributes(128) + "/>";
        for (int i = 0; i < n; i++) list += setting;
        return "<SampleConfig>" + list + "</SampleConfig>";
    };
    const struct {
        const char *name;
        std::string doc;
        int result;
        const char *why;
    } cases[] = {
        {"128", "<SampleRecord" + attributes(127) + " count=\"3\"/>", 0, ""},
        {"129", "<SampleRecord" + attributes(128) + " count=\"3\"/>", KvaCore::XMLREAD_MALFORMED, kAttributes},
        {"129 on a child", "<SampleConfig><Setting" + attributes(129) + "/></SampleConfig>",
         KvaCore::XMLREAD_MALFORMED, kAttributes},
        {"'=' and '>' in values", "<SampleRecord label=\"" + many + ">\" path='" + many + "' count=\"3\"/>", 0, ""},
        {"'=' outside tags", "<?xml version=\"1.0\"?><?pi a=\"" + many + "\"?><!-- " + many + " --><!DOCTYPE x>"
                             "<SampleRecord count=\"3\"><![CDATA[" + many + "]]>" + many + "</SampleRecord>",
         0, ""},
        {"2^19 elements of 10 bytes", features(kMost - 2, 10u * kMost + 64), 0, ""},
        {"2^19 + 1 elements of 10 bytes", features(kMost - 1, 10u * kMost + 64), KvaCore::XMLREAD_MALFORMED,
         kElements},
        {"2^19 + 1 elements in 31 MiB", features(kMost - 1, 31u << 20), KvaCore::XMLREAD_MALFORMED, kElements},
        {"4128 elements of 128 attributes", settings(4128), 0, ""},
        {"4129 elements of 128 attributes", settings(4129), KvaCore::XMLREAD_MALFORMED,
         "its elements' attributes need more than 33554432 comparisons"},
        {"'<' in a comment and CDATA", "<SampleRecord count=\"3\"><!--" + tags + "--><![CDATA[" + tags + "]]></SampleRecord>",
         0, ""},
    };
    for (const auto &c : cases) {
        WxLogCapture log;
        CSampleRecord record;
        CSampleConfig config;
        // Compares the first 13 characters, the length of the opening of a SampleConfig tag, to
        // decide which of the two objects reads the document.
        const bool is_config = c.doc.compare(0, 13, "<SampleConfig") == 0;
        // The cast to the common base gives both branches of the conditional one type; a record
        // and a configuration have no other in common here.
        EXPECT_EQ(c.result, ReadXml(is_config ? (KvaCore::XMLObject &)config : record, c.doc)) << c.name;
        // A read without error must leave an empty reason, so text from the previous row cannot
        // linger.
        EXPECT_EQ(c.result == 0 ? "" : std::string("malformed document: ") + c.why, KvaCore::XMLObject::LastReadError())
            << c.name;
        if (c.result == 0) {
            if (!is_config) {
                EXPECT_EQ(3, record.count) << c.name;
            } else if (c.doc.find("<Feature/>") != std::string::npos) {
                EXPECT_FALSE(config.features.Children().empty()) << c.name;
            }
            continue;
        }
        EXPECT_EQ(0, record.count) << c.name;
        // A refused document changes nothing: the settings keep their default of 100 and no item
        // was added before the bound was noticed.
        EXPECT_EQ(100, config.setting.maxSizeMB) << c.name;
        EXPECT_TRUE(config.features.Children().empty()) << c.name;
        ASSERT_EQ(1u, log.lines.size()) << c.name;
        EXPECT_NE(std::string::npos, log.lines[0].find(c.why)) << log.All();
        // Stored, the same document is read whole.
        EXPECT_EQ(0, ReadStoredXml(is_config ? (KvaCore::XMLObject &)config : record, c.doc)) << c.name;
        // The successful stored read also clears the reason left by the refused one just before
        // it.
        EXPECT_STREQ("", KvaCore::XMLObject::LastReadError()) << c.name;
        if (!is_config) {
            EXPECT_EQ(3, record.count) << c.name;
        } else if (c.doc.find("<Feature/>") != std::string::npos) {
            // Both refused documents with Feature items hold 524287 of them, and the stored read
            // must deliver each one.
            EXPECT_EQ((size_t)kMost - 1, config.features.Children().size()) << c.name;
        } else {
            EXPECT_EQ(100, config.setting.maxSizeMB) << c.name;   // the settings' own value
        }
    }
}

TEST(ObjectModelText, TextSetterRule) {
    // Bytes handed to the setter and the text it must leave. The bad ones are a lone byte, a
    // sequence cut short, an overlong slash, the surrogate U+D800 and U+110000. Each gives an
    // empty string, even when valid characters came first.
    struct Case {
        const char *name;
        const char *bytes;
        wxString expected;
    } cases[] = {
        {"NULL", nullptr, wxString()},
        {"lone 0xff", "\xff", wxString()},
        {"truncated sequence", "ok \xe2\x82", wxString()},
        {"overlong form", "\xc0\xaf", wxString()},
        {"surrogate", "\xed\xa0\x80", wxString()},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", wxString()},
        {"valid multi-byte", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", wxString(L"h\u00e9llo \u20ac \U0001F600")},
        {"plain", "/opt/file", wxString("/opt/file")},
        // The decoder takes ASCII eight bytes at a time: where the first other byte falls counts.
        {"multi-byte closing the first eight bytes", "abcdefg\xc3\xa9xyz", wxString(L"abcdefg\u00e9xyz")},
        {"invalid byte after sixteen of ASCII", "/opt/some/folder\xff", wxString()},
        {"multi-byte at the end of a long text", "/opt/some/folder/\xe2\x82\xac", wxString(L"/opt/some/folder/\u20ac")},
    };
    for (const Case &c : cases) {
        CSampleRecord record;
        // An earlier value shows that a refused text replaces it and is not simply ignored.
        record.label = "previous";
        record.SetLabel(c.bytes);
        EXPECT_EQ(c.expected, record.label) << c.name;
        // Even a refused text marks the attribute as present, so it is written with an empty value
        // and not left out.
        EXPECT_NE(std::string::npos, Utf8Of(record.toString(false)).find("label=")) << c.name;
    }
}

// Long values are written and read in slices: none may cut a character or lose a piece.
TEST(ObjectModelText, LongValuesOfManyKindsOfCharactersReadBackWhole) {
    std::string text;
    // One round of the six pieces is 14 bytes and mixes characters of one to four bytes with some
    // that need escaping. Wherever a slice ends in the 300000 bytes, the characters around it keep
    // changing.
    const char *const pieces[] = {"a", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "<&\"", "\t", "\xc3\xa9"};
    for (size_t i = 0; text.size() < 300000; i++) text += pieces[i % 6];
    CSampleRecord record;
    record.SetLabel(text.c_str());
    // Without this check the test could pass on nothing: if the setter refused the text, both
    // labels would be empty and equal.
    ASSERT_FALSE(record.label.empty());
    CSampleRecord again;
    ASSERT_EQ(0, ReadXml(again, WriteXml(record)));
    EXPECT_TRUE(again.label == record.label);
    // Compares with the original bytes as well, so a loss in the setter, which both objects would
    // share, is noticed too.
    EXPECT_EQ(text, Utf8Of(again.label));
}

TEST(ObjectModelText, StringSetterGivenItsOwnMemberKeepsIt) {
    CSampleRecord record;
    record.path = "/same";
    // Argument and member are the same string here. The setter must keep the value and still mark
    // it, since the direct store before it did not.
    record.SetPath(record.path);
    EXPECT_EQ(wxString("/same"), record.path);
    EXPECT_EQ("<SampleRecord path=\"/same\"/>", Utf8Of(record.toString(false)));
}

TEST(ObjectModelText, MembersHoldingNoUnicodeAreWrittenEmptyAndTheDocumentStaysReadable) {
    // Values that a direct store can put into a member although they are no valid Unicode. One bad
    // character empties the whole written value, also when it comes after 10000 good ones, so no
    // earlier part may have gone out by then. A control character is valid Unicode and is written
    // as a reference.
    const struct {
        const char *name;
        wxString value;
        const char *written;
    } cases[] = {
        {"lone surrogate", wxString(L"a") + wxUniChar(0xd800) + "b", ""},
        {"beyond U+10FFFF", wxString(L"a") + wxUniChar(0x110000), ""},
        {"last code point", wxString(L"a") + wxUniChar(0x10ffff), "a\xf4\x8f\xbf\xbf"},
        {"control character", wxString(L"a") + wxUniChar(0x1), "a&#1;"},
        {"surrogate far into a long value", wxString(10000, 'a') + wxUniChar(0xd800), ""},
    };
    for (const auto &c : cases) {
        CSampleRecord record;
        record.label = c.value;
        // The setter is bypassed on purpose, so the attribute has to be marked by hand before it
        // is written.
        record.SetAttributeNull(&record.label, false);
        const std::string written = WriteXml(record);
        EXPECT_EQ(std::string(kHeader) + "<SampleRecord label=\"" + c.written + "\"/>\n", written) << c.name;
        CSampleRecord again;
        // Only the success of the read is checked. The reference to control character 1, for one,
        // is refused as a value when read, but that leaves the document itself readable.
        EXPECT_EQ(0, ReadXml(again, written)) << c.name;
    }
}
