// Test helpers of the content scanners: bytes scanned as a real file through the file access
// plug-in at a chosen read unit, and sub-streams fed in chunks into a context the way a scanner
// that holds a child feeds it (the unconsumed rest given again with the next chunk).
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bt_builtins.h"
#include "scan_stream.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_options.h"
#include "sk_file_plugin.h"
#include "xeld_test_util.h"

namespace scan_test {

// The built-in tables every scanner needs, for a whole test.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bt_builtins_init(), 0); }
    void TearDown() override {
        bt_builtins_fini();
        sctrl_debug_read_unit = INT32_MAX;
    }
};

// Read units that put the chunk boundaries everywhere, and one that reads whole buffers.
inline constexpr int32_t kReadUnits[] = {1, 2, 3, 7, 4032};

// Bytes written to a file in a folder of their own, open through the file plug-in (options may
// make its operations fail); the plug-in is released and the folder removed at the end.
class PluginFile {
public:
    explicit PluginFile(const std::string &bytes, const sk_file_plugin_options *options = nullptr)
        : path_(dir_ / "scanned") {
        xeld_test::WriteFile(path_, bytes);
        plugin_ = sk_file_plugin_open(path_.c_str(), options);
        EXPECT_NE(plugin_, nullptr);
    }
    ~PluginFile() {
        if (plugin_) plugin_->cf_Release(plugin_);
    }
    PluginFile(const PluginFile &) = delete;
    PluginFile &operator=(const PluginFile &) = delete;

    SKIOPlugIn *plugin() const { return plugin_; }
    const std::string &path() const { return path_; }

private:
    xeld_test::TempDir dir_;
    std::string path_;
    SKIOPlugIn *plugin_ = nullptr;
};

// Writes bytes to a file, scans it with scan_file through the file plug-in (options may make its
// operations fail; failure takes a failed seek or read) and returns the result.
inline int ScanBytes(const std::string &bytes, size_t limit, int encoding, scan_fn scan, int32_t read_unit,
                     const sk_file_plugin_options *options = nullptr, scan_read_failure *failure = nullptr) {
    PluginFile file(bytes, options);
    if (!file.plugin()) return -1000;
    sctrl_debug_read_unit = read_unit;
    int result = scan_file(file.plugin(), file.path().c_str(), limit, encoding, scan, failure);
    sctrl_debug_read_unit = INT32_MAX;
    return result;
}

// What the search for active content leaves in a result: its status (12 found, 0 nothing) and
// whether the object counts as unscannable.
struct RouteVerdict {
    int32_t status;
    int32_t unscannable;
    bool operator==(const RouteVerdict &o) const { return status == o.status && unscannable == o.unscannable; }
};
inline std::ostream &operator<<(std::ostream &out, const RouteVerdict &v) {
    return out << "status " << v.status << (v.unscannable ? " unscannable" : "");
}

// Bytes as a file searched by the route of their data type (28: the HTML route) at a read unit.
inline RouteVerdict ScanRoute(const std::string &bytes, int32_t read_unit, int32_t type = 28, int32_t subtype = 1) {
    PluginFile file(bytes);
    if (!file.plugin()) return {-1000, 0};
    xeld_scan_result *result = xeld_event_new_scan_result();
    result->path = strdup(file.path().c_str());
    result->true_type = type;
    result->sub_true_type = subtype;
    sctrl_debug_read_unit = read_unit;
    EXPECT_EQ(0, am_engine_scan_active_content(file.plugin(), result));
    sctrl_debug_read_unit = INT32_MAX;
    const RouteVerdict v{result->status, result->nr_unscannable};
    xeld_event_free_scan_result(result);
    return v;
}

// Feeds text into ctx in chunks of chunk bytes through scan_next_buf, giving the unconsumed rest
// again with the next chunk, the last chunk with final bit 0 (plus extra bits); with end_alone
// the end comes as a feed of no bytes after the text. With eof_bit the context gets its
// end-of-input bit before the last feed, as a scanner marks a child whose value ends. Returns
// the last result.
inline int FeedChunks(scan_ctx *ctx, scan_feed_fn feed, scan_fn scan, const std::string &text, size_t chunk,
                      int encoding, int sniff, unsigned extra = 0, bool end_alone = false, bool eof_bit = false) {
    std::string pending;
    size_t at = 0;
    int result = 0;
    do {
        size_t n = std::min(chunk, text.size() - at);
        pending.append(text, at, n);
        at += n;
        bool last = at == text.size() && !end_alone;
        if (last && eof_bit) ctx->flags |= SCAN_FLAG_EOF;
        size_t used = scan_next_buf(ctx, feed, scan, (const uint8_t *)pending.data(), pending.size(), encoding,
                                    sniff, extra | (last ? 1u : 0u), &result);
        if (result > 0) return result;
        pending.erase(0, used);
    } while (at < text.size());
    if (end_alone && eof_bit) ctx->flags |= SCAN_FLAG_EOF;
    if (end_alone) scan_next_buf(ctx, feed, scan, (const uint8_t *)pending.data(), pending.size(), encoding,
                                 sniff, extra | 1u, &result);
    return result;
}

// A scanner that consumes everything it is given and keeps a record of each call.
struct Call {
    const scan_ctx *ctx;
    int kind;
    int encoding;
    std::string bytes;
    bool eof;  // the context's end-of-input bit
};
inline std::vector<Call> g_calls;

inline int Record(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next,
                  int encoding) {
    g_calls.push_back({ctx, ctx->kind, encoding, std::string((const char *)cursor, len),
                       (ctx->flags & SCAN_FLAG_EOF) != 0});
    *next = cursor + len;
    return 0;
}

// The bytes Record saw in ctx, in order.
inline std::string Seen(const scan_ctx *ctx) {
    std::string all;
    for (const Call &call : g_calls)
        if (call.ctx == ctx) all += call.bytes;
    return all;
}

}  // namespace scan_test
