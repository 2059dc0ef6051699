// Pattern families and the files of the working directory that the engine manager reads and
// writes: "pattern.info", the custom detection lists (host byte order, as the agent bridge writes
// them) and the times of the engine and pattern files in the two version replies.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "scanctrl_am_engine.h"
#include "xeld_cmd_handler.h"
#include "xeld_hex.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_scan.h"

// Serves the pattern and version side of the engine manager: it formats version numbers, appends
// to "pattern.info", loads custom detection lists into a root context and builds the two version
// replies. A list goes from file to engine in two stages, scanctrl_read_vasken_list building the
// record and load_vasken_list handing it over and freeing it. The version replies are heap data
// attached to an event together with the function that releases them. This table drives the
// pattern reply: its prefix is both the key for the engine's version query and the start of the
// pattern's file name.
const sctrl_pattern_family sctrl_pattern_families[SCTRL_PATTERN_FAMILY_COUNT] = {
    {"zuk$bel.", "Virus Pattern"},
    {"zrblack.", "Snarlock Pattern"},
    {"zrwhite.", "Snarlock Exception Pattern"},
    {"hulvex.", "Spyware Active Monitoring Pattern"},
    {"pelk$oth.", "Velt Agent Pattern"},
    {"rabq.", "SKARV Rabq Pattern"},
};

