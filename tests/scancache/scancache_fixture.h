// A scan cache with one guest ("vm-a") set for every kind under one policy, a fixed clock and a
// statistics block per kind, and helpers that add and look up blobs of text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "scancache_internal.h"
#include "xeld_log_capture.h"
#include "xeld_scancache.h"

namespace scancache_test {

// Sets up one guest whose every kind points at the same policy, so a test names just the entry,
// its cost, its kind and its attributes. SetUp binds the statistics blocks before any entry is
// added and pins the clock to kT0, which makes expiry depend on SetClock alone. Add and Get go
// through the public cache calls with matching defaults, so a plain Get finds what a plain Add
// stored. TearDown unbinds the statistics and passes 0 to the clock, but makes no call that
// removes policies or guest settings.
const char kVm[] = "vm-a";
const uint32_t kTenant = 1;
const uint32_t kPolicy = 7;
const uint32_t kExpiry = 100;
const int64_t kT0 = 1700000000;

// The copy has no terminating zero, so its length must travel beside it. Add hands it over and
// doesn't free it.
inline void *Blob(const std::string &text) {
    void *blob = malloc(text.size());
    memcpy(blob, text.data(), text.size());
    return blob;
}

// Each numeric field has its own base, so swapped fields show: seed 1 gives ctime 1001, mtime 2001
// and size 4001. Another seed changes them all but leaves the attribute flags alone.
inline xeld_file_attr_basic Attributes(uint64_t seed = 1) {
    xeld_file_attr_basic a{};
    a.attributes = 0x20;
    a.ctime = 1000 + seed;
    a.mtime = 2000 + seed;
    a.atime = 3000 + seed;
    a.size = 4000 + seed;
    a.usn = 5000 + seed;
    return a;
}

class ScanCacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) {
            scancache_cfgstats(kind, &stats[kind]);
            scancache_vm_cfg_set(kVm, kind, kPolicy, kTenant, "cfg");
        }
        scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
        internal_scancache_set_clock_for_test(kT0);
    }
    void TearDown() override {
        // The blocks are members of the fixture and die with it, so the caches must let go of them
        // first.
        for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
            scancache_cfgstats(kind, nullptr);
        internal_scancache_set_clock_for_test(0);
    }

    void Add(const std::string &name, uint32_t cost, const std::string &blob = "blob",
             scancache_type_t kind = SCANCACHE_TYPE_AM,
             const xeld_file_attr_basic &a = Attributes()) {
        scancache_add(kVm, kind, name.c_str(), cost, &a, nullptr, 0, Blob(blob), blob.size());
    }
    // The blob found for name, or "-" for a miss.
    std::string Get(const std::string &name, scancache_type_t kind = SCANCACHE_TYPE_AM,
                    const xeld_file_attr_basic &a = Attributes()) {
        void *blob = nullptr;
        uint32_t size = 0;
        if (!scancache_get(kVm, kind, name.c_str(), &a, nullptr, 0, &blob, &size)) {
            EXPECT_EQ(nullptr, blob);
            EXPECT_EQ(0u, size);
            return "-";
        }
        // Built from the returned size because the blob has no terminator; the caller owns what a
        // hit returns and frees it.
        std::string text(static_cast<char *>(blob), size);
        free(blob);
        return text;
    }
    void SetClock(int64_t offset) { internal_scancache_set_clock_for_test(kT0 + offset); }

    scancache_stats stats[SCANCACHE_TYPE_COUNT] = {};
};

}  // namespace scancache_test
