// Throughput of the search for active content on generated files in memory (markup-heavy HTML with
// a script only at its end, a PDF of many keys with its script at the end, random bytes on the
// JPEG route), beside a memchr pass over the same bytes for the byte each reading stops at most
// ("<" or "/": the memory limit), from 1 and 8 threads; and pages full of conditional comments,
// which the IE reading reads both ways, or of nested ones never closed, beside the ordinary page
// of the same size.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "scan_fuzz_util.h"
#include "scanctrl_am_sap.h"

namespace {

struct Input {
    const char *name;
    const char *baseline;
    int32_t type, subtype;
    std::string bytes;
    int stop;   // the byte of the memchr pass
    double aim;  // at least this share of the memchr pass; 0: the ratio is printed without one
    int32_t status;  // the verdict: 12 where the script at its end is found (random bytes hold none)
};

std::string Block(int i) {
    return "<div class=\"c" + std::to_string(i % 7) + "\"><a href=\"/p/" + std::to_string(i) +
           "\" title='x'>link</a> <span style=\"color:red\">text</span><!-- note --></div>\n";
}

std::string Html() {
    std::string s = "<html><head><title>t</title></head><body>";
    for (int i = 0; s.size() < (1u << 20); i++) s += Block(i);
    return s + "<script>alert(1)</script></body></html>";
}

// Conditional comments of a legacy template, and ones whose hidden content opens raw text that
// the IE reading's fork then reads to the end of the page.
const std::vector<std::string> kLegacyComments = {
    "<!--[if lt IE 9]><link rel=\"stylesheet\" href=\"/css/ie.css\"><![endif]-->",
    "<!--[if IE 7]><p class=\"upgrade\">Your browser is out of date.</p><![endif]-->",
    "<!--[if !IE]><!--><span class=\"modern\"></span><!--<![endif]-->",
};
const std::vector<std::string> kStyleComments = {"<!--[if IE]><style><![endif]-->"};
const std::vector<std::string> kTextareaComments = {"<!--[if IE]><textarea><![endif]-->"};

// The same blocks, each after one of the comments in turn, text filling it up to size bytes with
// the same end.
std::string CondHtml(size_t size, const std::vector<std::string> &comments) {
    const std::string end = "<script>alert(1)</script></body></html>";
    std::string s = "<html><head><title>t</title></head><body>";
    for (size_t i = 0;; i++) {
        const std::string next = comments[i % comments.size()] + Block((int)i);
        if (s.size() + next.size() + end.size() > size) break;
        s += next;
    }
    s.append(size - end.size() - s.size(), 'x');
    return s + end;
}

// 70 conditional comments nested and never closed (each one's content read by a fork of its own
// until it hands its fork up), then the ordinary page's blocks up to size bytes.
std::string NestedCondHtml(size_t size) {
    const std::string end = "<script>alert(1)</script></body></html>";
    std::string s = "<html><head><title>t</title></head><body>";
    for (int i = 0; i < 70; ++i) s += "<!--[if IE]>";
    for (int i = 0;; i++) {
        const std::string next = Block(i);
        if (s.size() + next.size() + end.size() > size) break;
        s += next;
    }
    s.append(size - end.size() - s.size(), 'x');
    return s + end;
}

std::string Pdf() {
    std::string s = "%PDF-1.4\n";
    for (int i = 0; s.size() < (1u << 20); i++)
        s += std::to_string(i) + " 0 obj << /Type /Page /Parent 2 0 R /Contents " + std::to_string(i + 1) +
             " 0 R /MediaBox [0 0 612 792] >> endobj\n";
    return s + "9 0 obj << /S /JavaScript /JS (x) >> endobj\n";
}

std::string Random() {
    std::mt19937 gen(7);
    std::string s = "\xFF\xD8\xFF\xE0";
    while (s.size() < (1u << 20)) s += static_cast<char>(gen());
    return s;
}

int32_t ScanOnce(const Input &in, const scan_fuzz::MemoryFile &file) {
    xeld_scan_result *result = xeld_event_new_scan_result();
    result->path = strdup(file.path());
    result->true_type = in.type;
    result->sub_true_type = in.subtype;
    am_engine_scan_active_content(file.plugin(), result);
    const int32_t status = result->status;
    xeld_event_free_scan_result(result);
    return status;
}

// Scans the bytes n times from a memory file of the calling thread's own.
void ScanTimes(const Input &in, uint64_t n) {
    scan_fuzz::MemoryFile file(reinterpret_cast<const uint8_t *>(in.bytes.data()), in.bytes.size());
    for (uint64_t i = 0; i < n; i++) bench::Keep(ScanOnce(in, file));
}

// A timing means something only when the scan gave its verdict.
bool VerdictAsExpected(const Input &in) {
    scan_fuzz::MemoryFile file(reinterpret_cast<const uint8_t *>(in.bytes.data()), in.bytes.size());
    const int32_t status = ScanOnce(in, file);
    if (status == in.status) return true;
    std::printf("  verdict %d, expected %d  MISSED\n", status, in.status);
    return false;
}

void MemchrTimes(const Input &in, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        size_t found = 0;
        const char *p = in.bytes.data(), *end = p + in.bytes.size();
        while ((p = static_cast<const char *>(memchr(p, in.stop, end - p))) != nullptr) {
            ++found;
            ++p;
        }
        bench::Keep(found);
    }
}

