// Resources, scans, data types and clean of the stand-in engine. A scan holds the whole file in
// memory; a container's members are scanned depth first, each before the container itself is
// reported, and a change to a member is written up through every container to the file at once.
#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "engine.h"
#include "sk_file_plugin.h"

namespace sk {
namespace {

// A test's hold on a scan: until the file goes, checked every 10 ms, for at most a minute so that
// a test that never lets go cannot keep a scanning thread forever.
void hold_while_exists(const std::string &path) {
    struct stat st;
    for (int i = 0; i < 6000 && stat(path.c_str(), &st) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- Reading and writing through plug-ins ----

constexpr size_t kTypeSample = 4096;  // bytes a data type is judged by

bool write_through(SKIOPlugIn *plugin, const Bytes &bytes, size_t old_size) {
    bool can_resize = SK_IOPLUGIN_HAS(plugin, cf_SetSize);
    if ((bytes.size() < old_size && !can_resize) || plugin->cf_Seek == NULL || plugin->cf_Write == NULL)
        return false;
    int32_t position;
    if (plugin->cf_Seek(plugin->cf_Handle, 0, &position, SEEK_SET) != 0)
        return false;
    for (size_t at = 0; at < bytes.size();) {
        int32_t count = 0;
        int64_t length = static_cast<int64_t>(std::min<size_t>(bytes.size() - at, 1 << 20));
        if (plugin->cf_Write(plugin->cf_Handle, bytes.data() + at, length, &count) != 0 || count <= 0)
            return false;
        at += static_cast<size_t>(count);
    }
    if (can_resize && plugin->cf_SetSize(plugin->cf_Handle, static_cast<int64_t>(bytes.size())) != 0)
        return false;
    return plugin->cf_Seek(plugin->cf_Handle, 0, &position, SEEK_SET) == 0;
}

// ---- The engine's own plug-in over bytes in memory (members of a container) ----

struct MemoryPlugIn {
    SKIOPlugIn record;  // first
    const Bytes *bytes;
    int64_t position;
};

MemoryPlugIn *memory(int64_t handle) { return reinterpret_cast<MemoryPlugIn *>(static_cast<intptr_t>(handle)); }

int memory_get_size(int64_t handle, int32_t *size) {
    *size = static_cast<int32_t>(memory(handle)->bytes->size());
    return 0;
}

int memory_get_size_ex(int64_t handle, int64_t *size) {
    *size = static_cast<int64_t>(memory(handle)->bytes->size());
    return 0;
}

int memory_seek(int64_t handle, int64_t offset, int32_t *position, int32_t whence) {
    MemoryPlugIn *m = memory(handle);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : whence == SEEK_END ? static_cast<int64_t>(m->bytes->size()) : -1;
    if (base < 0 || base + offset < 0)
        return -1;
    m->position = base + offset;
    if (position != NULL)
        *position = m->position <= INT32_MAX ? static_cast<int32_t>(m->position) : -1;
    return 0;
}

int memory_read(int64_t handle, void *buffer, int64_t size, int32_t *count) {
    MemoryPlugIn *m = memory(handle);
    if (buffer == NULL || size < 0 || count == NULL)
        return -1;
    int64_t left = static_cast<int64_t>(m->bytes->size()) - m->position;
    int64_t n = std::max<int64_t>(0, std::min<int64_t>({size, left, INT32_MAX}));
    if (n > 0)
        memcpy(buffer, m->bytes->data() + m->position, static_cast<size_t>(n));
    m->position += n;
    *count = static_cast<int32_t>(n);
    return 0;
}

int memory_write(int64_t, const void *, int64_t, int32_t *) { return -1; }

void init_memory_plugin(MemoryPlugIn &m, const Bytes &bytes) {
    memset(&m.record, 0, sizeof m.record);
    m.bytes = &bytes;
    m.position = 0;
    m.record.cf_Size = sizeof(SKIOPlugIn);
    m.record.cf_Handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(&m));
    m.record.cf_GetSize = memory_get_size;
    m.record.cf_Seek = memory_seek;
    m.record.cf_Read = memory_read;
    m.record.cf_Write = memory_write;
    m.record.cf_GetSizeEx = memory_get_size_ex;
}

// ---- Resources ----

// What a resource handle's engine part points at; members carry the type the engine gave them.
struct EngineResource {
    SKResourceHandle handle;  // first
    bool opened;              // made by SKOpenResource, freed by SKCloseResource
    SKIOPlugIn *owned;        // the plug-in over a path resource
    bool typed;
    int32_t type, subtype;
    MemoryPlugIn memory;
};

EngineResource *engine_part(SKResourceHandle *handle) {
    return handle != NULL ? static_cast<EngineResource *>(handle->rh_Engine) : nullptr;
}

// ---- Detections ----

std::string base_name(const std::string &name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string extension(const std::string &name) {
    std::string base = base_name(name);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return tolower(ch); });
    return ext;
}

// The naming rule of an embedded OLE object: a member below a folder named "ole".
bool is_ole_object(const std::string &name) { return name.compare(0, 4, "ole/") == 0 || name.find("/ole/") != std::string::npos; }

// memmem: every object is searched for every signature, and a byte-wise search was most of a
// scan's time. An empty object has no data pointer to hand it.
bool contains(const Bytes &bytes, const Bytes &needle) {
    return !needle.empty() && needle.size() <= bytes.size() &&
           memmem(bytes.data(), bytes.size(), needle.data(), needle.size()) != NULL;
}

std::array<uint8_t, 20> sha1(const Bytes &bytes) {
    std::array<uint8_t, 20> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), NULL);
    return digest;
}

