// The exclusion check per file against a configuration of 100 entries (directory exceptions,
// file exceptions and excluded extensions, a third each), beside a loop of strncasecmp over the
// same entries for the same files, best of five rounds each. Files are outside every entry, so
// both walk every entry; the aim is at most 2x the plain loop.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "scanctrl_am_config.h"
#include "scanctrl_exclude.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

constexpr int kDirs = 34, kFiles = 33, kExtensions = 33;
constexpr int kPaths = 512;

std::string Join(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace

int main() {
    xeld_log_mask = 0;
    std::vector<std::string> dirs, files, extensions, entries;
    char text[128];
    for (int i = 0; i < kDirs; i++) {
        snprintf(text, sizeof text, "/opt/vendor/app%02d/cache", i);
        dirs.push_back(text);
    }
    for (int i = 0; i < kFiles; i++) {
        snprintf(text, sizeof text, "/etc/vendor/app%02d/settings.conf", i);
        files.push_back(text);
    }
    for (int i = 0; i < kExtensions; i++) {
        snprintf(text, sizeof text, "x%02d", i);
        extensions.push_back(text);
    }
    for (const auto *list : {&dirs, &files, &extensions}) entries.insert(entries.end(), list->begin(), list->end());

    xeld_am_config *config = xeld_event_new_am_config();
    config->exception_dir_list = strdup(Join(dirs).c_str());
    config->exception_file_list = strdup(Join(files).c_str());
    config->extlist_ProcessExclude = strdup(Join(extensions).c_str());
    scanctrl_am_config_info *info = am_config_info_new(config);
    if (info == nullptr) return 1;

    std::vector<xeld_scan_result *> results;
    for (int i = 0; i < kPaths; i++) {
        xeld_scan_result *r = xeld_event_new_scan_result();
        snprintf(text, sizeof text, "/srv/data/project%03d/reports/file%03d.dat", i % 97, i);
        r->path = strdup(text);
        results.push_back(r);
    }
    std::vector<size_t> lengths;
    for (const std::string &entry : entries) lengths.push_back(entry.size());

    long excluded = 0, matched = 0;
    auto run_check = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) excluded += file_in_exclude_table(0, info, results[i % kPaths]);
    };
    auto run_loop = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            const char *path = results[i % kPaths]->path;
            for (size_t e = 0; e < entries.size(); e++) matched += strncasecmp(path, entries[e].c_str(), lengths[e]) == 0;
        }
    };
    // Best of five interleaved rounds each, so that a busy machine weighs on both sides alike.
    bench::Result check = {"file_in_exclude_table", 0, 0}, loop = {"strncasecmp over the entries", 0, 0};
    for (int round = 0; round < 5; round++) {
        const bench::Result c = bench::Measure(check.name, 200000, run_check);
        const bench::Result l = bench::Measure(loop.name, 200000, run_loop);
        if (check.ops == 0 || c.NsPerOp() < check.NsPerOp()) check = c;
        if (loop.ops == 0 || l.NsPerOp() < loop.NsPerOp()) loop = l;
    }
    bench::Keep(excluded);
    bench::Keep(matched);
    const bool met = bench::PrintSlowdown(check, loop, 2.0);
    if (excluded != 0 || matched != 0) printf("  (unexpected: a file matched an entry)\n");

    for (xeld_scan_result *r : results) xeld_event_free_scan_result(r);
    am_config_info_delete(info);
    (void)met;  // a miss is printed; the run itself succeeds
    return 0;
}
