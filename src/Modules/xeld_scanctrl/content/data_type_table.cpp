// The data-type table: the 220 built-in rows mapping a data type to its MIME type and the file
// name extensions that suit it, and the override file that changes them at module init. Lookups
// take the first matching row, so the order is part of the table: a type's specific subtypes
// stand before its row for any subtype (-1). A loaded table is a heap copy owning all its texts.
#include "data_type_table.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "xeld_line_reader.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"

// The values of the rows: MIME type, expected extensions, claimed extensions.
#define DT_SAME(mime, exts) mime, exts, exts
#define DT_O DT_SAME("application/octet-stream", "*")
#define DT_V1 DT_SAME("unknown/unknown", "*")
#define DT_V2 DT_SAME("application/vnd.ms-outlook", ";msg;")
#define DT_V3 DT_SAME("application/vnd.ms-publisher", ";pub;")
#define DT_V4 DT_SAME("application/msword", ";doc;dot;")
#define DT_V5 DT_SAME("application/vnd.ms-powerpoint", ";ppt;pot;pps;ppa;")
#define DT_V6 DT_SAME("application/vnd.ms-excel", ";xls;xlt;xla;")
#define DT_V7 DT_SAME("application/com", ";com;")
#define DT_V8 "application/octet-stream", "*", ";com;"
#define DT_V9 DT_SAME("image/ico", ";ico;")
#define DT_V10 "application/octet-stream", "*", ";exe;com;"
#define DT_V11 DT_SAME("image/x-pcx", ";pcx;")
#define DT_V12 DT_SAME("application/x-cpio", "*")
#define DT_V13 DT_SAME("image/ppm", ";ppm;")
#define DT_V14 DT_SAME("application/x-arc-compressed", ";arc;")
#define DT_V15 "text/plain", "*", ";txt;msg;"
#define DT_V16 DT_SAME("application/x-tar", ";tar;")
#define DT_V17 DT_SAME("video/x-fli", ";fli;")
#define DT_V18 DT_SAME("application/rar", ";rar;")
#define DT_V19 DT_SAME("application/msaccess", ";mdb;")
#define DT_V20 "text/html", "*", \
    ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"
#define DT_V21 DT_SAME("text/plain", "*")
#define DT_V22 DT_SAME("video/x-ms-asf", ";asf;wma;wmv;")
#define DT_V23 DT_SAME("video/quicktime", \
    ";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;")
#define DT_V24 DT_SAME("video/mpeg", "*")
#define DT_V25 DT_SAME("image/png", ";png;")
#define DT_V26 DT_SAME("image/x-pict", ";pct;")
#define DT_V27 DT_SAME("application/postscript", ";ai;")
#define DT_V28 DT_SAME("audio/x-aiff", ";aiff;aif;aifc;")
#define DT_V29 DT_SAME("application/x-director", ";dcr;")
#define DT_V30 DT_SAME("image/vnd.dwg", ";dwg;")
#define DT_V31 DT_SAME("audio/x-realaudio", ";ra;")
#define DT_V32 DT_SAME("video/x-scm", ";scm;")
#define DT_V33 DT_SAME("image/x-wmf", ";wmf;")
#define DT_V34 DT_SAME("image/x-cpt", ";cpt;")
#define DT_V35 DT_SAME("application/x-bzip2", "*")
#define DT_V36 DT_SAME("image/jpeg", ";jpg;jpeg;jpe;jif;jfif;jfi;")
#define DT_V37 DT_SAME("application/x-silverlight-app", ";xap;")
#define DT_V38 DT_SAME("audio/basic", ";snd;au;")
#define DT_V39 DT_SAME("application/zip", ";zip;zipx;")
#define DT_V40 DT_SAME("application/x-java-class", ";class;")
#define DT_V41 DT_SAME("image/msp", ";msp;")
#define DT_V42 DT_SAME("image/tiff", ";tif;tiff;")
#define DT_V43 DT_SAME("application/wordperfect", ";wp;wp5;wp6;wpd;w60;w61;")
#define DT_V44 DT_SAME("image/x-ras", ";ras;")
#define DT_V45 DT_SAME("audio/midi", ";mid;midi;rmi;mdi;kar;")
#define DT_V46 DT_SAME("audio/x-mpeg-3", ";mp3;")
#define DT_V47 DT_SAME("application/vnd.rn-realmedia", ";rm;")
#define DT_V48 DT_SAME("font/ttf", ";dfont;otc;otf;ttc;tte;ttf;")
#define DT_V49 DT_SAME("application/x-shockwave-flash", ";swf;")
#define DT_V50 DT_SAME("application/postscript", ";ps;")
#define DT_V51 DT_SAME("application/vnd.openxmlformats-officedocument.wordprocessingml.document", \
    ";docx;dotx;docm;dotm;")