// The first signature of the patterns found in bytes; with cleanable_only, only cleanable ones.
const Signature *find_signature(const Patterns &p, const Bytes &bytes, bool detections_only, bool cleanable_only) {
    for (const auto &family : p.families)
        for (const Signature &sig : family->signatures) {
            if (detections_only && sig.reports_status)
                continue;
            if (cleanable_only && !sig.cleanable)
                continue;
            if (contains(bytes, sig.bytes))
                return &sig;
        }
    return nullptr;
}

bool has_lists(const Patterns &p) { return !p.lists[1].empty() || !p.lists[2].empty(); }

std::vector<const ListEntry *> list_hits(const Patterns &p, const std::array<uint8_t, 20> &digest, std::vector<int32_t> &types) {
    std::vector<const ListEntry *> hits;
    for (int32_t type : {SK_SOURCE_MAKER_LIST, SK_SOURCE_USER_LIST})
        for (const ListEntry &e : p.lists[type])
            if (e.sha1 == digest) {
                hits.push_back(&e);
                types.push_back(type);
                break;
            }
    return hits;
}

// Whether a member is scanned: the archive extension tables pick all but the excluded, or only
// the listed ones. Containers are always opened so that their members can be picked.
bool picked(const Settings &s, const std::string &name) {
    std::string ext = extension(name);
    auto listed = [&](int table) {
        const auto &entries = s.extensions[table];
        return std::find(entries.begin(), entries.end(), ext) != entries.end();
    };
    return s.flags[SK_FLAG_PROCESS_ALL_FILES_IN_ARC] ? !listed(SK_EXT_ARC_PROCESS_EXCLUDE) : listed(SK_EXT_ARC_PROCESS);
}