void PrintMBs(const bench::Result &r, size_t bytes) {
    std::printf("  %s: %.1f MB/s\n", r.name, r.OpsPerSecond() * bytes / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
    am_engine_sap_init();
    if (argc > 1) {
        const char page = argv[1][0];
        const Input in = {"x", "y", 28, 1,
                          page == 'n' ? NestedCondHtml(1u << 20)
                                      : CondHtml(1u << 20, page == 's'   ? kStyleComments
                                                           : page == 't' ? kTextareaComments
                                                                         : kLegacyComments),
                          '<', 0.3, 12};
        const Input h = {"x", "y", 28, 1, Html(), '<', 0.3, 12};
        xeld_log_mask = argc > 2 ? 0xff : 0x1f;
        ScanTimes(page == 'h' ? h : in, argc > 2 ? 1 : 40);
        return 0;
    }
    const Input inputs[] = {
        {"html route", "memchr '<' over the html", 28, 1, Html(), '<', 0.02, 12},
        {"pdf route", "memchr '/' over the pdf", 6015, -1, Pdf(), '/', 0.1, 12},
        {"jpeg route (random bytes)", "memchr '<' over the random bytes", 4002, -1, Random(), '<', 0, 0},
    };
    bool met = true;
    for (const Input &in : inputs) {
        std::printf("%s, %zu bytes\n", in.name, in.bytes.size());
        met &= VerdictAsExpected(in);
        const uint64_t scans = 8;
        // Five rounds of each side in turns, as the other benchmarks on this shared machine keep.
        const int rounds = 5;
        auto best = bench::Fastest(rounds, {
                                          [&] { return bench::Measure(in.name, scans, [&](uint64_t n) { ScanTimes(in, n); }); },
                                          [&] {
                                              return bench::Measure(in.baseline, scans * 50,
                                                                    [&](uint64_t n) { MemchrTimes(in, n); });
                                          },
                                      });
        PrintMBs(best[0], in.bytes.size());
        PrintMBs(best[1], in.bytes.size());
        if (in.aim > 0)
            met &= bench::PrintThroughput(best[0], best[1], in.aim);
        else
            bench::PrintRatio(best[0], best[1]);
        auto threads = bench::Fastest(
            rounds, {
                   [&] { return bench::MeasureThreads("8 threads", 8, scans, [&](uint64_t n) { ScanTimes(in, n); }); },
                   [&] { return bench::MeasureThreads("1 thread", 1, scans, [&](uint64_t n) { ScanTimes(in, n); }); },
               });
        met &= bench::PrintThroughput(threads[0], threads[1], 5.0);
        bench::PrintHostScaling(8);
    }
    // Conditional comments against none: the same scan on two pages of one size, in turns.
    const Input &html = inputs[0];
    const size_t size = html.bytes.size();
    const Input conds[] = {
        {"conditional comments", "ordinary page", 28, 1, CondHtml(size, kLegacyComments), '<', 0.3, 12},
        {"conditional comments opening <style>", "ordinary page", 28, 1, CondHtml(size, kStyleComments), '<', 0.3,
         12},
        {"conditional comments opening <textarea>", "ordinary page", 28, 1, CondHtml(size, kTextareaComments), '<',
         0.3, 12},
        {"70 unclosed nested conditional comments", "ordinary page", 28, 1, NestedCondHtml(size), '<', 0.6, 12},
    };
    for (const Input &cond : conds) {
        std::printf("%s, %zu bytes, against the html route's page\n", cond.name, cond.bytes.size());
        met &= VerdictAsExpected(cond);
        auto pages = bench::Fastest(5, {
                                           [&] { return bench::Measure(cond.name, 8, [&](uint64_t n) { ScanTimes(cond, n); }); },
                                           [&] { return bench::Measure(cond.baseline, 8, [&](uint64_t n) { ScanTimes(html, n); }); },
                                       });
        PrintMBs(pages[0], cond.bytes.size());
        PrintMBs(pages[1], html.bytes.size());
        met &= bench::PrintThroughput(pages[0], pages[1], cond.aim);
    }
    am_engine_sap_fini();
    return met ? 0 : 1;
}