namespace {

constexpr uint16_t kListVersion = 1;

// Reads up to size bytes; the count read, or -1 with errno set.
ssize_t ReadFully(int fd, void *buffer, size_t size) {
    // One read() may return fewer bytes than asked, so the loop continues from the bytes already
    // stored. End of file ends it without an error, which is why callers must compare the result
    // with the full size and not just test for -1.
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, static_cast<char *>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

const char *ListLabel(int32_t source_type) { return source_type == SK_SOURCE_MAKER_LIST ? "VKF" : "UDF"; }

// Modification time of path in seconds, or now when it cannot be examined.
int64_t FileTime(const char *path) {
    // Falling back to the current time means a reply carries a plausible time even when the file
    // is missing, so the value alone does not prove that the file exists.
    struct stat st;
    return stat(path, &st) == 0 ? (int64_t)st.st_mtime : (int64_t)time(nullptr);
}

void DumpList(const char *label, const SKVaskenListHeader *header, const SKVaskenListEntry *entries) {
    // Tested before the loop so that a long list costs no hex conversion when debug logging is
    // off.
    if (!XELD_LOG_ENABLED(LOG_DEBUG)) return;
    for (uint32_t i = 0; i < header->lh_Count; i++) {
        // Two hex digits for each hash byte and one byte for the terminator.
        char sha1[2 * XELD_SHA1_SIZE + 1];
        hash_binary_to_string(entries[i].le_SHA1, sha1, XELD_SHA1_SIZE, 0);
        XELD_LOG(LOG_DEBUG, "[%s][%.6d] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d", label, (int)i,
                 entries[i].le_Name, entries[i].le_FilterCRC, sha1, (int)entries[i].le_Action);
    }
}

void ReleasePatternsVersion(void *list) {
    xeld_event_free_patterns_version(static_cast<xeld_patterns_version *>(list));
}

}  // namespace

void am_engine_pattern_version_text(int64_t v, char *text, size_t size) {
    // For example, 1234567 gives 1234567 / 100000 = 12, 12345 mod 1000 = 345 and 1234567 mod 100 =
    // 67, printed as "12.345.67".
    snprintf(text, size, "%ld.%03d.%02d", (long)(v / 100000), (int)((v / 100) % 1000), (int)(v % 100));
}

void am_engine_version_text(char *text, size_t size) {
    uint32_t major = 0, minor = 0, third = 0, build = 0;
    if (SKGetVersion(&major, &minor, &third, &build) != 0) {
        snprintf(text, size, "%s", "");
        return;
    }
    while (minor > 0 && minor < 100) minor *= 10;
    // Printed plainly: every scaled minor has three digits already, and 0 stays "0".
    snprintf(text, size, "%u.%u.%u", major, minor, build);
}

void save_pattern_info(const char *family, const char *file_name) {
    // Append mode keeps the lines of families saved earlier. A failure costs only this line: it is
    // logged, and the caller gets no result to act on.
    FILE *file = xeld_fopen_regular(SCTRL_PATTERN_INFO_FILE, "a", nullptr);
    if (file == nullptr) {
        XELD_LOG(LOG_WARNING, "save pattern info failed\n");
        return;
    }
    fprintf(file, "%s%s\n", family, file_name);
    fclose(file);
}

int scanctrl_read_vasken_list(const char *file, int32_t source_type, void **list, uint32_t *size) {
    *list = nullptr;
    *size = 0;
    const char *label = ListLabel(source_type);
    // A FIFO in the list's place must not hang the start or a reload, nor a device be read.
    int not_regular = 0;
    int fd = xeld_open_regular(file, O_RDONLY, 0, nullptr, &not_regular);
    // Looked at before fd, so a FIFO or device is reported as -EINVAL and does not depend on what
    // errno holds.
    if (not_regular) {
        XELD_LOG(LOG_ERR, "[%s] %s is not a regular file: skipped", label, file);
        return -EINVAL;
    }
    if (fd < 0) {
        const int e = errno;
        // A missing file is an ordinary state, not an error, so it gets its own positive code and
        // no log line; load_vasken_list turns it into success.
        if (e == ENOENT) return 1;
        XELD_LOG(LOG_ERR, "[%s] Open %s failed: rc=%d, %s(%d)", label, file, fd, strerror(e), e);
        return -e;
    }
    uint32_t count = 0;
    errno = 0;
    ssize_t n = ReadFully(fd, &count, sizeof count);
    if (n != (ssize_t)sizeof count) {
        // A file cut inside its count is no list, even where read() set no error.
        const int e = errno != 0 ? errno : EIO;
        XELD_LOG(LOG_ERR, "[%s] Read VaskenList count failed: rc=%zd, %s(%d)", label, n, strerror(e), e);
        close(fd);
        return -e;
    }
    // The record's size in 64 bits: a count from the file must not wrap it, nor pass the
    // engine's 32-bit size field.
    const uint64_t bytes = sizeof(SKVaskenListHeader) + (uint64_t)count * sizeof(SKVaskenListEntry);
    // An oversized record takes the same path as a failed allocation and ends in -1. The zeroing
    // of calloc matters: entries that a short file does not supply must read as zero.
    void *record = bytes <= UINT32_MAX ? calloc(1, (size_t)bytes) : nullptr;
    if (record == nullptr) {
        XELD_LOG(LOG_ERR, "[%s] VaskenList of %u entries (%llu bytes): memory allocation failed", label, count,
                 (unsigned long long)bytes);
        close(fd);
        return -1;
    }
    SKVaskenListHeader *header = static_cast<SKVaskenListHeader *>(record);
    header->lh_HeaderSize = sizeof(SKVaskenListHeader);
    header->lh_Count = count;
    header->lh_Version = kListVersion;
    header->lh_SourceType = (uint16_t)source_type;
    // The entries follow the header directly in the same block, so freeing the record frees both.
    SKVaskenListEntry *entries = reinterpret_cast<SKVaskenListEntry *>(header + 1);
    for (uint32_t i = 0; i < count; i++) {
        xeld_vasken_entry_t entry;
        // A read that meets the end of the file leaves errno alone, so a stale value from an
        // earlier call would make a short file look like a read error.
        errno = 0;
        n = ReadFully(fd, &entry, sizeof entry);
        if (n != (ssize_t)sizeof entry) {
            const int e = errno;
            XELD_LOG(LOG_ERR, "[LOAD SOLIST] Read VaskenList entry failed: rc=%zd, %s(%d)", n, strerror(e), e);
            // An error throws the whole record away, while a file that simply ends keeps what was
            // read. With a count of 5 and a file ending inside the fourth entry, entries 0 to 2
            // are filled and 3 and 4 stay zero.
            if (e != 0) {
                free(record);
                close(fd);
                return -e;
            }
            break;  // the rest stays zero; the header keeps the file's count
        }
        // File entry and engine entry are different structures, so the fields are carried over one
        // by one.
        entries[i].le_FilterCRC = entry.filter_crc;
        memcpy(entries[i].le_SHA1, entry.sha1, sizeof entries[i].le_SHA1);
        entries[i].le_Action = (uint32_t)entry.detected_action;
        memcpy(entries[i].le_Name, entry.rule_name, sizeof entries[i].le_Name);
        // The name from the file may fill its field without a terminator; the last byte is given
        // up so that DumpList can print it as a string.
        entries[i].le_Name[sizeof entries[i].le_Name - 1] = '\0';
    }
    close(fd);
    DumpList(label, header, entries);
    *list = record;
    *size = (uint32_t)bytes;
    return 0;
}

int load_vasken_list(SKHandle root, const char *file, int32_t source_type) {
    void *list = nullptr;
    uint32_t size = 0;
    int rc = scanctrl_read_vasken_list(file, source_type, &list, &size);
    if (rc == 1) {
        XELD_LOG(LOG_INFO, "No %s rules configured.", ListLabel(source_type));
        return 0;
    }
    // No list was allocated on this path, so there is nothing to free.
    if (rc != 0) return rc;
    rc = SKLoadVaskenList(root, size, list);
    if (rc == 0)
        XELD_LOG(LOG_INFO, "SKLoadVaskenList() succeeded, rc=%d", rc);
    else
        XELD_LOG(LOG_ERR, "SKLoadVaskenList() failed, rc=%d", rc);
    // The record belongs to this function and is released whether the engine accepted it or not.
    free(list);
    return rc;
}

int sctrl_get_engine_version(xeld_event *event) {
    if (event == nullptr) return 0;
    xeld_engine_version *reply = static_cast<xeld_engine_version *>(calloc(1, sizeof(xeld_engine_version)));
    if (reply == nullptr) return 0;
    snprintf(reply->name, sizeof reply->name, "%s", "SKARV");
    uint32_t third = 0;
    // The minor number goes into the reply as the engine gives it, without the scaling that
    // am_engine_version_text applies. The third number is fetched because the call takes it, then
    // dropped.
    SKGetVersion(&reply->major, &reply->minor, &third, &reply->build);
    reply->time = FileTime(SCTRL_PATTERN_DIR "/libskarv.so");
    event->result = reply;
    event->result_size = sizeof *reply;
    // Matches the calloc above; from here the event owns the reply.
    event->result_release = free;
    return 0;
}

int sctrl_get_patterns_version(const am_eng_info *manager, xeld_event *event) {
    if (event == nullptr || am_engine_manager_check(manager) == nullptr) return 0;
    xeld_patterns_version *head = nullptr;
    for (const sctrl_pattern_family &family : sctrl_pattern_families) {
        int64_t v = 0;
        int rc = SKGetPatternProperty(manager->root, SK_PTN_PROPERTY_VERSION, family.prefix, &v);
        if (rc < 0) {
            XELD_LOG(LOG_ERR, "SKGetPatternProperty() failed = 0X%X", (unsigned)rc);
            continue;
        }
        // Version 0 yields no node, and neither does a failed query or allocation, so the reply
        // can hold fewer nodes than the table has families.
        if (v == 0) continue;
        xeld_patterns_version *node = static_cast<xeld_patterns_version *>(calloc(1, sizeof(xeld_patterns_version)));
        if (node == nullptr) continue;
        snprintf(node->name, sizeof node->name, "%s", family.display_name);
        node->major = (int32_t)(v / 100000);
        node->minor = (int32_t)((v / 100) % 1000);
        node->build = (int32_t)(v % 100);
        char file[64];
        // The minor number is the file's extension, padded to three digits: version 1234567 of
        // "rabq." is looked up as "./rabq.345", and a minor of 7 would give "./rabq.007".
        snprintf(file, sizeof file, SCTRL_PATTERN_DIR "/%s%03d", family.prefix, node->minor);
        node->time = FileTime(file);
        // Each node goes in front of the previous ones, so the chain runs opposite to the table:
        // the last family found comes first.
        node->next = head;
        head = node;
    }
    event->result = head;
    // The size is that of one node, however long the chain is; readers follow next to the end. An
    // empty chain gives a null result of size 0.
    event->result_size = head != nullptr ? sizeof *head : 0;
    event->result_release = ReleasePatternsVersion;
    return 0;
}