// Removes every cleanable signature (recursing into containers, which are rebuilt); false when
// a detection would remain, bytes then unchanged.
bool clean_bytes(const Snapshot &s, Bytes &bytes, int32_t layer, bool &changed) {
    const Patterns &p = *s.patterns;
    Bytes work = bytes;
    bool work_changed = false;
    if (layer < s.settings->decompress_layer && is_tar(work)) {
        std::vector<TarMember> members;
        if (!read_tar(work, members))
            return false;
        for (TarMember &m : members) {
            if (!m.regular || (!is_tar(m.content) && !picked(*s.settings, m.name)))
                continue;
            if (!clean_bytes(s, m.content, layer + 1, work_changed))
                return false;
        }
        if (work_changed)
            work = write_tar(members);
    } else {
        while (const Signature *sig = find_signature(p, work, true, true)) {
            for (auto at = std::search(work.begin(), work.end(), sig->bytes.begin(), sig->bytes.end()); at != work.end();
                 at = std::search(work.begin(), work.end(), sig->bytes.begin(), sig->bytes.end()))
                work.erase(at, at + static_cast<std::ptrdiff_t>(sig->bytes.size()));
            work_changed = true;
        }
        if (find_signature(p, work, true, false) != nullptr)
            return false;
    }
    std::vector<int32_t> types;
    if (has_lists(p) && !list_hits(p, sha1(work), types).empty())
        return false;  // a file the lists name has no part to cut away
    if (work_changed) {
        bytes.swap(work);
        changed = true;
    }
    return true;
}

// ---- One scan ----

struct Object {
    std::string name;  // the path for the file, a member's name in its container
    Bytes bytes;
    int32_t layer = 0;
    int32_t type = -2, subtype = -2;
    Object *parent = nullptr;
    size_t index = 0;  // in the parent's members
    bool opened = false;
    bool deleted = false;
    std::vector<TarMember> members;
};

void object_type(const Patterns &p, Object &o) {
    classify(o.bytes, o.type, o.subtype);
    if (const TypeRule *rule = p.type_rule(o.layer == 0 ? base_name(o.name) : o.name)) {
        o.type = rule->type;
        o.subtype = rule->subtype;
    }
}

class Scanner {
public:
    Scanner(SKHandle context, const Snapshot &s, const std::string &path, SKIOPlugIn *plugin, void *user, size_t size)
        : context_(context), s_(s), path_(path), plugin_(plugin), user_(user), file_size_(size) {}

    int scan(Object &o);
    bool detected() const { return detected_; }

private:
    int report(Object &o, int32_t status, int32_t action, SKVirusInfo *info);
    int report_object(Object &o);
    int act(Object &o, int32_t action);
    int commit(Object &o, bool write);
    int notify(Object &o, int32_t time, int32_t status, int32_t *action, SKVirusInfo *info);

    SKHandle context_;
    const Snapshot &s_;
    std::string path_;
    SKIOPlugIn *plugin_;
    void *user_;
    size_t file_size_;
    bool detected_ = false;
    std::string chain_[SK_MAX_CHAIN];
    int32_t types_[SK_MAX_CHAIN] = {}, subtypes_[SK_MAX_CHAIN] = {};
};

int Scanner::notify(Object &o, int32_t time, int32_t status, int32_t *action, SKVirusInfo *info) {
    if (s_.settings->process_file == nullptr)
        return 0;
    SKPFCB pfcb = {};
    pfcb.pf_Status = status;
    pfcb.pf_Layer = o.layer;
    pfcb.pf_UserData = user_;
    for (int32_t i = 0; i <= o.layer; i++) {
        pfcb.pf_ChainName[i] = chain_[i].c_str();
        pfcb.pf_DataType[i] = types_[i];
        pfcb.pf_DataSubType[i] = subtypes_[i];
    }
    pfcb.pf_FileName = o.name.c_str();
    pfcb.pf_FilePath = path_.c_str();
    pfcb.pf_VirusInfo = info;
    return s_.settings->process_file(context_, &pfcb, time, action);
}

