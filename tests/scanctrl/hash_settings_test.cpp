// Hash settings of a scan result from its scan configuration: the byte limit, the wanted types
// and FIPS mode.
#include <gtest/gtest.h>

#include "scanctrl_hash.h"
#include "xeld_log_capture.h"
#include "xeld_process.h"

namespace {

// One configuration on the input side, followed by the settings it must produce and whether the
// size is complained about.
struct SettingsCase {
    // Bit 0x80 switches hashing on. The wanted types come from the next three bits in mirrored
    // order: 0x40 gives MD5 (0x1), 0x20 gives SHA-1 (0x2) and 0x10 gives SHA-256 (0x4).
    uint8_t hash_flags;
    // Accepted from 64 to 512 inclusive and turned into bytes, so 64 becomes 64 * 1048576 =
    // 67108864. Sizes of 0, 63 and 513 fall back to 128 MB, or 134217728 bytes.
    uint32_t size_mb;
    int32_t fips;
    uint32_t enabled;
    uint32_t max_file_size;
    uint32_t wanted;
    bool warning;
};

TEST(HashSettings, FromTheScanConfiguration) {
    const SettingsCase cases[] = {
        {0xF0, 64, 0, 1, 67108864u, 0x7, false},
        {0xF0, 512, 0, 1, 536870912u, 0x7, false},
        {0xF0, 63, 0, 1, 134217728u, 0x7, true},
        {0xF0, 513, 0, 1, 134217728u, 0x7, true},
        {0x70, 0, 0, 0, 134217728u, 0x7, true},     // hashing off still carries the types
        {0xF0, 128, 1, 1, 134217728u, 0x6, false},  // FIPS: never MD5
        {0xC0, 100, 1, 1, 104857600u, 0x0, false},
        {0xC0, 100, 0, 1, 104857600u, 0x1, false},
        {0xA0, 100, 0, 1, 104857600u, 0x2, false},
        {0x90, 100, 0, 1, 104857600u, 0x4, false},
        {0x0F, 100, 0, 0, 104857600u, 0x0, false},  // the low bits mean nothing
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.hash_flags) << std::dec << " size "
                                        << c.size_mb << " fips " << c.fips);
        // A process-wide setting, which is why the test puts it back to 0 after the last case.
        xeld_fips_mode_on = c.fips;
        xeld_am_config config{};
        config.hash_flags = c.hash_flags;
        config.maxHashFileSizeMB = c.size_mb;
        // Starts from values no case expects, so a field the function left unwritten would show.
        xeld_scan_hash_config hash{99, 99, 99};
        LogCapture log;
        SctrlHashSetConfig(&config, &hash);
        EXPECT_EQ(c.enabled, hash.enabled);
        EXPECT_EQ(c.max_file_size, hash.max_file_size);
        EXPECT_EQ(c.wanted, hash.wanted_types);
        std::string warning = "[HashValues] Invalid am config maxHashFileSizeMB(" + std::to_string(c.size_mb) +
                              "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead";
        EXPECT_EQ(c.warning ? 1u : 0u, log.Count(LOG_WARNING, warning));
        EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[HashValues] set config: FIPSMode=" + std::to_string(c.fips) +
                                               ", hashValueCalEnabled=" + std::to_string(c.enabled)));
    }
    xeld_fips_mode_on = 0;
}

}  // namespace
