// The data-type table: the built-in rows as the dump writes them, the invariants that lookups by
// first match rely on, the override file read into a heap copy, and scan control's records
// naming the MIME type of the table in force.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_type_table.h"
#include "scanctrl_scan.h"
#include "xeld_log_capture.h"
#include "xeld_scan.h"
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
        {165, "4045\t1\tapplication/vnd.openxmlformats-officedocument.wordprocessingml.document\t"
              ";docx;dotx;docm;dotm;\t;docx;dotx;docm;dotm;"},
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

// The MIME text that scan control records for a data type: the first fitting row, else row 0.
std::string RecordedMime(int32_t type, int32_t subtype) {
    xeld_scan_result *result = xeld_event_new_scan_result();
    xeld_scan_object_info *node = sctrl_scan_add_object_info(result, nullptr, nullptr, type, subtype, nullptr);
    std::string mime = node && node->mime_type ? node->mime_type : "(none)";
    xeld_event_free_scan_result(result);
    return mime;
}

// One row as the dump writes it, without the line end; "(none)" when no row has exactly the pair.
std::string RowText(int32_t type, int32_t subtype) {
    for (int32_t i = 0; i < g_ulNumOfDtTable; i++) {
        const dt_row &row = DataTypeTable[i];
        if (row.type == type && row.subtype == subtype)
            return std::to_string(row.type) + "\t" + std::to_string(row.subtype) + "\t" + row.mime_type + "\t" +
                   row.exts + "\t" + row.claimed_exts;
    }
    return "(none)";
}

