// The PDF and GIF-archive scanners over real files at every read unit: each case must give the
// same answer wherever the reads cut it.
#include <gtest/gtest.h>

#include <string>

#include "bt_test_text.h"
#include "scan_pdf_gifar.h"
#include "scan_test_util.h"
#include "xeld_scan_fixtures.h"

using scan_test::kReadUnits;
using scan_test::ScanBytes;

namespace {

class ScanPdfGifar : public scan_test::ScanTest {};

struct Case {
    std::string bytes;
    int expected;
};

void RunTable(const std::vector<Case> &cases, size_t limit, scan_fn scan) {
    for (int32_t unit : kReadUnits)
        for (const Case &c : cases)
            EXPECT_EQ(ScanBytes(c.bytes, limit, 0, scan, unit), c.expected)
                << "'" << c.bytes << "' read unit " << unit;
}

TEST_F(ScanPdfGifar, PdfJavaScriptKeyAndItsValue) {
    const std::string head = "%PDF-1.4\n1 0 obj << /Type /Action /S ";
    RunTable(
        {
            {head + "/JS (app.alert(1)) >>", 1},
            {head + "/JS 12 0 R >>", 1},
            {head + "/JS <6170> >>", 1},
            {head + "/J#53(x)", 1},
            {head + "/#4aS\r\n\t(x)", 1},
            {head + "/#4A#53<61>", 1},
            {head + "/JS /SCRIPT", 1},
            {head + "/JS\n/X 1 0 R /JS (a)", 1},        // a name value: the next key still counts
            {head + "/JS <zz> /JS (a)", 1},              // a non-hex string: likewise
            {head + "/JS foo /JS\f12 0 R", 1},
            {head + "/JSX (x) /JavaScript (x)", 0},      // not the key: the scan goes on after '/'
            {head + "/JS/(x)", 0},                       // the key must be followed by a delimiter
            {head + "/JS /SCRIPX", 0},
            {head + "/JS foo", 0},
            {head + "/JS", 0},                           // the key at the end of the file
            {head + "/JS  \n", 0},
            {head + "/JS <", 0},
            {head + "/JS <zz>", 0},
            {head + "/J", 0},
            {std::string(5000, 'a') + "/Type /Page /JS (x)", 1},  // beyond the first buffer
        },
        0, scan_pdf);
}

TEST_F(ScanPdfGifar, GifWithAZipHeaderInside) {
    const std::string gif = xeld_test::Gif();
    RunTable(
        {
            {xeld_test::Gifar(), 1},
            {gif + std::string(4500, 'P') + BT_BYTES("PK\x03\x04"), 1},
            {gif + BT_BYTES("PK\x01\x02PK\x05\x06"), 0},
            {gif + BT_BYTES("PK\x03"), 0},
            {gif, 0},
        },
        0, scan_gifar);
}

TEST_F(ScanPdfGifar, JavaArchiveStartingWithAGifHeader) {
    RunTable(
        {
            {BT_BYTES("GIF89a\x01\x00PK\x03\x04"), 1},
            {BT_BYTES("GIF87a"), 1},
            {BT_BYTES("PK\x03\x04GIF89a"), 0},  // only the first 6 bytes are read
            {BT_BYTES("GIF89"), 0},
            {BT_BYTES("GIF88a"), 0},
        },
        6, scan_gifar_jar);
}

}  // namespace
