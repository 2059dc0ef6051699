// The built-in data-type table as the content inspection's dump writes it: format, the rows in
// their order, and the invariants that lookups by first match rely on.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "data_type_table.h"
#include "xeld_test_util.h"

namespace {

class DataTypes : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, InitDataTypeTable((dir_ / "dt.ini").c_str())); }
    void TearDown() override { ResetDataTypeTable(); }

    xeld_test::TempDir dir_;
};

TEST_F(DataTypes, DumpHasTheHeaderAndEveryRowInOrder) {
    const std::string dump = dir_ / "dt_dorq.dbg";
    ASSERT_EQ(0, DumpDataTypeTable(dump.c_str()));
    std::vector<std::string> lines = xeld_test::ReadLines(dump);
    ASSERT_EQ(221u, lines.size());
    for (const std::string &line : lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ('\r', line.back()) << line;  // every line ends in CR LF
    }
    EXPECT_EQ("[DataTypeTable]\r", lines[0]);

    const std::pair<int, const char *> rows[] = {
        {0, "-2\t-1\tunknown/unknown\t*\t*"},
        {1, "1\t6\tapplication/vnd.ms-outlook\t;msg;\t;msg;"},
        {8, "-1\t11\tapplication/octet-stream\t*\t;com;"},
        {31, "28\t1\ttext/html\t*\t;dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
        {32, "28\t-1\ttext/plain\t*\t;txt;msg;"},
        {122, "4003\t3\tapplication/x-silverlight-app\t;xap;\t;xap;"},
        {124, "4003\t-1\tapplication/zip\t;zip;zipx;\t;zip;zipx;"},
        {188, "6015\t-1\tapplication/pdf\t;pdf;\t;pdf;"},
        {196, "2003\t-1\tapplication/x-gzip\t*\t*"},
        {198, "2005\t-1\tapplication/octet-stream\t*\t*"},
        {209, "1003\t1\ttext/xml\t*\t;dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
        {219, "1006\t-1\tfont/ttf\t;dfont;otc;otf;ttc;tte;ttf;\t;dfont;otc;otf;ttc;tte;ttf;"},
    };
    for (const auto &row : rows) EXPECT_EQ(std::string(row.second) + "\r", lines[row.first + 1]) << row.first;
}

// A pair appearing twice would hide its second row; a specific subtype after its type's -1 row
// would never be found.
TEST_F(DataTypes, PairsAreUniqueAndSpecificSubtypesComeFirst) {
    ASSERT_EQ(DT_BUILTIN_ROWS, g_ulNumOfDtTable);
    std::set<std::pair<int32_t, int32_t>> seen;
    std::set<int32_t> any_subtype_seen;
    for (int32_t i = 0; i < g_ulNumOfDtTable; i++) {
        const dt_row &row = DataTypeTable[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.type << "/" << row.subtype);
        EXPECT_TRUE(seen.insert({row.type, row.subtype}).second);
        if (row.subtype == -1) {
            any_subtype_seen.insert(row.type);
        } else if (row.type != -1) {  // type -1 has no row for any subtype
            EXPECT_EQ(0u, any_subtype_seen.count(row.type));
        }
        for (const char *list : {row.exts, row.claimed_exts}) {
            std::string text(list);
            bool form = text == "*" || (text.size() > 2 && text.front() == ';' && text.back() == ';' &&
                                        text.find(";;") == std::string::npos);
            EXPECT_TRUE(form) << text;
            for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
        }
    }
}

TEST_F(DataTypes, DumpRefusesNoPathAndAnUncreatableFile) {
    EXPECT_EQ(-1, DumpDataTypeTable(nullptr));
    const std::string inside_missing = dir_ / "missing/dt.dbg";
    EXPECT_EQ(-1, DumpDataTypeTable(inside_missing.c_str()));
    EXPECT_FALSE(xeld_test::FileExists(inside_missing));
}

}  // namespace