int Scanner::scan(Object &o) {
    chain_[o.layer] = o.name;
    types_[o.layer] = o.type;
    subtypes_[o.layer] = o.subtype;
    if (o.layer < s_.settings->decompress_layer && is_tar(o.bytes)) {
        if (!read_tar(o.bytes, o.members)) {
            int32_t action = SK_ACTION_UNCHANGE;
            return notify(o, SK_TIME_SCAN, SK_RC_CORRUPT_ARCHIVE, &action, nullptr);
        }
        o.opened = true;
        const Settings &st = *s_.settings;
        bool extract = st.pre_extract == nullptr || st.pre_extract(context_, path_.c_str(), o.name.c_str(), user_) == 0;
        for (size_t i = 0; extract && i < o.members.size(); i++) {
            const TarMember &m = o.members[i];
            if (!m.regular || (!is_tar(m.content) && !picked(st, m.name)))
                continue;
            Object child;
            child.name = m.name;
            child.bytes = m.content;
            child.layer = o.layer + 1;
            child.parent = &o;
            child.index = i;
            object_type(*s_.patterns, child);
            if (st.ole_embed != nullptr && is_ole_object(child.name)) {
                std::string own = base_name(child.name);
                SKOleInfo ole = {child.layer, SK_RESOURCE_PLUGIN, child.type, child.subtype, own.c_str()};
                st.ole_embed(context_, &ole, user_);
            }
            if (st.post_extract != nullptr) {
                EngineResource r = {};
                init_memory_plugin(r.memory, child.bytes);
                r.handle = {child.type, child.subtype, &r.memory.record, &r};
                r.typed = true;
                r.type = child.type;
                r.subtype = child.subtype;
                SKResource resource = {path_.c_str(), child.name.c_str(), &r.handle, SK_RESOURCE_PLUGIN};
                if (st.post_extract(context_, &resource, user_) != 0)
                    continue;
            }
            if (int rc = scan(child))
                return rc;
        }
    }
    return report_object(o);
}

// Reports the object at time 1 and carries out what the callbacks tell.
int Scanner::report_object(Object &o) {
    const Patterns &p = *s_.patterns;
    const Signature *sig = o.opened ? nullptr : find_signature(p, o.bytes, false, false);
    if (sig != nullptr && sig->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sig->delay_ms));
    if (sig != nullptr && !sig->hold.empty())
        hold_while_exists(sig->hold);
    if (sig != nullptr && sig->reports_status) {
        int32_t action = sig->status_as_error ? SK_ACTION_UNCHANGE : SK_ACTION_NONE;
        return report(o, sig->status, action, nullptr);
    }
    std::vector<SKDetectSource> sources;
    std::array<uint8_t, 20> digest{};
    bool digested = false;
    auto source = [&](int32_t type, const char *name, int32_t action) {
        if (!digested) {
            digest = sha1(o.bytes);
            digested = true;
        }
        SKDetectSource ds = {1, type, name, {}, action};
        memcpy(ds.ds_SHA1, digest.data(), 20);
        sources.push_back(ds);
    };
    if (sig != nullptr) {
        source(SK_SOURCE_PATTERN, sig->long_name.empty() ? nullptr : sig->long_name.c_str(), 0);
        for (const ListSource &ls : sig->sources)
            source(ls.type, ls.name.c_str(), ls.action);
    }
    std::vector<int32_t> hit_types;
    std::vector<const ListEntry *> hits;
    if (has_lists(p))
        hits = list_hits(p, sha1(o.bytes), hit_types);
    for (size_t i = 0; i < hits.size(); i++)
        source(hit_types[i], hits[i]->name.c_str(), static_cast<int32_t>(hits[i]->action));
    if (sources.empty())
        return report(o, 0, SK_ACTION_NONE, nullptr);
    detected_ = true;
    SKVirusInfo info = {};
    info.vi_Size = sig != nullptr && sig->short_info ? 24 : sizeof(SKVirusInfo);
    info.vi_Level = sig != nullptr ? sig->level : 0;
    info.vi_Name = sig != nullptr ? sig->name.c_str() : hits[0]->name.c_str();
    info.vi_Sources = sources.data();
    info.vi_SourceCount = static_cast<int32_t>(sources.size());
    return report(o, 1, SK_ACTION_NONE, &info);
}

bool engine_action(int32_t action) {
    return action == SK_ACTION_CLEAN || action == SK_ACTION_DELETE || action == SK_ACTION_PASS;
}

int Scanner::report(Object &o, int32_t status, int32_t action, SKVirusInfo *info) {
    if (int rc = notify(o, SK_TIME_SCAN, status, &action, info))
        return rc;
    if (!engine_action(action))
        return 0;
    int32_t second = action;
    int rc = notify(o, SK_TIME_ACTION, act(o, action), &second, info);
    if (rc != 1)
        return rc;
    int32_t third = second;
    return notify(o, SK_TIME_ACTION2, act(o, second), &third, info);
}

