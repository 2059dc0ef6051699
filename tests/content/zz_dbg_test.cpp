/*
 * Scans the file named by DBG_FILE, without its first three bytes, and prints one result for each
 * listed number; it checks nothing.
 */
#include <fstream>
#include "scan_test_util.h"
#include "scan_active.h"
#include "xeld_log_capture.h"
class Dbg : public scan_test::ScanTest {};
TEST_F(Dbg, X) {
    std::ifstream in(getenv("DBG_FILE"), std::ios::binary);
    std::string doc((std::istreambuf_iterator<char>(in)), {});
    doc = doc.substr(3);
    for (int e : {0}) {
        printf("e=%d:", e);
        for (int u : {1, 2, 3, 7, 18, 52, 98, 4032}) printf(" %d:%d", u, scan_test::ScanBytes(doc, 0, e, scan_bin_buf_for_active_content, u));
        printf("\n");
    }
}