#define DT_V52 DT_SAME("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", \
    ";xlsx;xltx;xlsm;xltm;xlam;xlsb;")
#define DT_V53 DT_SAME("application/vnd.openxmlformats-officedocument.presentationml.presentation", \
    ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;")
#define DT_V54 DT_SAME("image/vnd.ms-modi", ";mdi;")
#define DT_V55 DT_SAME("video/x-flv", ";flv;")
#define DT_V56 DT_SAME("application/vnd.oasis.opendocument", ";odf;")
#define DT_V57 DT_SAME("application/java-archive", ";ear;jar;rar;sar;war;zip;")
#define DT_V58 DT_SAME("image/gif", ";gif;")
#define DT_V59 DT_SAME("application/rtf", ";rtf;")
#define DT_V60 DT_SAME("audio/x-voc", ";voc;")
#define DT_V61 DT_SAME("application/pdf", ";pdf;")
#define DT_V62 DT_SAME("image/bmp", ";bmp;")
#define DT_V63 DT_SAME("application/x-gzip", "*")
#define DT_V64 DT_SAME("application/javascript", ";js;jsxinc;jsx;ztl;")
#define DT_V65 DT_SAME("application/ecmascript", ";es;")
#define DT_V66 DT_SAME("application/sar", ";sar;")
#define DT_V67 DT_SAME("application/x-alf", ";alf;")
#define DT_V68 DT_SAME("application/x-otf", ";otf;")
#define DT_V69 DT_SAME("application/x-kep", ";kep;")
#define DT_V70 DT_SAME("application/x-sim", ";sim;")
#define DT_V71 DT_SAME("application/x-sapshortcut", ";sap;sapc;")
#define DT_V72 "text/xml", "*", \
    ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"
#define DT_V73 DT_SAME("image/svg+xml", ";svg;")
#define DT_V74 DT_SAME("text/xsl", ";xsl;")
#define DT_V75 DT_SAME("application/x-vbs", "*")
#define DT_V76 "application/xhtml+xml", "*", \
    ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"
#define DT_V77 "text/csv", "*", ";csv;txt;"
#define DT_V78 DT_SAME("application/hta", ";hta;")