// Does an action on an object; the status the callbacks are told. An action whose change
// cannot be written is undone in memory too, so later reports see the file as it is.
int Scanner::act(Object &o, int32_t action) {
    if (o.deleted)
        return SK_RC_FAILED;
    switch (action) {
    case SK_ACTION_PASS:
        return SK_RC_OK;
    case SK_ACTION_CLEAN: {
        Bytes before = o.bytes;
        bool changed = false;
        if (!clean_bytes(s_, o.bytes, o.layer, changed))
            return SK_RC_CANNOT_CLEAN;
        if (!changed)
            return SK_RC_OK;
        int rc = commit(o, true);
        if (rc != SK_RC_OK) {
            o.bytes.swap(before);
            commit(o, false);
        }
        if (o.opened)
            read_tar(o.bytes, o.members);
        return rc;
    }
    case SK_ACTION_DELETE: {
        if (o.parent == nullptr) {
            if (!SK_IOPLUGIN_HAS(plugin_, cf_Replace))
                return SK_RC_FAILED;
            if (int rc = plugin_->cf_Replace(plugin_->cf_Handle, NULL))
                return rc;
            o.deleted = true;
            return SK_RC_OK;
        }
        TarMember &member = o.parent->members[o.index];
        member.deleted = true;
        o.parent->bytes = write_tar(o.parent->members);
        int rc = commit(*o.parent, true);
        if (rc != SK_RC_OK) {
            member.deleted = false;
            o.parent->bytes = write_tar(o.parent->members);
            commit(*o.parent, false);
        }
        o.deleted = rc == SK_RC_OK;
        return rc;
    }
    default:
        return SK_RC_BAD_PARAMETER;
    }
}

// Puts an object's bytes into its container, and so on up to the file, which is written when
// write is set.
int Scanner::commit(Object &o, bool write) {
    if (o.parent != nullptr) {
        o.parent->members[o.index].content = o.bytes;
        o.parent->bytes = write_tar(o.parent->members);
        return commit(*o.parent, write);
    }
    if (!write)
        return SK_RC_OK;
    if (!write_through(plugin_, o.bytes, file_size_))
        return SK_RC_IO;
    file_size_ = o.bytes.size();
    return SK_RC_OK;
}

}  // namespace

namespace {

// C0 controls but the blanks TAB, LF, VT, FF and CR; NUL among them. DEL is no control here.
bool is_control(unsigned c) { return c < 0x20 && (c < '\t' || c > '\r'); }

// Text in an ASCII-compatible charset: no control byte, whatever the bytes of 0x80 and above
// (UTF-8, the ISO-8859 and Windows code pages, Shift_JIS, GB18030, EUC-KR, or a mix pasted
// together; no charset is checked). Sixteen bytes a step: the sample of every file is judged
// twice (its data type, then its scan), and byte by byte that was a fifth of a small file's scan.
bool is_ascii_compatible_text(const uint8_t *p, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    // Bytes shifted by 0x80 compare as signed: below 0x20 is below 0xa0 shifted, and the blanks
    // 9-13 less 9 are below 5 shifted.
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    const __m128i tab = _mm_set1_epi8('\t'), blanks = _mm_set1_epi8(static_cast<char>(5 ^ 0x80));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i below = _mm_cmplt_epi8(_mm_xor_si128(v, shift), space);
        const __m128i blank = _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(v, tab), shift), blanks);
        if (_mm_movemask_epi8(_mm_andnot_si128(blank, below)) != 0)
            return false;
    }
#endif
    for (; i < n; i++)
        if (is_control(p[i]))
            return false;
    return true;
}

enum class TextEncoding { kNone, kAsciiCompatible, kUtf16le, kUtf16be };

unsigned unit16(const uint8_t *p, bool le) { return le ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; }

