// Inside of the stand-in scan engine: contexts and their settings, loaded patterns, the ustar
// reader and writer, and the trace. Lock order: the context table, then one context; no lock is
// held while a callback runs, and loaded patterns are immutable once a context holds them.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sk_engine.h"

namespace sk {

using Bytes = std::vector<uint8_t>;

// ---- Trace and test settings (trace.cpp) ----

// One call's trace line, "Name ctx=N key=value ... rc=N", written when XELD_SK_TRACE names a
// file. A call chosen by XELD_SK_FAIL fails with its code before doing anything.
class Call {
public:
    explicit Call(const char *name);
    Call &ctx(SKHandle context) { return num("ctx", context); }
    Call &num(const char *key, int64_t value);
    Call &hex(const char *key, uint64_t value);
    Call &text(const char *key, const char *value);
    Call &note(const std::string &text);  // free text, e.g. the cause of a failure
    int injected() const;                 // the chosen failure code, or 0
    int done(int rc);                     // writes the line; returns rc
    bool tracing() const { return tracing_; }

private:
    const char *name_;
    bool tracing_;
    std::string line_;
};

int64_t encode_delay_ms();            // XELD_SK_ENCODE_DELAY_MS
// XELD_SK_DATA_TYPE "type,subtype": the pair SKResourceDataType answers, each cut to 16 bits.
bool chosen_data_type(int16_t &type, int16_t &subtype);
std::array<uint32_t, 4> version();    // XELD_SK_VERSION "a.b.c.d"

// ---- Patterns (patterns.cpp) ----

struct ListSource {
    int32_t type;  // SK_SOURCE_MAKER_LIST or SK_SOURCE_USER_LIST
    std::string name;
    int32_t action;
};

struct Signature {
    std::string name;
    std::string long_name;
    Bytes bytes;
    std::string major;
    uint16_t action1 = 0, action2 = 0;
    int32_t level = 0;
    bool cleanable = false;
    std::vector<ListSource> sources;  // list sources reported with it
    bool reports_status = false;      // a status reported instead of the detection
    bool status_as_error = false;     //   as a scan error (action 0) rather than an object
    int32_t status = 0;
    int32_t delay_ms = 0;
    std::string hold;  // a file that, while it exists, keeps the object from being reported
    bool short_info = false;  // virus information whose size word leaves the sources out
};

struct TypeRule {
    std::string name;  // a member's name or base name
    int32_t type, subtype;
};

struct Family {
    std::string prefix, file_name;
    int64_t version = 0;
    std::vector<SKMajorType> majors;
    std::vector<Signature> signatures;
    std::vector<TypeRule> types;
};

struct ListEntry {
    std::array<uint8_t, 20> sha1;
    uint32_t action;
    std::string name;
};

// What a context scans with; shared between contexts, never changed once shared.
struct Patterns {
    std::vector<std::shared_ptr<const Family>> families;  // in load order, one per prefix
    std::vector<ListEntry> lists[3];                      // by source type (1, 2)

    const Signature *signature(const std::string &name) const;
    const TypeRule *type_rule(const std::string &name) const;
};

// Reads the text of pattern file file_name ("prefix.NNN"); false with the cause
// ("file:line: ...") in error.
bool parse_patterns(const std::string &text, const std::string &file_name, const std::string &prefix,
                    Family &family, std::string &error);
// Reads one pattern file; false with the cause in error.
bool read_pattern_file(const std::string &directory, const std::string &file_name, const std::string &prefix,
                       Family &family, std::string &error);
// The newest file "prefix.NNN" of a family in directory (highest NNN); false when none.
bool newest_pattern_file(const std::string &directory, const std::string &prefix, std::string &file_name,
                         int32_t &number);
std::vector<std::pair<std::string, int32_t>> pattern_files(const std::string &directory,
                                                           const std::string &prefix);  // newest first

// ---- Contexts (contexts.cpp) ----

struct Settings {
    std::map<uint32_t, int32_t> config;
    std::map<uint32_t, void *> config_ex;
    bool has_platform = false;
    SKPlatformInfo platform = {};
    std::vector<std::string> rule_exclusions;
    std::array<int32_t, SK_FLAG_COUNT> flags{};
    int32_t decompress_layer = SK_MAX_DECOMPRESS_LAYER;
    int32_t ole_layer = SK_MAX_DECOMPRESS_LAYER;
    std::array<int64_t, SK_LIMIT_COUNT> limits{};
    std::array<std::string, SK_PATH_COUNT> paths;
    std::array<std::vector<std::string>, SK_EXT_COUNT> extensions;
    int32_t action = 0;
    std::string pattern_path = ".";
    SKProcessFileCallBack process_file = nullptr;
    SKPreExtractArchFunc pre_extract = nullptr;
    SKPostExtractArchFunc post_extract = nullptr;
    SKOleEmbedCallBackFunc ole_embed = nullptr;

    Settings();
};

struct Context {
    SKHandle handle = 0;
    std::mutex mutex;  // guards settings and patterns
    // Shared with the children made from the context and with the snapshots of running calls, and
    // copied only when changed while shared: every scan makes a child and takes two snapshots, and
    // copying the tables each time was a tenth of a small file's scan.
    std::shared_ptr<Settings> settings;  // set by SKInit
    std::shared_ptr<const Patterns> patterns;
    Settings &own_settings();  // the settings to change (mutex held): copied first when shared
};

// The live context of a handle, or null (the call then fails with SK_RC_BAD_CONTEXT).
std::shared_ptr<Context> find_context(SKHandle handle);

// What one scan or clean works with, copied from its context at the start.
struct Snapshot {
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const Patterns> patterns;
};
bool snapshot(SKHandle handle, Snapshot &out);
// The start of a call on a context: its chosen failure, else SK_RC_BAD_CONTEXT or the snapshot.
int begin(Call &call, SKHandle context, Snapshot &s);

// Engine-wide counters behind the metrics text.
void count_scan(bool detected);

// ---- ustar containers (ustar.cpp) ----

struct TarMember {
    std::array<char, 512> header;
    std::string name;  // prefix/name
    bool regular;      // a file whose content is scanned
    bool deleted = false;
    Bytes content;
};

// A backup file's bytes (SKEncBackupFile) read back: false for anything that is not one, whole.
bool decode_backup_bytes(Bytes bytes, SKBackupFileInfo &info, Bytes &content);

bool is_tar(const Bytes &bytes);
// The members of a ustar archive; false when a header or a member's content is broken.
bool read_tar(const Bytes &bytes, std::vector<TarMember> &members);
// The archive again, without deleted members, each header's size and checksum renewed.
Bytes write_tar(const std::vector<TarMember> &members);

// ---- Objects (scan.cpp) ----

// Data type of an object's bytes: 20 a ustar container, 29 text, 3 any other, -2 empty.
void classify(const Bytes &bytes, int32_t &type, int32_t &subtype);
// Reads the bytes behind a plug-in from its start, at most limit.
bool read_plugin(SKIOPlugIn *plugin, Bytes &bytes, size_t limit);
// An object is held whole in memory: one larger than this (a sparse file of a terabyte) is
// refused with SK_RC_NO_MEMORY instead of exhausting memory.
constexpr size_t kMaxObjectSize = size_t(256) << 20;
// Reads a whole object: SK_RC_OK, SK_RC_IO, or SK_RC_NO_MEMORY above kMaxObjectSize (asked of
// the plug-in's 64-bit size first, so that a huge file is refused unread).
int read_object(SKIOPlugIn *plugin, Bytes &bytes);

}  // namespace sk
