// The custom detection list files: entries built from the agent's suspicious objects, written in
// host byte order through a ".tmp" file, and put in place only when their bytes changed. Callers
// hold amConfigConvertLock, so no two writers share a ".tmp".
#include "vasken_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "am_config_convert.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"

namespace {

const char kWriteTag[] = "write_vasken_list_data";
const char kConvertTag[] = "convert_vasken_list_config";
const char kVkfTmp[] = "VaskenListVKF.tmp";
const char kUdfTmp[] = "VaskenListUDF.tmp";
const size_t kCompareChunk = 1024;

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The errno of a failed call, never 0: a short write may leave errno untouched.
int LastError() { return errno != 0 ? errno : EIO; }

std::string Utf8OrEmpty(const wxString &text) {
    std::string bytes;
    utf8_text(text, bytes);
    return bytes;
}

// Writes the count and the entries; 0, or the error number after logging which step failed.
int WriteList(const char *tmp_path, const std::vector<xeld_vasken_entry_t> &entries) {
    // Never through a link, nor into a FIFO or device put at the name.
    int not_regular = 0;
    errno = 0;
    FILE *file = xeld_fopen_regular(tmp_path, "w", &not_regular);
    if (!file && not_regular) errno = EINVAL;
    if (!file) {
        const int error = LastError();
        XELD_LOG(LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWriteTag, tmp_path, strerror(error), error);
        return error;
    }
    const uint32_t count = (uint32_t)entries.size();
    errno = 0;
    if (fwrite(&count, sizeof count, 1, file) != 1) {
        const int error = LastError();
        XELD_LOG(LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", kWriteTag, tmp_path, strerror(error), error);
        fclose(file);
        return error;
    }
    for (const xeld_vasken_entry_t &entry : entries) {
        if (fwrite(&entry, sizeof entry, 1, file) != 1) {
            const int error = LastError();
            XELD_LOG(LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWriteTag, tmp_path, strerror(error), error);
            fclose(file);
            return error;
        }
    }
    // The buffered bytes reach the file only here: a full disk shows at the flush or the close,
    // and a truncated list must not replace the old one.
    const bool flushed = fflush(file) == 0;
    int error = flushed ? 0 : LastError();
    if (fclose(file) != 0 && flushed) error = LastError();
    if (error != 0)
        XELD_LOG(LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWriteTag, tmp_path, strerror(error), error);
    return error;
}

// Equal when both files hold the same bytes or neither is there; a read error, or anything but a
// regular file at either name (opened without waiting: a FIFO there hung every push), counts as a
// difference, so the list is written again and replaces it.
bool SameContents(const char *a_path, const char *b_path) {
    int a_odd = 0, b_odd = 0;
    FILE *a = xeld_fopen_regular(a_path, "r", &a_odd);
    FILE *b = xeld_fopen_regular(b_path, "r", &b_odd);
    bool same = !a && !b && !a_odd && !b_odd;
    if (a && b) {
        char a_chunk[kCompareChunk], b_chunk[kCompareChunk];
        for (;;) {
            const size_t a_length = fread(a_chunk, 1, sizeof a_chunk, a);
            const size_t b_length = fread(b_chunk, 1, sizeof b_chunk, b);
            if (a_length != b_length || memcmp(a_chunk, b_chunk, a_length) != 0) break;
            if (a_length == 0) {
                same = !ferror(a) && !ferror(b);
                break;
            }
        }
    }
    if (a) fclose(a);
    if (b) fclose(b);
    return same;
}

}  // namespace

xeld_vasken_entry_t make_vasken_entry(const KvaPluginAm::CAmSuspiciousObject &object) {
    xeld_vasken_entry_t entry;
    memset(&entry, 0, sizeof entry);
    entry.filter_crc = (uint32_t)strtoul(Utf8OrEmpty(object.filterCRC).c_str(), nullptr, 16);
    entry.source_type = object.sourceType;
    entry.detected_action = daemon_action(object.detectedAction);
    entry.expire_time = object.expireTime;

    // Places past the end of a short text stay 0.
    const std::string sha1 = Utf8OrEmpty(object.sha1);
    for (size_t i = 0; i < 2 * sizeof entry.sha1 && i < sha1.size(); i++)
        entry.sha1[i / 2] |= (uint8_t)(HexNibble(sha1[i]) << (i % 2 == 0 ? 4 : 0));

    // At most 16 bytes, cut before a character that would not fit whole.
    const std::string rule = Utf8OrEmpty(object.ruleName);
    size_t length = rule.size() < sizeof entry.rule_name - 1 ? rule.size() : sizeof entry.rule_name - 1;
    if (length < rule.size())
        while (length > 0 && ((unsigned char)rule[length] & 0xC0) == 0x80) length--;
    memcpy(entry.rule_name, rule.data(), length);
    return entry;
}

int write_vasken_list_data(const char *tmp_path, const char *dat_path,
                           const std::vector<xeld_vasken_entry_t> &entries, int *updated) {
    const int count = (int)entries.size();
    if (count > 0) {
        const int error = WriteList(tmp_path, entries);
        if (error != 0) {
            XELD_LOG(LOG_ERR, "[%s] Write %s failed, delete it.", kWriteTag, tmp_path);
            unlink(tmp_path);
            return -error;
        }
    } else {
        // A ".tmp" left by an interrupted write must not stand for the empty list.
        unlink(tmp_path);
    }

    if (SameContents(tmp_path, dat_path)) {
        XELD_LOG(LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWriteTag, count);
        unlink(tmp_path);
        return 0;
    }

    XELD_LOG(LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWriteTag, count, tmp_path, dat_path);
    if (count > 0) {
        if (rename(tmp_path, dat_path) != 0) {
            const int error = LastError();
            XELD_LOG(LOG_ERR, "[%s] Move %s to %s failed: %s(%d)", kWriteTag, tmp_path, dat_path, strerror(error), error);
            unlink(tmp_path);
            return -error;
        }
    } else if (unlink(dat_path) != 0 && errno != ENOENT) {
        const int error = LastError();
        XELD_LOG(LOG_ERR, "[%s] Delete %s failed: %s(%d)", kWriteTag, dat_path, strerror(error), error);
        return -error;
    }
    if (updated) *updated = 1;
    return 0;
}

void convert_vasken_list_config(const KvaPluginAm::CAmSuspiciousObjects &objects, int *updated) {
    XELD_LOG(LOG_NOTICE, "[%s] Total SuspiciousObjects entries is %d", kConvertTag, count_idobject(objects));
    std::vector<xeld_vasken_entry_t> vkf, udf;
    for (const KvaCore::XMLObject *item : objects.Children()) {
        const KvaPluginAm::CAmSuspiciousObject *object = dynamic_cast<const KvaPluginAm::CAmSuspiciousObject *>(item);
        if (!object) continue;
        const xeld_vasken_entry_t entry = make_vasken_entry(*object);
        (entry.source_type == 0 ? vkf : udf).push_back(entry);
        XELD_LOG(LOG_DEBUG,
                 "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld",
                 kConvertTag, Utf8OrEmpty(object->ruleName).c_str(), Utf8OrEmpty(object->filterCRC).c_str(),
                 Utf8OrEmpty(object->sha1).c_str(), entry.detected_action, entry.source_type,
                 (long long)entry.expire_time);
    }
    write_vasken_list_data(kVkfTmp, XELD_VASKEN_LIST_VKF_FILE, vkf, updated);
    write_vasken_list_data(kUdfTmp, XELD_VASKEN_LIST_UDF_FILE, udf, updated);
}