// UTF-16 text: no control unit, surrogates in pairs (one the sample cuts, cut: the object goes
// on past it, counts as paired), no non-character U+FFFE / U+FFFF.
bool is_utf16_text(const uint8_t *p, size_t n, bool le, bool cut) {
    n &= ~static_cast<size_t>(1);
    for (size_t i = 0; i < n; i += 2) {
        const unsigned u = unit16(p + i, le);
        if (is_control(u)) {
            return false;
        } else if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 2 >= n)
                return cut;
            const unsigned low = unit16(p + i + 2, le);
            if (low < 0xdc00 || low > 0xdfff)
                return false;
            i += 2;
        } else if ((u >= 0xdc00 && u <= 0xdfff) || u == 0xfffe || u == 0xffff) {
            return false;
        }
    }
    return true;
}

// The encoding a text sample is in, with the bytes of its byte-order mark; kNone for no text.
// UTF-16 is told by its mark or, without one, by ASCII's NUL in its first unit; a sample that is
// no UTF-16 is text when it is ASCII-compatible, the UTF-8 mark passed over.
TextEncoding text_encoding(const uint8_t *p, size_t n, bool cut, size_t &mark) {
    mark = 0;
    bool le;
    if (n >= 2 && ((p[0] == 0xff && p[1] == 0xfe) || (p[0] == 0xfe && p[1] == 0xff))) {
        mark = 2;
        le = p[0] == 0xff;
    } else if (n >= 2 && p[1] == 0 && p[0] < 0x80 && !is_control(p[0])) {
        le = true;
    } else if (n >= 2 && p[0] == 0 && p[1] < 0x80 && !is_control(p[1])) {
        le = false;
    } else {
        if (!is_ascii_compatible_text(p, n))
            return TextEncoding::kNone;
        if (n >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf)
            mark = 3;
        return TextEncoding::kAsciiCompatible;
    }
    if (is_utf16_text(p + mark, n - mark, le, cut))
        return le ? TextEncoding::kUtf16le : TextEncoding::kUtf16be;
    mark = 0;
    return is_ascii_compatible_text(p, n) ? TextEncoding::kAsciiCompatible : TextEncoding::kNone;
}

// Whether the first non-blank character after the mark opens a tag, read in the text's encoding.
bool starts_with_tag(const uint8_t *p, size_t n, TextEncoding e, size_t mark) {
    const size_t unit = e == TextEncoding::kAsciiCompatible ? 1 : 2;
    for (size_t i = mark; i + unit <= n; i += unit) {
        const unsigned c = unit == 1 ? p[i] : unit16(p + i, e == TextEncoding::kUtf16le);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        return c == '<';
    }
    return false;
}

}  // namespace