TEST_F(DataTypes, LookupsTakeTheFirstFittingRowElseRowZero) {
    const struct {
        int32_t type, subtype;
        const char *mime;
    } cases[] = {
        {28, 1, "text/html"},
        {28, 7, "text/plain"},  // the 28/-1 row
        {9999, 0, "unknown/unknown"},
        {-2, -2, "unknown/unknown"},
        {4045, 2, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {4045, 9, "application/octet-stream"},
        {-1, 16, "text/csv"},
        {-1, 3, "unknown/unknown"},  // type -1 has no row for any subtype
    };
    for (const auto &c : cases) EXPECT_EQ(c.mime, RecordedMime(c.type, c.subtype)) << c.type << "/" << c.subtype;
    EXPECT_EQ(nullptr, FindDataTypeRow(9999, 0));
}

// Each file is loaded over the built-in rows; the rows listed must then read as given.
TEST_F(DataTypes, OverrideFileReplacesOrAppendsRows) {
    const std::string pdf = "6015\t-1\tapplication/x-pdf\t;PDF;\t;pdf;";
    const std::string pdf_row = "6015\t-1\tapplication/x-pdf\t;pdf;\t;pdf;";
    const std::string builtin_pdf = "6015\t-1\tapplication/pdf\t;pdf;\t;pdf;";
    const std::string docx = "4045\t1\tapplication/vnd.openxmlformats-officedocument.wordprocessingml.document\t"
                             ";docx;dotx;docm;dotm;\t;docx;dotx;docm;dotm;";
    // Rows of n characters, the last field ";AA...A;"; one over 4095 characters is one invalid row.
    const std::string head = "7000\t-1\ttext/long\t*\t;";
    auto long_row = [&](size_t n) { return head + std::string(n - head.size() - 1, 'A') + ";"; };
    auto long_row_text = [&](size_t n) { return head + std::string(n - head.size() - 1, 'a') + ";"; };
    const std::string new_row = "9999\t1\tapp/new\t*\t*";
    std::string nul_line = std::string("1\t2\tx/y\tab\tcd") + '\0';
    nul_line += std::string(4095 - nul_line.size(), ' ') + "7\t0\thidden/type\tzzz\tzzz\n";
    struct Case {
        const char *what;
        std::string file;
        int32_t rows;  // rows in force afterwards
        std::vector<std::pair<std::pair<int32_t, int32_t>, std::string>> expect;
        const char *summary;  // the line at the end of loading, after the file's name
    };
    const Case cases[] = {
        {"replace, exts lower-cased, MIME kept", "[DataTypeTable]\r\n" + pdf + "\r\n", 220, {{{6015, -1}, pdf_row}},
         "0 rows refused, 1 applied"},
        {"a new pair is appended", "[DataTypeTable]\n9999\t1\tapp/new\t;New;\t*\n", 221,
         {{{9999, 1}, "9999\t1\tapp/new\t;new;\t*"}}, "0 rows refused, 1 applied"},
        {"-1 replaces only the -1 row",
         "[DataTypeTable]\n4045\t-1\tapp/any\t*\t*\n", 220,
         {{{4045, -1}, "4045\t-1\tapp/any\t*\t*"}, {{4045, 1}, docx}}, "0 rows refused, 1 applied"},
        {"rows before a section and under the object table are ignored",
         pdf + "\n[SkvObjectTypeTable]\n9999\t1\tapp/new\t*\t*\n[DataTypeTable]\n9998\t1\tapp/b\t*\t*\n", 221,
         {{{6015, -1}, builtin_pdf}, {{9999, 1}, "(none)"}, {{9998, 1}, "9998\t1\tapp/b\t*\t*"}},
         "0 rows refused, 1 applied"},
        {"a four-field line ends the load",
         "[DataTypeTable]\n9999\t1\tapp/new\t*\t*\n9998\t1\tapp/b\t*\n" + pdf + "\n", 221,
         {{{9999, 1}, "9999\t1\tapp/new\t*\t*"}, {{6015, -1}, builtin_pdf}}, "2 rows refused, 1 applied"},
        {"a header in the row section is a one-field row",
         "[DataTypeTable]\n9999\t1\tapp/new\t*\t*\n[Other]\n" + pdf + "\n", 221,
         {{{9999, 1}, "9999\t1\tapp/new\t*\t*"}, {{6015, -1}, builtin_pdf}}, "2 rows refused, 1 applied"},
        {"a lower-case header, TAB runs, leading TABs, extra fields",
         "[datatypetable]\n\t\t6015\t\t-1\tapplication/x-pdf\t\t\t;PDF;\t;pdf;\tmore\tfields\n", 220,
         {{{6015, -1}, pdf_row}}, "0 rows refused, 1 applied"},
        {"LF CR line ends", "\n\r[DataTypeTable]\n\r" + pdf + "\n\r9999\t1\tapp/new\t*\t*\n\r", 221,
         {{{6015, -1}, pdf_row}, {{9999, 1}, "9999\t1\tapp/new\t*\t*"}}, "0 rows refused, 2 applied"},
        // CR-only line ends make one line of the file, read up to its first CR.
        {"CR line ends", "[DataTypeTable]\r" + pdf + "\r9999\t1\tapp/new\t*\t*\r", 220, {{{6015, -1}, builtin_pdf}},
         "2 rows refused, 0 applied"},
        {"numbers as strtol reads them", "[DataTypeTable]\nx\t+5\tapp/zero\t*\t*\n", 221,
         {{{0, 5}, "0\t5\tapp/zero\t*\t*"}}, "0 rows refused, 1 applied"},
        {"a 4095-character row", "[DataTypeTable]\n" + long_row(4095) + "\n" + new_row + "\n", 222,
         {{{7000, -1}, long_row_text(4095)}, {{9999, 1}, new_row}}, "0 rows refused, 2 applied"},
        {"a 4095-character row ending the file", "[DataTypeTable]\n" + long_row(4095), 221,
         {{{7000, -1}, long_row_text(4095)}}, "0 rows refused, 1 applied"},
        {"a 4095-character row, CR LF", "[DataTypeTable]\r\n" + long_row(4095) + "\r\n" + new_row + "\r\n", 222,
         {{{7000, -1}, long_row_text(4095)}, {{9999, 1}, new_row}}, "0 rows refused, 2 applied"},
        {"a 4096-character row ends the load", "[DataTypeTable]\n" + long_row(4096) + "\n" + new_row + "\n", 220,
         {{{7000, -1}, "(none)"}, {{9999, 1}, "(none)"}}, "2 rows refused, 0 applied"},
        // Measured with strlen, the line ended at its NUL and its hidden tail was applied as a row.
        {"a NUL hides no row", "[DataTypeTable]\n" + nul_line, 220,
         {{{1, 2}, "(none)"}, {{7, 0}, "(none)"}}, "1 rows refused, 0 applied"},
        {"a NUL line refuses the lines after it, rows above it stay",
         "[DataTypeTable]\n" + new_row + "\n" + nul_line + pdf + "\n", 221,
         {{{9999, 1}, new_row}, {{7, 0}, "(none)"}, {{6015, -1}, builtin_pdf}}, "2 rows refused, 1 applied"},
        {"a NUL line outside the row section is ignored",
         std::string("[DataTypeTable]\0x\n", 18) + new_row + "\n", 220, {{{9999, 1}, "(none)"}},
         "0 rows refused, 0 applied"},
        {"a 5000-byte line, rows above it stay",
         "[DataTypeTable]\n" + new_row + "\n" + long_row(5000) + "\n" + pdf + "\n", 221,
         {{{9999, 1}, new_row}, {{7000, -1}, "(none)"}, {{6015, -1}, builtin_pdf}}, "2 rows refused, 1 applied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "dt.ini";
        xeld_test::WriteFile(path, c.file);
        LogCapture log;
        ASSERT_EQ(0, InitDataTypeTable(path.c_str()));
        EXPECT_EQ(1u, log.Count(LOG_WARNING, "InitDataTypeTable(" + path + "): " + c.summary));
        EXPECT_EQ(c.rows, g_ulNumOfDtTable);
        for (const auto &row : c.expect)
            EXPECT_EQ(row.second, RowText(row.first.first, row.first.second)) << row.first.first;
        // Rows the file did not name keep their text and their place.
        EXPECT_EQ(RowText(28, 1), RowText(DataTypeTable[31].type, DataTypeTable[31].subtype));
        EXPECT_STREQ("text/html", DataTypeTable[31].mime_type);
    }
}

TEST_F(DataTypes, InvalidLineIsLoggedWithItsFields) {
    const std::string path = dir_ / "dt.ini";
    xeld_test::WriteFile(path, "[DataTypeTable]\r\n12\t-1\tapp/x\r\n");
    LogCapture log;
    ASSERT_EQ(0, InitDataTypeTable(path.c_str()));
    EXPECT_TRUE(log.Contains("Invalid line: '12','-1','app/x','',''"));
}

TEST_F(DataTypes, NulLineIsRefusedWithItsOwnLine) {
    const std::string path = dir_ / "dt.ini";
    xeld_test::WriteFile(path, std::string("[DataTypeTable]\n9999\t1\tapp/x\0\t*\t*\n", 34));
    LogCapture log;
    ASSERT_EQ(0, InitDataTypeTable(path.c_str()));
    EXPECT_TRUE(log.Contains("SetupDataTypeTable(): line 2 holds a NUL, refused with the lines after it"));
    EXPECT_EQ(1u, log.Count(LOG_WARNING, "InitDataTypeTable(" + path + "): 1 rows refused, 0 applied"));
}

TEST_F(DataTypes, AMissingFileKeepsTheBuiltInRowsSilently) {
    LogCapture log;
    EXPECT_EQ(0, InitDataTypeTable((dir_ / "none.ini").c_str()));
    EXPECT_EQ(0, InitDataTypeTable(nullptr));
    EXPECT_EQ(DT_BUILTIN_ROWS, g_ulNumOfDtTable);
    EXPECT_TRUE(log.lines().empty());
}

// A FIFO in the file's place hung the module's init; it and a folder keep the built-in rows.
TEST_F(DataTypes, AFifoOrAFolderInPlaceOfTheFileKeepsTheBuiltInRows) {
    ASSERT_EQ(0, mkfifo((dir_ / "fifo.ini").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir_ / "folder.ini").c_str(), 0700));
    for (const std::string &path : {dir_ / "fifo.ini", dir_ / "folder.ini"}) {
        LogCapture log;
        xeld_test::Watchdog watchdog(60, "reading " + path);
        EXPECT_EQ(0, InitDataTypeTable(path.c_str()));
        EXPECT_EQ(DT_BUILTIN_ROWS, g_ulNumOfDtTable);
        EXPECT_EQ(1u, log.Count(LOG_ERR, "InitDataTypeTable(" + path + "): not a regular file, built-in rows kept"));
    }
}

// The dump is itself an override file: loading it gives the same table, written the same way.
TEST_F(DataTypes, DumpLoadDumpIsByteForByte) {
    const std::string builtin = dir_ / "builtin.dbg", ini = dir_ / "dt.ini", first = dir_ / "first.dbg",
                      second = dir_ / "second.dbg";
    ASSERT_EQ(0, DumpDataTypeTable(builtin.c_str()));
    xeld_test::WriteFile(ini, "[DataTypeTable]\n6015\t-1\tapplication/x-pdf\t;PDF;\t;pdf;\n9999\t1\tapp/new\t*\t*\n");
    ASSERT_EQ(0, InitDataTypeTable(ini.c_str()));
    ASSERT_EQ(0, DumpDataTypeTable(first.c_str()));
    ASSERT_EQ(0, InitDataTypeTable(first.c_str()));
    ASSERT_EQ(0, DumpDataTypeTable(second.c_str()));
    EXPECT_EQ(222u, xeld_test::ReadLines(second).size());
    EXPECT_EQ(xeld_test::ReadFile(first), xeld_test::ReadFile(second));

    ASSERT_EQ(0, InitDataTypeTable(builtin.c_str()));
    ASSERT_EQ(0, DumpDataTypeTable(second.c_str()));
    EXPECT_EQ(xeld_test::ReadFile(builtin), xeld_test::ReadFile(second));

    // A reset frees the copy (the sanitizers see any text left behind) and the built-in rows serve.
    ResetDataTypeTable();
    EXPECT_EQ(DT_BUILTIN_ROWS, g_ulNumOfDtTable);
    ASSERT_EQ(0, DumpDataTypeTable(second.c_str()));
    EXPECT_EQ(xeld_test::ReadFile(builtin), xeld_test::ReadFile(second));
}

// The module reads "./dt.ini" of its working directory at init; its records then name the MIME
// type of the loaded rows.
TEST_F(DataTypes, OverrideFileInTheWorkingDirectoryChangesRecordedMimeTypes) {
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    xeld_test::WriteFile("dt.ini", "[DataTypeTable]\r\n28\t1\ttext/x-site-page\t*\t;htm;\r\n");
    EXPECT_EQ(0, InitDataTypeTable("./dt.ini"));
    ASSERT_EQ(0, chdir(saved));
    EXPECT_EQ("text/x-site-page", RecordedMime(28, 1));
    EXPECT_EQ("text/plain", RecordedMime(28, 2));

    xeld_scan_result *result = xeld_event_new_scan_result();
    int32_t mismatch = -1;
    ASSERT_NE(nullptr, sctrl_scan_add_object_info(result, "page", "html", 28, 1, &mismatch));
    EXPECT_EQ(1, mismatch);  // the loaded row no longer claims "html"
    ASSERT_NE(nullptr, sctrl_scan_add_object_info(result, "page", "htm", 28, 1, &mismatch));
    EXPECT_EQ(0, mismatch);
    xeld_event_free_scan_result(result);
}

}  // namespace
