// Process exclusion lists: the process holder, its ini files, the kernel texts and the built-in
// SAP patterns. The switches are statics of the module's library, so a reload starts them anew.
#include "exception_info_proc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "xeld_line_reader.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"

namespace {

const char *const kSapPatterns[] = {
    "/usr/sap/*/*/exe/disp+work",
    "/usr/sap/*/*/exe/jlaunch",
    "/sapmnt/*/exe/linux*/*/hdbxsengine",
};

const uint32_t kProcCapacity = 1024;

bool IsTrailingJunk(char c) { return c == ' ' || c == '\r' || c == '\n'; }

const size_t kIniLineMax = 4095;
const char kUtf8Mark[] = "\xef\xbb\xbf";  // a byte-order mark, read beyond the first line's 4095 bytes

const uint64_t kPositionMask = 0xffffffffu;

uint64_t SlotTag(size_t hash) { return (uint64_t)hash & ~kPositionMask; }

size_t HashOf(std::string_view text) { return std::hash<std::string_view>()(text); }

}  // namespace

// The slot of each text is fetched some texts ahead of its probe: each probe is a miss once the
// index outgrows the processor's cache, and taken one after the other they made a long rebuild's
// cost per entry grow with its length.
void ExceptionPatternList::AddUniqueAll(const std::vector<std::string_view> &texts,
                                        std::vector<std::string_view> *added) {
    const size_t ahead = 8;
    std::vector<size_t> hashes;
    hashes.reserve(texts.size());
    for (std::string_view text : texts) hashes.push_back(HashOf(text));
    MakeRoom(texts.size());
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < texts.size(); i++) {
        if (i + ahead < texts.size()) __builtin_prefetch(&slots_[hashes[i + ahead] & mask]);
        if (slots_[Probe(texts[i], hashes[i], true)] != 0) continue;
        Insert(texts[i], hashes[i]);
        if (added) added->push_back(texts[i]);
    }
}

void ExceptionPatternList::Append(std::string_view text) {
    MakeRoom(1);
    Insert(text, HashOf(text));
}

void ExceptionPatternList::Clear() {
    items_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
}

// Linear probing from the hash's low bits; find compares the texts whose tags match, else the
// first empty slot is the answer (a duplicate appended on purpose takes a slot of its own).
size_t ExceptionPatternList::Probe(std::string_view text, size_t hash, bool find) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = SlotTag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (slot == 0) return i;
        if (find && (slot & ~kPositionMask) == tag && items_[(slot & kPositionMask) - 1] == text) return i;
    }
}

// Room for `more` texts with at most half the slots used, so that probes stay short and end.
void ExceptionPatternList::MakeRoom(size_t more) {
    if (more >= kPositionMask - items_.size()) throw std::length_error("pattern list full");
    size_t size = slots_.empty() ? 64 : slots_.size();
    while ((items_.size() + more) * 2 > size) size *= 2;
    if (size == slots_.size()) return;
    std::vector<uint64_t> grown(size, 0);
    grown.swap(slots_);
    for (uint64_t slot : grown) {
        if (slot == 0) continue;
        const std::string &text = items_[(slot & kPositionMask) - 1];
        slots_[Probe(text, HashOf(text), false)] = slot;
    }
}

// The caller has made room.
void ExceptionPatternList::Insert(std::string_view text, size_t hash) {
    items_.emplace_back(text);
    slots_[Probe(text, hash, false)] = SlotTag(hash) | items_.size();
}

uint32_t ExceptionInfoBase::enabled_features = 0;
int32_t ExceptionInfoBase::wildcard_exception_ini_enabled = -1;
int32_t ExceptionInfoBase::wildcard_exception_policy_enabled[2] = {0, 0};

ExceptionInfoBase::~ExceptionInfoBase() {}

void ExceptionInfoBase::ClearPolicyLists() {
    policy_list_.clear();
    wildcard_list_.Clear();
}

ExceptionInfoProc::ExceptionInfoProc() { capacity_ = kProcCapacity; }

ExceptionInfoProc *ExceptionInfoProc::GetInstance() {
    static ExceptionInfoProc instance;
    return &instance;
}

bool ExceptionInfoProc::IsFeatureOn() const { return (enabled_features & (kFeatureAm | kFeatureSensor)) != 0; }

bool ExceptionInfoProc::IsWildcardExceptEnabledAll() const {
    switch (wildcard_exception_ini_enabled) {
    case 1:
        return true;
    case 0:
        return false;
    default:
        return IsWildcardExceptEnabledPolicy();
    }
}