void classify(const Bytes &bytes, int32_t &type, int32_t &subtype) {
    subtype = 0;
    if (bytes.empty()) {
        type = subtype = -2;
        return;
    }
    if (is_tar(bytes)) {
        type = 20;
        return;
    }
    // The signatures the content inspection routes by; subtype -1: none given.
    static const struct {
        const char *magic;
        size_t size;
        int32_t type;
    } kSignatures[] = {{"%PDF-", 5, 6015}, {"GIF87a", 6, 6005}, {"GIF89a", 6, 6005}, {"\xFF\xD8\xFF", 3, 4002}};
    for (const auto &sig : kSignatures) {
        if (bytes.size() >= sig.size && std::equal(sig.magic, sig.magic + sig.size, bytes.begin(),
                                                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
            type = sig.type;
            subtype = -1;
            return;
        }
    }
    const size_t n = std::min(bytes.size(), kTypeSample);
    size_t mark;
    const TextEncoding e = text_encoding(bytes.data(), n, bytes.size() > n, mark);
    type = e != TextEncoding::kNone ? 29 : 3;
    if (e != TextEncoding::kNone && starts_with_tag(bytes.data(), n, e, mark)) {
        type = 28;
        subtype = 1;
    }
}

bool read_plugin(SKIOPlugIn *plugin, Bytes &bytes, size_t limit) {
    bytes.clear();
    if (plugin == NULL || plugin->cf_Seek == NULL || plugin->cf_Read == NULL)
        return false;
    int32_t position;
    if (plugin->cf_Seek(plugin->cf_Handle, 0, &position, SEEK_SET) != 0)
        return false;
    uint8_t block[65536];
    while (bytes.size() < limit) {
        int32_t got = 0;
        int64_t want = static_cast<int64_t>(std::min(sizeof block, limit - bytes.size()));
        if (plugin->cf_Read(plugin->cf_Handle, block, want, &got) != 0 || got < 0 || got > want)
            return false;
        if (got == 0)
            break;
        bytes.insert(bytes.end(), block, block + got);
    }
    return plugin->cf_Seek(plugin->cf_Handle, 0, &position, SEEK_SET) == 0;
}

int read_object(SKIOPlugIn *plugin, Bytes &bytes) {
    bytes.clear();
    int64_t size = 0;
    if (plugin != NULL && plugin->cf_Size >= offsetof(SKIOPlugIn, cf_GetSizeEx) + sizeof plugin->cf_GetSizeEx &&
        plugin->cf_GetSizeEx != NULL && plugin->cf_GetSizeEx(plugin->cf_Handle, &size) == 0 &&
        size > static_cast<int64_t>(kMaxObjectSize))
        return SK_RC_NO_MEMORY;
    // Without a size (or one that grew since), the read stops one byte past the bound.
    if (!read_plugin(plugin, bytes, kMaxObjectSize + 1))
        return SK_RC_IO;
    if (bytes.size() > kMaxObjectSize) {
        Bytes().swap(bytes);
        return SK_RC_NO_MEMORY;
    }
    return SK_RC_OK;
}

}  // namespace sk

using namespace sk;