static const dt_row kBuiltinRows[DT_BUILTIN_ROWS] = {
    {-2, -1, DT_V1}, {1, 6, DT_V2}, {1, 7, DT_V3}, {1, -1, DT_V4},
    {2, -1, DT_V5}, {3, -1, DT_O}, {4, -1, DT_V6}, {5, -1, DT_V7},
    {-1, 11, DT_V8}, {6, -1, DT_V9}, {7, -1, DT_V10}, {8, -1, DT_O},
    {9, -1, DT_O}, {10, -1, DT_V11}, {11, -1, DT_V12}, {12, -1, DT_V13},
    {13, -1, DT_O}, {14, -1, DT_O}, {15, -1, DT_V14}, {16, -1, DT_O},
    {17, -1, DT_O}, {18, -1, DT_V15}, {19, -1, DT_O}, {20, -1, DT_V16},
    {21, -1, DT_O}, {22, -1, DT_V17}, {23, -1, DT_V1}, {24, -1, DT_O},
    {25, -1, DT_V18}, {26, -1, DT_V19}, {27, -1, DT_O}, {28, 1, DT_V20},
    {28, -1, DT_V15}, {29, -1, DT_V21}, {30, -1, DT_V4}, {31, -1, DT_V22},
    {32, -1, DT_V23}, {33, -1, DT_V24}, {34, -1, DT_V25}, {35, -1, DT_O},
    {36, -1, DT_O}, {37, -1, DT_V26}, {38, -1, DT_O}, {39, -1, DT_V27},
    {40, -1, DT_V28}, {41, -1, DT_O}, {42, -1, DT_O}, {43, -1, DT_O},
    {44, -1, DT_O}, {45, -1, DT_O}, {46, -1, DT_O}, {47, -1, DT_O},
    {48, -1, DT_O}, {49, -1, DT_O}, {51, -1, DT_O}, {52, -1, DT_O},
    {53, -1, DT_O}, {54, -1, DT_V29}, {57, -1, DT_O}, {58, 0, DT_V30},
    {58, 1, DT_V30}, {58, -1, DT_O}, {61, -1, DT_O}, {65, -1, DT_O},
    {66, -1, DT_O}, {68, -1, DT_O}, {69, -1, DT_O}, {70, -1, DT_O},
    {71, -1, DT_V21}, {72, -1, DT_O}, {74, -1, DT_O}, {75, -1, DT_O},
    {76, -1, DT_O}, {78, -1, DT_O}, {79, -1, DT_O}, {80, -1, DT_O},
    {81, -1, DT_O}, {83, -1, DT_O}, {84, -1, DT_O}, {85, -1, DT_O},
    {86, -1, DT_O}, {87, -1, DT_V31}, {90, -1, DT_O}, {92, -1, DT_O},
    {94, -1, DT_V32}, {95, -1, DT_O}, {96, -1, DT_O}, {97, -1, DT_O},
    {98, -1, DT_O}, {99, -1, DT_O}, {100, -1, DT_O}, {101, -1, DT_O},
    {102, -1, DT_O}, {103, -1, DT_O}, {104, -1, DT_O}, {106, -1, DT_O},
    {107, -1, DT_O}, {109, -1, DT_O}, {110, -1, DT_V33}, {112, -1, DT_O},
    {115, -1, DT_O}, {116, -1, DT_O}, {117, -1, DT_V1}, {118, -1, DT_V1},
    {119, -1, DT_O}, {120, -1, DT_V34}, {121, -1, DT_V35}, {122, -1, DT_O},
    {123, -1, DT_O}, {124, -1, DT_O}, {125, -1, DT_O}, {126, -1, DT_O},
    {127, -1, DT_O}, {128, -1, DT_O}, {129, -1, DT_O}, {200, -1, DT_O},
    {201, -1, DT_O}, {202, -1, DT_O}, {203, -1, DT_O}, {4000, -1, DT_V15},
    {4001, -1, DT_O}, {4002, -1, DT_V36}, {4003, 3, DT_V37}, {4004, -1, DT_V38},
    {4003, -1, DT_V39}, {4005, -1, DT_V40}, {4006, -1, DT_O}, {4007, -1, DT_O},
    {4008, -1, DT_O}, {4009, -1, DT_O}, {4010, -1, DT_O}, {4011, -1, DT_O},
    {4012, -1, DT_O}, {4013, -1, DT_O}, {4014, -1, DT_O}, {4015, -1, DT_O},
    {4016, -1, DT_O}, {4017, -1, DT_O}, {4018, -1, DT_O}, {4019, -1, DT_O},
    {4020, -1, DT_O}, {4021, -1, DT_V41}, {4022, -1, DT_V41}, {4023, -1, DT_O},
    {4024, -1, DT_V42}, {4025, -1, DT_V43}, {4026, -1, DT_V44}, {4027, -1, DT_O},
    {4028, -1, DT_V45}, {4029, -1, DT_V4}, {4030, -1, DT_O}, {4031, -1, DT_V46},
    {4032, -1, DT_O}, {4033, -1, DT_O}, {4034, -1, DT_O}, {4035, -1, DT_O},
    {4036, -1, DT_V47}, {4037, -1, DT_V48}, {4038, -1, DT_V49}, {4039, -1, DT_O},
    {4040, -1, DT_O}, {4041, -1, DT_O}, {4042, -1, DT_O}, {4043, -1, DT_V50},
    {4044, -1, DT_O}, {4045, 1, DT_V51}, {4045, 2, DT_V52}, {4045, 3, DT_V53},
    {4045, -1, DT_O}, {4046, -1, DT_V54}, {4047, -1, DT_V55}, {4048, -1, DT_V56},
    {4049, -1, DT_V57}, {4050, -1, DT_O}, {6000, -1, DT_O}, {6001, -1, DT_O},
    {6002, -1, DT_V21}, {6003, -1, DT_O}, {6004, -1, DT_O}, {6005, -1, DT_V58},
    {6006, -1, DT_O}, {6007, -1, DT_V50}, {6008, -1, DT_V59}, {6010, -1, DT_V21},
    {6011, -1, DT_O}, {6012, -1, DT_O}, {6013, -1, DT_O}, {6014, -1, DT_V60},
    {6015, -1, DT_V61}, {6016, -1, DT_O}, {6017, -1, DT_O}, {6018, -1, DT_O},
    {6019, -1, DT_O}, {2000, -1, DT_O}, {2001, -1, DT_V62}, {2002, -1, DT_O},
    {2003, -1, DT_V63}, {2004, -1, DT_O}, {2005, -1, DT_O}, {1000, -1, DT_O},
    {-1, 1, DT_V64}, {-1, 2, DT_V65}, {-1, 4, DT_V66}, {-1, 5, DT_V67},
    {-1, 6, DT_V68}, {-1, 7, DT_V69}, {-1, 8, DT_V70}, {-1, 9, DT_V71},
    {-1, 10, DT_V72}, {1003, 1, DT_V72}, {1003, 2, DT_V72}, {1003, 3, DT_V72},
    {1003, -1, DT_V72}, {-1, 12, DT_V73}, {-1, 13, DT_V74}, {-1, 14, DT_V75},
    {-1, 15, DT_V76}, {-1, 16, DT_V77}, {-1, 17, DT_V78}, {1006, -1, DT_V48},
};


