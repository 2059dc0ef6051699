// The vocabulary test: every class of the tables in vocabulary/ is constructed and compared with
// its row: element name, registered attributes (order, kind, default, key flag, the member's
// starting value), embedded children in document order, a list's items.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "objmodel_util.h"
#include "vocabulary.h"

namespace xeld_vocab {

// Builds one parameterised test case from each registered table row, constructs the row's class
// and walks the object against the row: name, attributes, then children or list items. The table
// files fill this shared list during static initialisation. It is a local static so that it exists
// at the first call, whichever file is initialised first. List items are checked by the same walk,
// against the row found by their element name.
std::vector<const VocabClass *> &AllClasses() {
    static std::vector<const VocabClass *> rows;
    return rows;
}

// Names the row in gtest's messages, in place of its address.
void PrintTo(const VocabClass *row, std::ostream *out) { *out << row->className; }

}  // namespace xeld_vocab

using namespace xeld_vocab;

namespace {

// Both Bool kinds share one primitive type; they differ in whether a default is registered, which
// ExpectAttribute checks.
KvaCore::_PrimitiveType PrimitiveOf(VocabKind kind) {
    switch (kind) {
    case Int32: return KvaCore::PT_INT32;
    case Int64: return KvaCore::PT_INT64;
    case Bool:
    case BoolNoDefault: return KvaCore::PT_BOOL;
    case String: return KvaCore::PT_STRING;
    }
    return KvaCore::PT_STRING;
}

// Skips list rows, so an item resolves to a row without items and the recursion in
// ExpectMatchesRow stops after one level. The first match wins if two plain rows share an element
// name.
const VocabClass *FindPlainClass(const char *element) {
    for (const VocabClass *row : AllClasses())
        if (row->item == nullptr && strcmp(row->element, element) == 0)
            return row;
    return nullptr;
}

void ExpectAttribute(const VocabAttribute &want, const Registered &got, KvaCore::XMLObject &object,
                     const VocabClass &row) {
    SCOPED_TRACE(want.name);
    EXPECT_EQ(&object, got.object);
    EXPECT_EQ(PrimitiveOf(want.kind), got.type);

    // The cast to void* yields the start of the most derived object, so the range check holds even
    // where XMLObject is not at offset 0. row.size must therefore be the size of the type the
    // factory built.
    const char *start = static_cast<const char *>(dynamic_cast<void *>(&object));
    const char *member = static_cast<const char *>(got.member);
    EXPECT_TRUE(member >= start && member < start + row.size) << "member outside the object";

    // A start value that no table row uses as a default, so a call that leaves def unwritten fails
    // the comparison below.
    long long def = -12345;
    bool hasDefault = false, key = false;
    ASSERT_TRUE(object.GetAttributeDefault(got.member, &def, &hasDefault, &key));
    const bool registersDefault = want.kind == Int32 || want.kind == Int64 || want.kind == Bool;
    EXPECT_EQ(registersDefault, hasDefault);
    if (registersDefault) {
        EXPECT_EQ(want.def, def);
    }
    EXPECT_EQ(want.key, key);

    // Reads the member itself, since a registered default and the value set by the constructor can
    // differ. This covers BoolNoDefault too.
    switch (want.kind) {
    case Int32: EXPECT_EQ(want.def, *static_cast<const int *>(got.member)); break;
    case Int64: EXPECT_EQ(want.def, *static_cast<const long long *>(got.member)); break;
    case Bool:
    case BoolNoDefault: EXPECT_EQ(want.def != 0, *static_cast<const bool *>(got.member)); break;
    case String:
        EXPECT_EQ(std::string(want.text), Utf8Of(*static_cast<const wxString *>(got.member)));
        break;
    }
}

void ExpectMatchesRow(KvaCore::XMLObject &object, const VocabClass &row) {
    SCOPED_TRACE(row.className);
    EXPECT_EQ(std::string(row.element), Utf8Of(object.GetElementName()));

    const std::vector<Registered> got = RegisteredAttributes(object);
    std::vector<std::string> wantNames, gotNames;
    for (const VocabAttribute &a : row.attributes)
        wantNames.push_back(a.name);
    for (const Registered &r : got)
        gotNames.push_back(r.name);
    ASSERT_EQ(wantNames, gotNames);
    for (size_t i = 0; i < got.size(); i++)
        ExpectAttribute(row.attributes[i], got[i], object, row);

    // One member registered under two names would read one attribute into the other.
    std::vector<void *> members;
    for (const Registered &r : got)
        members.push_back(r.member);
    // adjacent_find sees neighbours only, so equal addresses have to be sorted together first.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members.end(), std::adjacent_find(members.begin(), members.end()))
        << "a member is registered twice";

    if (row.item == nullptr) {
        EXPECT_FALSE(object.IsCollection());
        std::vector<std::string> wantChildren(row.children.begin(), row.children.end());
        std::vector<std::string> gotChildren;
        // Compares the children by name alone; their attributes are checked where their classes
        // have rows.
        for (const KvaCore::XMLObject *child : object.Children())
            gotChildren.push_back(Utf8Of(child->GetElementName()));
        EXPECT_EQ(wantChildren, gotChildren);
        return;
    }

    ASSERT_TRUE(object.IsCollection());
    auto &list = dynamic_cast<KvaCore::XMLObjectList &>(object);
    EXPECT_EQ(std::string(row.item), Utf8Of(list.ChildElementName()));
    EXPECT_TRUE(list.Children().empty());
    const VocabClass *itemRow = FindPlainClass(row.item);
    ASSERT_NE(nullptr, itemRow) << "no row for the item " << row.item;
    // Two elements are made to show that each call returns a new object. The test owns both, as
    // the list stays empty.
    std::unique_ptr<KvaCore::XMLObject> first(list.CreateListElement());
    std::unique_ptr<KvaCore::XMLObject> second(list.CreateListElement());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());
    ExpectMatchesRow(*first, *itemRow);
    ExpectMatchesRow(*second, *itemRow);
}

class Vocabulary : public ::testing::TestWithParam<const VocabClass *> {};

// gtest accepts only letters, digits and underscores in a parameter name, so "A::B" would become
// "A__B". The results must stay unique.
std::string TestName(const ::testing::TestParamInfo<const VocabClass *> &info) {
    std::string name = info.param->className;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace

TEST_P(Vocabulary, ClassMatchesItsRow) {
    const VocabClass &row = *GetParam();
    std::unique_ptr<KvaCore::XMLObject> object = row.make();
    ASSERT_NE(nullptr, object);
    ExpectMatchesRow(*object, row);
}

// The generator runs when the tests are registered, after every family has added its rows.
INSTANTIATE_TEST_SUITE_P(Table, Vocabulary, ::testing::ValuesIn(AllClasses()), TestName);