extern "C" {

int SKOpenResource(void *source, int32_t type, int32_t mode, int32_t reserved1, int32_t reserved2,
                   SKResourceHandle **handle) {
    Call call("SKOpenResource");
    call.num("type", type).num("mode", mode);
    (void)reserved1;
    (void)reserved2;
    if (int rc = call.injected())
        return call.done(rc);
    if (source == NULL || handle == NULL || (type != SK_RESOURCE_PLUGIN && type != SK_RESOURCE_PATH))
        return call.done(SK_RC_BAD_PARAMETER);
    SKIOPlugIn *plugin = NULL, *owned = NULL;
    if (type == SK_RESOURCE_PATH) {
        call.text("path", static_cast<const char *>(source));
        owned = plugin = sk_file_plugin_open(static_cast<const char *>(source), NULL);
        if (plugin == NULL)
            return call.done(SK_RC_IO);
    } else {
        plugin = static_cast<SKIOPlugIn *>(source);
    }
    EngineResource *r = new EngineResource();
    r->handle = {-1, -1, plugin, r};
    r->opened = true;
    r->owned = owned;
    *handle = &r->handle;
    return call.done(SK_RC_OK);
}

int SKCloseResource(SKResourceHandle *handle) {
    Call call("SKCloseResource");
    if (int rc = call.injected())
        return call.done(rc);
    EngineResource *r = engine_part(handle);
    if (r == nullptr || !r->opened)
        return call.done(SK_RC_BAD_PARAMETER);
    if (r->owned != NULL)
        r->owned->cf_Release(r->owned);
    delete r;
    return call.done(SK_RC_OK);
}

int SKScanResource(SKHandle context, SKResource *resource, void *user) {
    Call call("SKScanResource");
    call.ctx(context);
    Snapshot s;
    if (int rc = begin(call, context, s))
        return call.done(rc);
    if (resource == NULL || (resource->r_Handle == NULL && resource->r_Path == NULL))
        return call.done(SK_RC_BAD_PARAMETER);
    std::string path = resource->r_Path != NULL ? resource->r_Path : resource->r_Name != NULL ? resource->r_Name : "";
    call.text("path", path.c_str()).num("type", resource->r_Type);
    if (!s.patterns || s.patterns->families.empty())
        return call.done(SK_RC_NO_PATTERN);
    SKIOPlugIn *plugin = resource->r_Handle != NULL ? resource->r_Handle->rh_PlugIn : NULL;
    SKIOPlugIn *owned = NULL;
    if (plugin == NULL)
        owned = plugin = sk_file_plugin_open(path.c_str(), NULL);
    Object top;
    top.name = path;
    int rc = plugin != NULL ? read_object(plugin, top.bytes) : SK_RC_IO;
    if (rc == SK_RC_NO_MEMORY)
        call.note("object above " + std::to_string(kMaxObjectSize) + " bytes");
    if (rc == SK_RC_OK) {
        object_type(*s.patterns, top);
        Scanner scanner(context, s, path, plugin, user, top.bytes.size());
        rc = scanner.scan(top);
        count_scan(scanner.detected());
        call.num("detected", scanner.detected());
    }
    if (owned != NULL)
        owned->cf_Release(owned);
    return call.done(rc);
}

int SKResourceDataType(SKHandle context, void *source, int32_t type, int32_t reserved1, int32_t reserved2,
                       int16_t data_type[2]) {
    Call call("SKResourceDataType");
    call.ctx(context).num("type", type);
    (void)reserved1;
    (void)reserved2;
    if (int rc = call.injected())
        return call.done(rc);
    if (!find_context(context))
        return call.done(SK_RC_BAD_CONTEXT);
    if (source == NULL || data_type == NULL || type != SK_RESOURCE_PLUGIN)
        return call.done(SK_RC_BAD_PARAMETER);
    Bytes sample;
    if (!read_plugin(static_cast<SKIOPlugIn *>(source), sample, kTypeSample + 1))
        return call.done(SK_RC_IO);
    int32_t t, sub;
    classify(sample, t, sub);
    int16_t chosen_t, chosen_sub;
    if (chosen_data_type(chosen_t, chosen_sub)) {
        t = chosen_t;
        sub = chosen_sub;
    }
    data_type[0] = static_cast<int16_t>(t);
    data_type[1] = static_cast<int16_t>(sub);
    call.num("dt", t).num("sub", sub);
    return call.done(t == -2 ? SK_RC_NOT_FOUND : SK_RC_OK);
}

int SKDataTypeFD(SKHandle context, SKResourceHandle *handle) {
    Call call("SKDataTypeFD");
    call.ctx(context);
    if (int rc = call.injected())
        return call.done(rc);
    if (!find_context(context))
        return call.done(SK_RC_BAD_CONTEXT);
    EngineResource *r = engine_part(handle);
    if (r == nullptr)
        return call.done(SK_RC_BAD_PARAMETER);
    int32_t t = r->type, sub = r->subtype;
    if (!r->typed) {
        Bytes sample;
        if (!read_plugin(handle->rh_PlugIn, sample, kTypeSample + 1))
            return call.done(SK_RC_IO);
        classify(sample, t, sub);
    }
    handle->rh_DataType = t;
    handle->rh_DataSubType = sub;
    return call.num("dt", t).num("sub", sub).done(SK_RC_OK);
}

int SKCleanVirus(SKHandle context, const char *path, int32_t reserved1, int32_t reserved2, int32_t reserved3) {
    Call call("SKCleanVirus");
    call.ctx(context).text("path", path);
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    Snapshot s;
    if (int rc = begin(call, context, s))
        return call.done(rc);
    if (path == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    if (!s.patterns || s.patterns->families.empty())
        return call.done(SK_RC_NO_PATTERN);
    SKIOPlugIn *plugin = sk_file_plugin_open(path, NULL);
    Bytes bytes;
    const int read = plugin != NULL ? read_object(plugin, bytes) : SK_RC_IO;
    if (read != SK_RC_OK) {
        if (plugin != NULL)
            plugin->cf_Release(plugin);
        return call.done(read);
    }
    size_t old_size = bytes.size();
    bool changed = false;
    int rc = SK_RC_OK;
    if (!clean_bytes(s, bytes, 0, changed))
        rc = SK_RC_FAILED;
    else if (changed && !write_through(plugin, bytes, old_size))
        rc = SK_RC_IO;
    plugin->cf_Release(plugin);
    return call.num("changed", changed).done(rc);
}

}  // extern "C"