int32_t ExceptionInfoProc::IsWildcardExceptEnabledIni() const { return wildcard_exception_ini_enabled; }

bool ExceptionInfoProc::IsWildcardExceptEnabledPolicy() const {
    return wildcard_exception_policy_enabled[0] >= 1 || wildcard_exception_policy_enabled[1] > 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledGlobalPolicy() const { return wildcard_exception_policy_enabled[0] != 0; }

bool ExceptionInfoProc::IsSapOn() const { return (enabled_features & kFeatureSap) != 0; }

void ExceptionInfoProc::LoadExceptionIni() {
    const XELDPrefix *prefix = XELDPrefix::GetInstance();
    LoadIniFile(prefix->GetExcludeProcImgIni());
    LoadIniFile(prefix->GetProcExceptWildcardIni());
}

// Each line is taken with its real byte count: measured with strlen, a NUL made an over-long line
// look short, and its rest, read as a line of its own, could be the pattern "*". A NUL is never
// part of a pattern, so a line holding one is skipped, and a file whose first line holds one (or
// that starts with a UTF-16 mark) is no text file and is refused whole. A lone "\r" ends a line
// too: a CR-only file is read as lines, not as one pattern of them all.
void exception_read_ini_lines(FILE *file, const char *name, std::vector<std::string> *lines) {
    std::vector<std::string> kept;
    XeldLineReader reader(file, kIniLineMax + sizeof kUtf8Mark - 1, XeldLineReader::kAnyEol);
    XeldLineReader::Line read;
    // The first line's NUL refuses the file: the reading stops there.
    for (unsigned long number = 1; reader.Next(&read, number == 1); number++) {
        std::string &line = read.text;
        if (number == 1 && (read.nul || line.compare(0, 2, "\xff\xfe") == 0 || line.compare(0, 2, "\xfe\xff") == 0)) {
            XELD_LOG(LOG_ERR, "[Except] %s is not a text file: skipped", name);
            return;
        }
        // A UTF-8 mark is no part of the first pattern.
        if (number == 1 && line.compare(0, sizeof kUtf8Mark - 1, kUtf8Mark) == 0) {
            line.erase(0, sizeof kUtf8Mark - 1);
            read.length -= sizeof kUtf8Mark - 1;
        }
        if (read.length > kIniLineMax) {
            XELD_LOG(LOG_ERR, "[Except] %s line %lu is longer than %zu characters: skipped", name, number, kIniLineMax);
            continue;
        }
        if (read.nul) {
            XELD_LOG(LOG_ERR, "[Except] %s line %lu holds a NUL: skipped", name, number);
            continue;
        }
        while (!line.empty() && IsTrailingJunk(line.back())) line.pop_back();
        if (line.find('*') != std::string::npos) kept.push_back(line);
    }
    if (reader.stopped())
        XELD_LOG(LOG_WARNING, "[Except] %s: a stop is asked, reading ended after %zu bytes", name, reader.bytes_read());
    lines->insert(lines->end(), kept.begin(), kept.end());
}

// Opened without waiting and kept only as a regular file: a FIFO in its place hung the module's
// init, and with it the daemon's start, its stop and a reload; a folder read as an empty file.
void ExceptionInfoProc::LoadIniFile(const std::string &path) {
    if (access(path.c_str(), F_OK) != 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "path %s doesn't exist. %s(%d)", path.c_str(), strerror(error), error);
        return;
    }
    int not_regular = 0;
    std::unique_ptr<FILE, int (*)(FILE *)> file(xeld_fopen_regular(path.c_str(), "r", &not_regular), fclose);
    if (not_regular) {
        XELD_LOG(LOG_ERR, "[Except] %s is not a regular file: skipped", path.c_str());
        return;
    }
    if (!file) return;
    exception_read_ini_lines(file.get(), path.c_str(), &ini_list_);
}

void ExceptionInfoProc::LoadKernelExceptionAll(const std::string &text) {
    const std::string_view all(text);
    std::vector<std::string_view> entries;
    size_t begin = 0;
    while (begin < all.size()) {
        size_t end = all.find('|', begin);
        if (end == std::string_view::npos) end = all.size();
        entries.push_back(all.substr(begin, end - begin));
        begin = end + 1;
    }
    wildcard_list_.AddUniqueAll(entries);
}

void ExceptionInfoProc::LoadSapDefaultExcept() {
    XELD_LOG(LOG_DEBUG, "[Except] -->sap_default_exclusion()");
    for (const char *pattern : kSapPatterns) wildcard_list_.Append(pattern);
    XELD_LOG(LOG_DEBUG, "[Except] <--sap_default_exclusion()");
}