const dt_row *DataTypeTable = kBuiltinRows;
int32_t g_ulNumOfDtTable = DT_BUILTIN_ROWS;

namespace {

constexpr size_t kLineBuffer = 4096;  // a line of up to 4095 characters and its end
constexpr int kRowFields = 5;

// The heap copy in force, or none while the built-in rows are.
dt_row *g_loaded_rows = nullptr;

void free_texts(const dt_row &row) {
    free(const_cast<char *>(row.mime_type));
    free(const_cast<char *>(row.exts));
    free(const_cast<char *>(row.claimed_exts));
}

// The table the override file builds: it owns its rows and their texts until it is put in force.
struct LoadingTable {
    dt_row *rows = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    ~LoadingTable() {
        for (int32_t i = 0; i < count; i++) free_texts(rows[i]);
        free(rows);
    }

    bool Grow() {
        if (capacity > INT32_MAX / 2) return false;
        int32_t wanted = capacity ? capacity * 2 : 2 * DT_BUILTIN_ROWS;
        void *grown = realloc(rows, (size_t)wanted * sizeof *rows);
        if (!grown) return false;
        rows = static_cast<dt_row *>(grown);
        capacity = wanted;
        return true;
    }

    // Appends a row with copies of the three texts; false when a copy fails.
    bool Append(int32_t type, int32_t subtype, const char *mime, const char *exts, const char *claimed) {
        char *copies[3] = {strdup(mime), strdup(exts), strdup(claimed)};
        if (!copies[0] || !copies[1] || !copies[2]) {
            for (char *copy : copies) free(copy);
            return false;
        }
        rows[count++] = {type, subtype, copies[0], copies[1], copies[2]};
        return true;
    }

    bool CopyBuiltins() {
        if (!Grow()) return false;
        for (const dt_row &row : kBuiltinRows)
            if (!Append(row.type, row.subtype, row.mime_type, row.exts, row.claimed_exts)) return false;
        return true;
    }

    dt_row *Find(int32_t type, int32_t subtype) {
        for (int32_t i = 0; i < count; i++)
            if (rows[i].type == type && rows[i].subtype == subtype) return &rows[i];
        return nullptr;
    }
};

// A decimal number as strtol reads it (0 without digits), held to 32 bits.
int32_t read_number(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

void lower_case(char *text) {
    for (; *text; text++) *text = (char)tolower((unsigned char)*text);
}

enum class RowResult { kApplied, kSkipped, kStop, kFailed };

void log_fields(char *(&fields)[kRowFields]) {
    for (char *&field : fields)
        if (!field) field = const_cast<char *>("");
    XELD_LOG(LOG_NOTICE, "Invalid line: '%s','%s','%s','%s','%s'", fields[0], fields[1], fields[2], fields[3],
             fields[4]);
}

// The fields of text (destroyed), TAB runs as one separator; the count found, at most five.
int split_fields(char *text, char *(&fields)[kRowFields]) {
    int n = 0;
    char *save = nullptr;
    for (char *field = strtok_r(text, "\t", &save); field && n < kRowFields; field = strtok_r(nullptr, "\t", &save))
        fields[n++] = field;
    return n;
}

// A line refused whatever its fields: logged as an invalid line, with the fields it starts with.
void log_invalid_line(char *text) {
    char *fields[kRowFields] = {};
    split_fields(text, fields);
    log_fields(fields);
}

// One line of the row section: type, subtype, MIME type, exts and claimed_exts separated by TABs
// (a run of TABs is one separator); fields after the fifth are ignored.
RowResult apply_row(LoadingTable &table, char *text) {
    char *fields[kRowFields] = {};
    const int n = split_fields(text, fields);
    if (n < kRowFields) {
        log_fields(fields);
        return RowResult::kStop;
    }
    const int32_t type = read_number(fields[0]), subtype = read_number(fields[1]);
    const char *mime = fields[2];
    lower_case(fields[3]);
    lower_case(fields[4]);
    const char *exts = fields[3], *claimed = fields[4];

    if (dt_row *row = table.Find(type, subtype)) {
        char *copies[3] = {strdup(mime), strdup(exts), strdup(claimed)};
        if (!copies[0] || !copies[1] || !copies[2]) {
            for (char *copy : copies) free(copy);
            XELD_LOG(LOG_NOTICE, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s','%s' failed",
                     (int)(row - table.rows), mime, exts, claimed);
            return RowResult::kFailed;
        }
        free_texts(*row);
        row->mime_type = copies[0];
        row->exts = copies[1];
        row->claimed_exts = copies[2];
        return RowResult::kApplied;
    }
    if (table.count == table.capacity && !table.Grow()) return RowResult::kSkipped;
    if (!table.Append(type, subtype, mime, exts, claimed)) {
        XELD_LOG(LOG_NOTICE, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s' failed", (int)table.count, mime,
                 exts);
        return RowResult::kFailed;
    }
    return RowResult::kApplied;
}

// Lines of the row section the file held: applied, and refused (an invalid line and all after it,
// one that could not be added, and those that CR-only line ends hide in the line before them).
struct RowCounts {
    int applied = 0;
    int refused = 0;
};

// The lines after the first in text, which the reading of a line never looks at.
int hidden_lines(const char *text) {
    int n = 0;
    for (text += strspn(text, "\r\n"); *text; text += strspn(text, "\r\n")) {
        n++;
        text += strcspn(text, "\r\n");
    }
    return n;
}

// Applies the override file to the table; false when a copy failed and the built-in rows must stay.
// The file is read to its end either way, to count its rows.
bool apply_file(LoadingTable &table, FILE *in, RowCounts &counts) {
    enum { kNoSection, kRows, kIgnored } section = kNoSection;
    bool stopped = false, failed = false;
    // Lines by their byte count: one byte past the longest line, for the CR of its CRLF end (the
    // CR reads as an empty line of its own). Read in pieces, a longer line was applied cut short
    // or split into rows of its own; measured with strlen, a NUL hid the rows after it.
    XeldLineReader reader(in, kLineBuffer, XeldLineReader::kLf);
    XeldLineReader::Line read;
    for (int number = 1; reader.Next(&read); number++) {
        const bool too_long =
            read.length > kLineBuffer - 1 && !(read.length == kLineBuffer && read.text.back() == '\r');
        if (read.nul) {
            if (section != kRows) continue;  // no header either
            XELD_LOG(LOG_NOTICE, "SetupDataTypeTable(): line %d holds a NUL, refused with the lines after it", number);
            counts.refused++;
            stopped = true;
            continue;
        }
        char *text = &read.text[0] + strspn(read.text.c_str(), "\r\n");
        char *after = text + strcspn(text, "\r\n");
        const int hidden = *after ? hidden_lines(after + 1) : 0;
        *after = '\0';
        if (*text == '\0') {
            // a line without text is ignored
        } else if (strcasecmp(text, "[DataTypeTable]") == 0) {
            section = kRows;
        } else if (strcmp(text, "[SkvObjectTypeTable]") == 0) {
            section = kIgnored;
        } else if (section == kRows && stopped) {
            counts.refused++;
        } else if (section == kRows && too_long) {
            log_invalid_line(text);
            counts.refused++;
            stopped = true;
        } else if (section == kRows) {
            switch (apply_row(table, text)) {
            case RowResult::kApplied:
                counts.applied++;
                break;
            case RowResult::kSkipped:
                counts.refused++;
                break;
            case RowResult::kFailed:
                failed = true;
                [[fallthrough]];
            case RowResult::kStop:  // the rows read so far stay in force
                counts.refused++;
                stopped = true;
                break;
            }
        }
        if (section == kRows) counts.refused += hidden;
    }
    return !failed;
}

}  // namespace

const dt_row *FindDataTypeRow(int32_t type, int32_t subtype) {
    for (int32_t i = 0; i < g_ulNumOfDtTable; i++) {
        if (dt_row_fits(&DataTypeTable[i], type, subtype)) return &DataTypeTable[i];
    }
    return nullptr;
}

int InitDataTypeTable(const char *path) {
    ResetDataTypeTable();
    if (!path) return 0;
    // Opened without waiting and only as a regular file: a FIFO there hung the module's init.
    int not_regular = 0;
    FILE *in = xeld_fopen_regular(path, "r", &not_regular);
    if (not_regular) XELD_LOG(LOG_ERR, "InitDataTypeTable(%s): not a regular file, built-in rows kept", path);
    if (!in) return 0;  // the override file is optional: its absence is not logged
    LoadingTable table;
    RowCounts counts;
    bool loaded = table.CopyBuiltins() && apply_file(table, in, counts);
    fclose(in);
    // The one word on a file loaded in part: its invalid line is logged at severity 5 alone, which
    // is masked by default.
    if (!loaded) {
        counts.refused += counts.applied;
        counts.applied = 0;
    }
    XELD_LOG(LOG_WARNING, "InitDataTypeTable(%s): %d rows refused, %d applied", path, counts.refused,
             counts.applied);
    if (!loaded) return -1;  // the built-in rows stay in force; the copy is freed
    g_loaded_rows = table.rows;
    DataTypeTable = table.rows;
    g_ulNumOfDtTable = table.count;
    table.rows = nullptr;
    table.count = 0;
    return 0;
}

void ResetDataTypeTable(void) {
    dt_row *loaded = g_loaded_rows;
    const int32_t count = g_ulNumOfDtTable;
    DataTypeTable = kBuiltinRows;
    g_ulNumOfDtTable = DT_BUILTIN_ROWS;
    g_loaded_rows = nullptr;
    if (!loaded) return;
    for (int32_t i = 0; i < count; i++) free_texts(loaded[i]);
    free(loaded);
}

int DumpDataTypeTable(const char *path) {
    if (!path) return -1;
    FILE *out = fopen(path, "w");
    if (!out) return -1;
    fputs("[DataTypeTable]\r\n", out);
    for (int32_t i = 0; i < g_ulNumOfDtTable; i++) {
        const dt_row &row = DataTypeTable[i];
        fprintf(out, "%d\t%d\t%s\t%s\t%s\r\n", row.type, row.subtype, row.mime_type, row.exts,
                row.claimed_exts);
    }
    return fclose(out) == 0 ? 0 : -1;
}
