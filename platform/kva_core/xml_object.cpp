// Agent core stand-in: reading and writing of the XML object bases. expat parses, and its events
// fill the objects as their elements come, without a tree of the document; the writer is our own
// so that attribute values escape every character a reader would normalise.
#include "kva_core/xml_object.h"

#include <glib.h>
#include <expat.h>
#include <wx/log.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace KvaCore {

namespace {

std::string Utf8(const wxString &text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

const char *KindName(_PrimitiveType type) {
    switch (type) {
    case PT_INT32: return "32-bit integer";
    case PT_INT64: return "64-bit integer";
    case PT_BOOL: return "boolean";
    case PT_STRING: return "UTF-8 text";
    }
    return "value";
}

// Decimal only, the whole text, within [min, max].
bool ParseInteger(const char *text, long long min, long long max, long long *value) {
    if (*text == '\0' || g_ascii_isspace(*text))
        return false;
    char *end = nullptr;
    errno = 0;
    long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// An element may carry at most this many attributes, and the elements of a document need at most
// kMaxAttributeComparisons comparisons of attribute names in all, n(n-1)/2 for an element of n:
// bounds of a reader that compares each new attribute with all earlier ones, kept so that what a
// push may hold does not depend on the reader; the largest class registers 100 attributes, the
// largest a push reads 78, and 190,000 suspicious objects need 5 million comparisons.
const size_t kMaxAttributesPerElement = 128;
const uint64_t kMaxAttributeComparisons = 1u << 25;
// A pushed document may hold at most this many elements: one for every 64 bytes of the 32 MiB of
// a push. Every real list entry carries its identifying value and is longer (the shortest, a
// command line exception or a certificate by its SHA-1, take 73 and 88 bytes; a suspicious object
// with every attribute about 200), so the largest real list fits whatever its kind. An element the
// reader does not know costs nothing past its bytes; one it knows costs its object.
const size_t kMaxElements = 1u << 19;

const char *Find(const char *from, const char *end, const char *what) {
    const size_t n = strlen(what);
    for (const char *p = from; end - p >= static_cast<ptrdiff_t>(n); p++) {
        p = static_cast<const char *>(memchr(p, what[0], static_cast<size_t>(end - p)));
        if (p == nullptr || end - p < static_cast<ptrdiff_t>(n))
            return end;
        if (memcmp(p, what, n) == 0)
            return p;
    }
    return end;
}

// A character XML text may hold: expat refuses any other, raw or by reference.
bool IsXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the UTF-8 character at p (before end) and its value; 0 when the bytes are no
// character (a broken or overlong sequence, a surrogate, beyond U+10FFFF).
size_t Utf8Char(const unsigned char *p, const unsigned char *end, uint32_t *c) {
    const size_t n = p[0] < 0x80 ? 1 : p[0] < 0xc2 ? 0 : p[0] < 0xe0 ? 2 : p[0] < 0xf0 ? 3 : p[0] < 0xf5 ? 4 : 0;
    if (n == 0 || static_cast<size_t>(end - p) < n)
        return 0;
    uint32_t value = n == 1 ? p[0] : p[0] & (0x7f >> n);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[n] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
        return 0;
    *c = value;
    return n;
}

// Hands a document to expat, each attribute value of a start tag reworded so
// that expat reads it as the agent meant it: a raw tab or line end stays one (expat would turn
// it into a space; a line end is "\r\n", "\r" or "\n", read as "\n"), and a value holding what
// is no XML text (bytes that are no UTF-8 character, a character XML does not allow, raw or by
// reference, or a reference to no character at all) is given as '?'s and its ordinal (the how
// many-th attribute value of the document's start tags) noted in poisoned: that attribute keeps
// its default. Comments, CDATA, declarations and end tags go as they are.
class XmlFeeder {
public:
    XmlFeeder(XML_Parser parser, std::vector<size_t> *poisoned) : m_parser(parser), m_poisoned(poisoned) {}

    // False when expat refused the document or was stopped. A document with nothing to reword
    // (every real one) goes to expat whole, which then reads even a long value where it lies;
    // given a slice at a time, it would copy a value cut across slices into a buffer of its own.
    bool Feed(const std::string &text) {
        m_dry = true;
        Walk(text);
        m_dry = false;
        if (!m_reworded && text.size() <= INT_MAX) {
            m_ok = XML_Parse(m_parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
            return m_ok;
        }
        Walk(text);
        if (m_ok)
            Flush(true);
        return m_ok;
    }

private:
    void Walk(const std::string &text) {
        const char *p = text.data();
        const char *const end = p + text.size();
        m_putFrom = p;
        m_values = 0;
        while (p < end && m_ok) {
            const char *const lt = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)));
            if (lt == nullptr)
                break;
            p = lt + 1;
            const char *skipTo = nullptr;
            if (end - p >= 3 && memcmp(p, "!--", 3) == 0)
                skipTo = "-->";
            else if (end - p >= 8 && memcmp(p, "![CDATA[", 8) == 0)
                skipTo = "]]>";
            else if (p < end && *p == '?')
                skipTo = "?>";
            else if (p < end && (*p == '!' || *p == '/'))
                skipTo = ">";
            if (skipTo != nullptr) {
                const char *close = Find(p, end, skipTo);
                p = close == end ? end : close + strlen(skipTo);
                continue;
            }
            // A start tag: its values reworded, the rest as it is.
            while (p < end && *p != '>' && m_ok) {
                if (*p != '"' && *p != '\'') {
                    p++;
                    continue;
                }
                const char *close = static_cast<const char *>(memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
                if (close == nullptr)
                    break;  // expat refuses the unclosed value
                Put(p + 1);
                Value(p + 1, close);
                p = close + 1;
            }
        }
        Put(end);
    }

    // Copies what lies between the last byte handed on and to.
    void Put(const char *to) {
        if (to > m_putFrom)
            Append(m_putFrom, static_cast<size_t>(to - m_putFrom));
        m_putFrom = to;
    }
    void Append(const char *bytes, size_t n) {
        if (m_dry)
            return;
        m_slice.append(bytes, n);
        if (m_slice.size() >= kSlice)
            Flush(false);
    }
    void Flush(bool last) {
        if (m_ok && XML_Parse(m_parser, m_slice.data(), static_cast<int>(m_slice.size()), last) != XML_STATUS_OK)
            m_ok = false;
        m_slice.clear();
    }

    // One attribute value's bytes [from, to), without its quotes.
    void Value(const char *from, const char *to) {
        const size_t ordinal = m_values++;
        bool poisoned = false;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(from);
        const unsigned char *const end = reinterpret_cast<const unsigned char *>(to);
        const unsigned char *plain = p;  // start of the bytes copied as they are
        auto flushPlain = [&](const unsigned char *upTo) {
            if (upTo > plain)
                Append(reinterpret_cast<const char *>(plain), static_cast<size_t>(upTo - plain));
        };
        while (p < end) {
            const unsigned char c = *p;
            if (c >= 0x20 && c < 0x80 && c != '&') {
                p++;
                continue;
            }
            size_t n = 0;
            const char *word = nullptr;
            uint32_t value = 0;
            if (c == '\t') {
                n = 1, word = "&#9;";
            } else if (c == '\n') {
                n = 1, word = "&#10;";
            } else if (c == '\r') {
                n = p + 1 < end && p[1] == '\n' ? 2 : 1, word = "&#10;";
            } else if (c == '&') {
                n = Reference(p, end, &poisoned);
                if (n == 0) {
                    p++;
                    continue;  // an entity, a reference to a character, or a stray '&': expat's
                }
                word = "?";
            } else if ((n = Utf8Char(p, end, &value)) != 0 && IsXmlChar(value)) {
                p += n;
                continue;
            } else {
                n = n == 0 ? 1 : n;
                poisoned = true;
                word = "?";
            }
            m_reworded = true;
            flushPlain(p);
            Append(word, strlen(word));
            p += n;
            plain = p;
        }
        flushPlain(end);
        m_putFrom = to;
        if (poisoned && m_poisoned != nullptr && m_dry)
            m_poisoned->push_back(ordinal);
    }

    // The length of a character reference at p to what is no XML character ("&#0;", "&#x;",
    // digits beyond U+10FFFF, a surrogate, a control), setting *poisoned; 0 for anything else.
    static size_t Reference(const unsigned char *p, const unsigned char *end, bool *poisoned) {
        const unsigned char *q = p + 1;
        if (q >= end || *q++ != '#')
            return 0;
        const bool hex = q < end && *q == 'x';
        q += hex ? 1 : 0;
        uint32_t value = 0;
        for (; q < end && (hex ? g_ascii_isxdigit(*q) : g_ascii_isdigit(*q)); q++)
            value = std::min<uint32_t>(0x110000, value * (hex ? 16 : 10) +
                                                     static_cast<uint32_t>(g_ascii_xdigit_value(*q)));
        if (q >= end || *q != ';' || IsXmlChar(value))
            return 0;
        *poisoned = true;
        return static_cast<size_t>(q + 1 - p);
    }

    static constexpr size_t kSlice = 1 << 16;
    XML_Parser m_parser;
    std::vector<size_t> *m_poisoned;
    std::string m_slice;
    const char *m_putFrom = nullptr;
    size_t m_values = 0;
    bool m_ok = true;
    bool m_dry = false;       // only looking for what to reword
    bool m_reworded = false;  // a value was
};

// The reason of this thread's last read that failed: a caller that switched wx logging off
// (the bridge does during a request) still has it for its own line.
thread_local std::string lastReadError;

// Logs a failed read's reason through wx and keeps it; gives the read's result.
int ReadFailed(int result, const std::string &why) {
    lastReadError = why;
    wxLogWarning("XML object: %s", why.c_str());
    return result;
}

// Valid UTF-8 decoded a slice at a time into its string: wx's conversion of a whole long value
// would hold a second copy of its wide characters (4 bytes each) until the string took them.
void AssignUtf8(wxString &to, const char *text) {
    const ptrdiff_t kSlice = 65536;
    const size_t length = strlen(text);
    if (static_cast<ptrdiff_t>(length) <= kSlice) {
        to = wxString::FromUTF8Unchecked(text, length);
        return;
    }
    to.clear();
    to.reserve(static_cast<size_t>(g_utf8_strlen(text, static_cast<gssize>(length))));
    for (const char *p = text, *const end = text + length; p < end;) {
        const char *cut = p + std::min(kSlice, end - p);
        while (cut < end && (static_cast<unsigned char>(*cut) & 0xc0) == 0x80)
            cut--;  // not inside a character
        to += wxString::FromUTF8Unchecked(p, static_cast<size_t>(cut - p));
        p = cut;
    }
}

bool ParseBool(const char *text, bool *value) {
    if (g_ascii_strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) {
        *value = true;
        return true;
    }
    if (g_ascii_strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) {
        *value = false;
        return true;
    }
    return false;
}

}  // namespace

// The writer's output: a buffer that grows by doubling, written through raw pointers, so that
// the many short pieces of a large tree cost no bookkeeping of their own. With a stream it is
// handed on whenever an element starts past kFlushAt bytes, so that a large document never
// exists whole in memory; what an element truncates of itself is always still held.
class XmlSink {
public:
    XmlSink() = default;
    explicit XmlSink(wxOutputStream *stream) : m_stream(stream) {}
    // Room for n more bytes at the end; Commit gives the end of what was written into it.
    char *Room(size_t n) {
        if (m_used + n > m_data.size())
            m_data.resize(std::max(2 * m_data.size(), m_used + n + 4096));
        return &m_data[m_used];
    }
    void Commit(const char *end) { m_used = static_cast<size_t>(end - m_data.data()); }
    void Put(const char *text, size_t n) {
        memcpy(Room(n), text, n);
        m_used += n;
    }
    void Put(const char *text) { Put(text, strlen(text)); }
    void Put(char c) { *Room(1) = c, m_used++; }
    void PutSpaces(size_t n) {
        memset(Room(n), ' ', n);
        m_used += n;
    }
    size_t Size() const { return m_used; }
    void Truncate(size_t size) { m_used = size; }
    const char *Data() const { return m_data.data(); }
    // Hands what is held to the stream when it is past kFlushAt (all of it when asked); false once
    // the stream did not take every byte, after which nothing more is written.
    bool Flush(bool all = false) {
        if (m_stream == nullptr || m_failed || (!all && m_used < kFlushAt))
            return !m_failed;
        m_stream->Write(m_data.data(), m_used);
        m_failed = !m_stream->IsOk() || m_stream->LastWrite() != m_used;
        m_handed += m_used;
        m_used = 0;
        return !m_failed;
    }
    bool Failed() const { return m_failed; }
    // Bytes written in all, handed on or held.
    size_t Total() const { return m_handed + m_used; }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    std::string m_data;
    size_t m_used = 0;
    wxOutputStream *m_stream = nullptr;
    size_t m_handed = 0;
    bool m_failed = false;
};

namespace {

// Appends the UTF-8 of n wide characters (code points: wchar_t is 32 bits here), escaping them
// for an attribute value when asked: the markup characters, and every character below 0x20 as
// a character reference, since a conforming reader turns raw tabs and line ends into spaces.
// False, with nothing appended, for a value that is no text (a surrogate or beyond U+10FFFF).
bool AppendUtf8Slice(XmlSink &out, const wchar_t *text, size_t n, bool escape) {
    // "&quot;" and "&#31;" are the longest forms of one character.
    char *const start = out.Room(6 * n);
    char *p = start;
    for (size_t i = 0; i < n; i++) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            if (escape && (c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"')) {
                const char *ref = nullptr;
                switch (c) {
                case '&': ref = "&amp;"; break;
                case '<': ref = "&lt;"; break;
                case '>': ref = "&gt;"; break;
                case '"': ref = "&quot;"; break;
                }
                if (ref != nullptr) {
                    for (; *ref; ref++)
                        *p++ = *ref;
                } else {
                    *p++ = '&';
                    *p++ = '#';
                    if (c >= 10)
                        *p++ = static_cast<char>('0' + c / 10);
                    *p++ = static_cast<char>('0' + c % 10);
                    *p++ = ';';
                }
                continue;
            }
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xc0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            if (c >= 0xd800 && c <= 0xdfff)
                return false;
            *p++ = static_cast<char>(0xe0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x110000) {
            *p++ = static_cast<char>(0xf0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            return false;
        }
    }
    out.Commit(p);
    return true;
}

// The same a slice at a time: room for the worst case of a whole long value at once would be six
// bytes for each of its characters.
bool AppendUtf8(XmlSink &out, const wchar_t *text, size_t n, bool escape) {
    const size_t kSlice = 4096;
    const size_t start = out.Size();
    for (size_t at = 0; at < n; at += kSlice) {
        if (!AppendUtf8Slice(out, text + at, std::min(kSlice, n - at), escape)) {
            out.Truncate(start);
            return false;
        }
    }
    return true;
}

bool AppendUtf8(XmlSink &out, const wxString &text, bool escape) {
    return AppendUtf8(out, text.wx_str(), text.length(), escape);
}

// Text already in UTF-8 (valid: the caller's own making), escaped as a value a slice at a time;
// a character of more than one byte is copied as it is.
void AppendUtf8(XmlSink &out, const std::string &text) {
    const size_t kSlice = 4096;
    for (size_t at = 0; at < text.size(); at += kSlice) {
        const size_t n = std::min(kSlice, text.size() - at);
        char *p = out.Room(6 * n);
        for (size_t i = at; i < at + n; i++) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"') {
                *p++ = static_cast<char>(c);
                continue;
            }
            const wchar_t wide = c;
            out.Commit(p);
            AppendUtf8Slice(out, &wide, 1, true);
            p = out.Room(6 * (at + n - i));
        }
        out.Commit(p);
    }
}

template <class Integer>
void AppendInteger(XmlSink &out, Integer value) {
    char *p = out.Room(24);
    out.Commit(std::to_chars(p, p + 24, value).ptr);
}

}  // namespace

std::string XMLObject::NameUtf8(const Attribute &attr) {
    return Utf8(wxString(attr.name, attr.nameLength));
}

XMLObject::XMLObject(bool, bool) {}

XMLObject::~XMLObject() = default;

void XMLObject::AddChild(XMLObject *child) {
    if (child != nullptr)
        m_children.push_back(child);
}

void XMLObject::Register(const wchar_t *name, _PrimitiveType type, void *member, long long def,
                         bool hasDefault, bool key) {
    if (!m_ownLayout) {
        // A kept table is never changed: registering past it makes a copy of one's own.
        m_ownLayout = m_layout != nullptr ? std::make_unique<Layout>(*m_layout)
                                          : std::make_unique<Layout>();
        m_ownLayout->shared = false;
        m_ownLayout->prefix = nullptr;
        m_ownLayout->indexByOffset.clear();  // it is about to grow
        m_layout = m_ownLayout.get();
        // Records register dozens: room for 16 at first spares the smallest steps of the growth.
        m_ownLayout->attributes.reserve(std::max<size_t>(16, m_ownLayout->attributes.size() + 1));
    }
    Layout &layout = *m_ownLayout;
    // A name seen before is rare; a 1024-bit filter of the names' lengths and a few of their
    // characters spares comparing each new name with all earlier ones (records register up to a
    // hundred, which would set a good part of a smaller filter).
    const size_t length = wcslen(name);
    uint32_t hash = static_cast<uint32_t>(length) * 2654435761u;
    if (length > 0) {
        hash ^= static_cast<uint32_t>(name[0]) * 40503u;
        hash ^= static_cast<uint32_t>(name[length / 2]) * 3266489917u;
        hash ^= static_cast<uint32_t>(name[length - 1]) * 2246822519u;
    }
    const unsigned bit = (hash ^ (hash >> 16)) & 1023;
    bool repeated = false;
    if (layout.nameFilter[bit / 64] & (1ull << (bit % 64))) {
        for (const Attribute &earlier : layout.attributes)
            if (earlier.nameLength == length && wmemcmp(earlier.name, name, length) == 0)
                repeated = true;
    }
    layout.nameFilter[bit / 64] |= 1ull << (bit % 64);
    const ptrdiff_t offset =
        static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(member) - reinterpret_cast<uintptr_t>(this));
    if (!layout.attributes.empty() && layout.attributes.back().offset >= offset)
        layout.membersAscending = false;
    // Filled in place: a temporary built field by field and copied whole stalls on its reload.
    Attribute &attr = layout.attributes.emplace_back();
    attr.name = name;
    attr.nameLength = length;
    attr.repeatsName = repeated;
    attr.type = type;
    attr.offset = offset;
    attr.def = def;
    attr.hasDefault = hasDefault;
    attr.key = key;
    if (m_marks.capacity() == 0)
        m_marks.reserve(64);
    m_marks.push_back(kNullMark);
}

bool XMLObject::AdoptLayout(const SharedLayout &shared) {
    const Layout *const kept = shared.m_layout.load(std::memory_order_acquire);
    if (kept == nullptr || m_layout != kept->prefix)
        return false;
    // The bases left the table the class's first object had: the kept one continues it. Marks
    // set so far stay; the new registrations start absent.
    m_layout = kept;
    if (m_marks.capacity() < kept->attributes.size())
        m_marks.reserve(std::max<size_t>(64, kept->attributes.size()));
    m_marks.resize(kept->attributes.size(), kNullMark);
    return true;
}

void XMLObject::KeepLayout(SharedLayout &shared, const Layout *prefix) {
    // Later objects are matched by the table their bases left them: only a kept one (or none)
    // can be matched; a table of an object's own is never another object's.
    if ((prefix != nullptr && !prefix->shared) || shared.m_layout.load(std::memory_order_acquire))
        return;
    static std::mutex keeping;
    std::lock_guard<std::mutex> hold(keeping);
    if (shared.m_layout.load(std::memory_order_relaxed) != nullptr)
        return;  // another first object was quicker
    std::unique_ptr<Layout> kept;
    if (m_ownLayout)
        kept = std::move(m_ownLayout);  // this object's table becomes the class's
    else
        kept = m_layout != nullptr ? std::make_unique<Layout>(*m_layout) : std::make_unique<Layout>();
    kept->shared = true;
    kept->prefix = prefix;
    // Members of one object, each registered once: a direct index costs a few bytes per byte
    // of the object.
    const std::vector<Attribute> &attrs = kept->attributes;
    if (kept->membersAscending && !attrs.empty() && attrs.size() < kNoIndex &&
        attrs.back().offset - attrs.front().offset < 65536) {
        kept->firstOffset = attrs.front().offset;
        kept->indexByOffset.assign(static_cast<size_t>(attrs.back().offset - kept->firstOffset) + 1, kNoIndex);
        for (size_t i = 0; i < attrs.size(); i++)
            kept->indexByOffset[static_cast<size_t>(attrs[i].offset - kept->firstOffset)] = static_cast<uint16_t>(i);
    }
    m_layout = kept.get();
    shared.m_layout.store(kept.release(), std::memory_order_release);
}

XMLObject::SharedLayout::~SharedLayout() { delete m_layout.load(std::memory_order_relaxed); }

void XMLObject::AddAttribute(const wchar_t *name, int *member, int def, bool key) {
    Register(name, PT_INT32, member, def, true, key);
}

void XMLObject::AddAttribute(const wchar_t *name, long long *member, long long def, bool key) {
    Register(name, PT_INT64, member, def, true, key);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member, bool def) {
    Register(name, PT_BOOL, member, def, true, false);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member) {
    Register(name, PT_BOOL, member, 0, false, false);
}

void XMLObject::AddAttribute(const wchar_t *name, wxString *member, bool key) {
    Register(name, PT_STRING, member, 0, false, key);
}

void XMLObject::DeleteItems() {
    for (XMLObject *item : m_children)
        delete item;
    m_children.clear();
}

ptrdiff_t XMLObject::Find(const void *member) const {
    const size_t count = AttributeCount();
    if (count == 0)
        return -1;
    const ptrdiff_t offset =
        static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(member) - reinterpret_cast<uintptr_t>(this));
    if (!m_layout->indexByOffset.empty()) {
        const size_t at = static_cast<size_t>(offset - m_layout->firstOffset);
        if (at >= m_layout->indexByOffset.size() || m_layout->indexByOffset[at] == kNoIndex)
            return -1;
        return m_layout->indexByOffset[at];
    }
    const Attribute *const attrs = m_layout->attributes.data();
    // Fillers mostly go in registration order: look after the last one found first.
    if (m_findHint < count && attrs[m_findHint].offset == offset) {
        const size_t found = m_findHint;
        m_findHint = found + 1 == count ? 0 : found + 1;
        return static_cast<ptrdiff_t>(found);
    }
    // Members registered in declaration order (every class here) are sorted by address, each
    // registered once: a binary search finds one out of order without a walk around the list.
    if (m_layout->membersAscending) {
        const Attribute *at = std::lower_bound(
            attrs, attrs + count, offset,
            [](const Attribute &attr, ptrdiff_t wanted) { return attr.offset < wanted; });
        if (at == attrs + count || at->offset != offset)
            return -1;
        const size_t i = static_cast<size_t>(at - attrs);
        m_findHint = i + 1 == count ? 0 : i + 1;
        return static_cast<ptrdiff_t>(i);
    }
    for (size_t n = 0, i = m_findHint; n < count; n++, i = (i + 1 == count ? 0 : i + 1)) {
        if (attrs[i].offset == offset) {
            m_findHint = i + 1 == count ? 0 : i + 1;
            return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

bool XMLObject::SetAttributeNull(const void *member, bool null) {
    const ptrdiff_t i = Find(member);
    if (i < 0)
        return false;
    if (null)
        m_marks[i] |= kNullMark;
    else
        m_marks[i] &= static_cast<uint8_t>(~kNullMark);
    return true;
}

bool XMLObject::AttributeWasParsed(const void *member) const {
    const ptrdiff_t i = Find(member);
    return i >= 0 && (m_marks[i] & kParsedMark) != 0;
}

void XMLObject::EnumAttributes(AttributeCallback callback, void *user) {
    for (size_t i = 0; i < AttributeCount(); i++) {
        const Attribute &attr = AttributeAt(i);
        callback(this, attr.name, attr.type, MemberOf(attr), user);
    }
}

bool XMLObject::GetAttributeDefault(const void *member, long long *def, bool *hasDefault,
                                    bool *key) const {
    const ptrdiff_t i = Find(member);
    if (i < 0)
        return false;
    const Attribute &attr = AttributeAt(static_cast<size_t>(i));
    *def = attr.def;
    *hasDefault = attr.hasDefault;
    *key = attr.key;
    return true;
}

// --- reading ---------------------------------------------------------------------------------

// The events of one pass of expat over a document. Checking, it counts what the bounds count and
// notes the root's name and the poisoned values, touching no object; filling, each element the
// objects know fills its object as it starts (a list's item is made then), and every other
// element is passed over with all it holds. Nothing but the objects is built.
class XmlReader {
public:
    XmlReader(XMLObject &root, bool fill, bool bounded, std::vector<size_t> &poisoned)
        : m_root(root), m_fill(fill), m_bounded(bounded), m_poisoned(poisoned) {}

    // False, with the reason in Why(), when the document is not read.
    bool Read(const std::string &text) {
        m_parser = XML_ParserCreate("UTF-8");
        if (m_parser == nullptr) {
            m_why = "no memory for the parser";
            return false;
        }
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, OnStart, OnEnd);
        XML_SetStartDoctypeDeclHandler(m_parser, OnDoctype);
        XmlFeeder feeder(m_parser, m_fill ? nullptr : &m_poisoned);
        const bool read = feeder.Feed(text);
        if (!read && m_why.empty())
            m_why = std::string(XML_ErrorString(XML_GetErrorCode(m_parser))) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(m_parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(m_parser) + 1);
        XML_ParserFree(m_parser);
        return read;
    }
    const std::string &Why() const { return m_why; }
    const std::string &RootName() const { return m_rootName; }

private:
    struct Frame {
        XMLObject *object;
        std::string itemName;                 // a list's items' element name
        std::vector<std::string> childNames;  // a plain object's embedded children's
        std::vector<bool> used;               // which of them read an element already
    };

    static void XMLCALL OnStart(void *user, const XML_Char *name, const XML_Char **atts) {
        static_cast<XmlReader *>(user)->Start(name, atts);
    }
    static void XMLCALL OnEnd(void *user, const XML_Char *) { static_cast<XmlReader *>(user)->End(); }
    // No entity of a document's own is read: a correct document has none, and their expansion
    // is what a reader's memory cannot bound.
    static void XMLCALL OnDoctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int internal) {
        if (internal)
            static_cast<XmlReader *>(user)->Stop("a document type declaration with an internal subset is not read");
    }

    void Stop(const std::string &why) {
        if (m_why.empty())
            m_why = why;
        XML_StopParser(m_parser, XML_FALSE);
    }

    void Start(const char *name, const char **atts) {
        // The attributes the document gives come first, in its order.
        const size_t given = static_cast<size_t>(XML_GetSpecifiedAttributeCount(m_parser)) / 2;
        const size_t firstValue = m_values;
        m_values += given;
        if (!m_fill) {
            if (m_rootName.empty() && m_elements == 0)
                m_rootName = name;
            if (!m_bounded)
                return;
            if (++m_elements > kMaxElements)
                return Stop("more than " + std::to_string(kMaxElements) + " elements");
            if (given > kMaxAttributesPerElement)
                return Stop("an element has more than " + std::to_string(kMaxAttributesPerElement) + " attributes");
            m_comparisons += given * (given - (given > 0)) / 2;
            if (m_comparisons > kMaxAttributeComparisons)
                return Stop("its elements' attributes need more than " + std::to_string(kMaxAttributeComparisons) +
                            " comparisons");
            return;
        }
        if (m_skipping > 0) {
            m_skipping++;
            return;
        }
        XMLObject *object = nullptr;
        if (m_depth == 0) {
            object = &m_root;
        } else {
            Frame &parent = m_frames[m_depth - 1];
            if (parent.object->IsCollection()) {
                if (parent.itemName == name) {
                    object = static_cast<XMLObjectList *>(parent.object)->CreateListElement();
                    parent.object->AddChild(object);
                }
            } else {
                // Each embedded child takes the first unused element of its name, so two children
                // of one name read two elements in document order.
                for (size_t i = 0; i < parent.childNames.size(); i++) {
                    if (!parent.used[i] && parent.childNames[i] == name) {
                        parent.used[i] = true;
                        object = parent.object->m_children[i];
                        break;
                    }
                }
            }
        }
        if (object == nullptr) {
            m_skipping = 1;
            return;
        }
        for (size_t i = 0; i < object->AttributeCount(); i++) {
            const XMLObject::Attribute &attr = object->AttributeAt(i);
            for (size_t k = 0; k < given; k++) {
                if (SameName(attr, atts[2 * k])) {
                    const bool valid = !std::binary_search(m_poisoned.begin(), m_poisoned.end(), firstValue + k);
                    object->ReadAttribute(i, valid ? atts[2 * k + 1] : nullptr, name);
                    break;
                }
            }
        }
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        Frame &frame = m_frames[m_depth++];
        frame.object = object;
        frame.childNames.clear();
        frame.used.clear();
        if (object->IsCollection()) {
            frame.itemName = Utf8(static_cast<XMLObjectList *>(object)->ChildElementName());
            object->DeleteItems();
        } else {
            for (const XMLObject *child : object->m_children)
                frame.childNames.push_back(Utf8(child->GetElementName()));
            frame.used.assign(frame.childNames.size(), false);
        }
    }

    void End() {
        if (!m_fill)
            return;
        if (m_skipping > 0)
            m_skipping--;
        else if (m_depth > 0)
            m_depth--;
    }

    // The registered name is the caller's wide constant; the element's is UTF-8.
    static bool SameName(const XMLObject::Attribute &attr, const char *name) {
        for (size_t i = 0; i < attr.nameLength; i++) {
            const uint32_t c = static_cast<uint32_t>(attr.name[i]);
            if (c >= 0x80)
                return XMLObject::NameUtf8(attr) == name;
            if (static_cast<unsigned char>(name[i]) != c)
                return false;
        }
        return name[attr.nameLength] == '\0';
    }

    XML_Parser m_parser = nullptr;
    XMLObject &m_root;
    const bool m_fill;
    const bool m_bounded;
    std::vector<size_t> &m_poisoned;  // noted by the check in ascending order, read by the fill
    size_t m_values = 0;              // attribute values so far
    size_t m_elements = 0;
    uint64_t m_comparisons = 0;
    std::vector<Frame> m_frames;      // m_depth of them in use, kept for their room
    size_t m_depth = 0;
    size_t m_skipping = 0;            // depth inside an element passed over
    std::string m_rootName;
    std::string m_why;
};


int XMLObject::FromXML(wxInputStream &in, const char *) { return ReadDocument(in, true); }

int XMLObject::FromStoredXML(wxInputStream &in) { return ReadDocument(in, false); }

int XMLObject::ReadDocument(wxInputStream &in, bool bounded) {
    lastReadError.clear();
    if (!in.IsOk() && in.GetLastError() != wxSTREAM_EOF)
        return ReadFailed(XMLREAD_STREAM_ERROR, "the input stream cannot be read");
    std::string text;
    const wxFileOffset length = in.GetLength();
    if (length > 0)
        text.reserve(static_cast<size_t>(length));
    char buf[8192];
    for (;;) {
        in.Read(buf, sizeof buf);
        size_t n = in.LastRead();
        if (n == 0)
            break;
        text.append(buf, n);
    }
    if (in.GetLastError() == wxSTREAM_READ_ERROR)
        return ReadFailed(XMLREAD_STREAM_ERROR, "reading the input stream failed");

    // A check first, so that a document refused leaves the object as it was; then the fill.
    std::vector<size_t> poisoned;
    XmlReader check(*this, false, bounded, poisoned);
    if (!check.Read(text))
        return ReadFailed(XMLREAD_MALFORMED, "malformed document: " + check.Why());
    const std::string expected = Utf8(GetElementName());
    if (expected != check.RootName())
        return ReadFailed(XMLREAD_WRONG_ROOT,
                          "root element <" + check.RootName() + "> where <" + expected + "> was expected");
    ClearParsedMarks();
    XmlReader fill(*this, true, bounded, poisoned);
    fill.Read(text);
    return 0;
}

const char *XMLObject::LastReadError() { return lastReadError.c_str(); }

void XMLObject::ClearParsedMarks() {
    for (uint8_t &marks : m_marks)
        marks &= static_cast<uint8_t>(~kParsedMark);
    for (XMLObject *child : m_children)
        child->ClearParsedMarks();
}

void XMLObject::ResetToDefault(const Attribute &attr) {
    void *const member = MemberOf(attr);
    switch (attr.type) {
    case PT_INT32: *static_cast<int *>(member) = static_cast<int>(attr.def); break;
    case PT_INT64: *static_cast<long long *>(member) = attr.def; break;
    case PT_BOOL:
        if (attr.hasDefault)
            *static_cast<bool *>(member) = attr.def != 0;
        break;
    case PT_STRING: static_cast<wxString *>(member)->clear(); break;
    }
}

void XMLObject::ReadAttribute(size_t i, const char *text, const char *element) {
    const Attribute &attr = AttributeAt(i);
    void *const member = MemberOf(attr);
    long long number = 0;
    bool flag = false;
    bool ok = false;
    switch (text != nullptr ? attr.type : PT_STRING) {
    case PT_INT32:
        if ((ok = ParseInteger(text, INT_MIN, INT_MAX, &number)))
            *static_cast<int *>(member) = static_cast<int>(number);
        break;
    case PT_INT64:
        if ((ok = ParseInteger(text, LLONG_MIN, LLONG_MAX, &number)))
            *static_cast<long long *>(member) = number;
        break;
    case PT_BOOL:
        if ((ok = ParseBool(text, &flag)))
            *static_cast<bool *>(member) = flag;
        break;
    case PT_STRING:
        if ((ok = text != nullptr && g_utf8_validate(text, -1, nullptr)))
            AssignUtf8(*static_cast<wxString *>(member), text);
        break;
    }
    if (ok) {
        m_marks[i] = kParsedMark;
        return;
    }
    // The value itself is not logged: it may be a secret.
    wxLogWarning("XML object: attribute %s of <%s> is not a valid %s; the default is kept",
                 NameUtf8(attr).c_str(), element, KindName(attr.type));
    ResetToDefault(attr);
    m_marks[i] |= kNullMark;
}

// --- writing ---------------------------------------------------------------------------------

void XMLObject::WriteElement(XmlSink &out, int depth, bool pretty, const TextWriter *texts) const {
    if (!out.Flush())
        return;
    const wxString elementName = GetElementName();
    if (elementName.empty()) {
        // An element without a name would make the whole document unreadable.
        wxLogWarning("XML object: an element without a name is left out");
        return;
    }
    const size_t elementStart = out.Size();
    if (pretty)
        out.PutSpaces(2 * depth);
    out.Put('<');
    if (!AppendUtf8(out, elementName, false)) {
        wxLogWarning("XML object: an element whose name is no text is left out");
        out.Truncate(elementStart);
        return;
    }
    for (size_t i = 0; i < AttributeCount(); i++) {
        if (m_marks[i] & kNullMark)
            continue;
        const Attribute &attr = AttributeAt(i);
        // A name registered twice (a base's and a derived class's) is written once, the
        // first present registration's, so that the element stays well-formed.
        if (attr.repeatsName) {
            bool written = false;
            for (size_t j = 0; j < i && !written; j++)
                written = !(m_marks[j] & kNullMark) && AttributeAt(j).nameLength == attr.nameLength &&
                          wmemcmp(AttributeAt(j).name, attr.name, attr.nameLength) == 0;
            if (written)
                continue;
        }
        out.Put(' ');
        AppendUtf8(out, attr.name, attr.nameLength, false);
        out.Put("=\"", 2);
        const void *const member = MemberOf(attr);
        switch (attr.type) {
        case PT_INT32: AppendInteger(out, *static_cast<const int *>(member)); break;
        case PT_INT64: AppendInteger(out, *static_cast<const long long *>(member)); break;
        case PT_BOOL: out.Put(*static_cast<const bool *>(member) ? "true" : "false"); break;
        case PT_STRING: {
            const wxString &value = *static_cast<const wxString *>(member);
            std::string text;
            const int given = texts != nullptr ? texts->replace(this, &value, &text, texts->user) : 0;
            if (given < 0) {
                out.Truncate(elementStart);
                texts->stopped = true;
                return;
            }
            // A value that is no text is written empty.
            if (given > 0)
                AppendUtf8(out, text);
            else
                AppendUtf8(out, value, true);
            break;
        }
        }
        out.Put('"');
    }
    if (m_children.empty()) {
        out.Put("/>", 2);
    } else {
        out.Put('>');
        if (pretty)
            out.Put('\n');
        for (const XMLObject *child : m_children) {
            child->WriteElement(out, depth + 1, pretty, texts);
            if (texts != nullptr && texts->stopped)
                return;
        }
        if (pretty)
            out.PutSpaces(2 * depth);
        out.Put("</", 2);
        AppendUtf8(out, elementName, false);
        out.Put('>');
    }
    if (pretty)
        out.Put('\n');
}

bool XMLObject::ToXML(wxOutputStream &out, unsigned, bool) const { return WriteDocument(out, nullptr); }

bool XMLObject::ToXML(wxOutputStream &out, TextReplacer replace, void *user) const {
    TextWriter texts{replace, user, false};
    return WriteDocument(out, &texts);
}

bool XMLObject::WriteDocument(wxOutputStream &out, const TextWriter *texts) const {
    XmlSink doc(&out);
    doc.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    const size_t header = doc.Size();
    WriteElement(doc, 0, true, texts);
    if (doc.Total() == header || (texts != nullptr && texts->stopped))
        return false;
    return doc.Flush(true);
}

wxString XMLObject::toString(bool) const {
    XmlSink text;
    WriteElement(text, 0, false, nullptr);
    return wxString::FromUTF8(text.Data(), text.Size());
}

// --- copying ---------------------------------------------------------------------------------

bool XMLObject::SameShape(const XMLObject &other) const {
    if (AttributeCount() != other.AttributeCount() || IsCollection() != other.IsCollection())
        return false;
    if (m_layout != other.m_layout)
        for (size_t i = 0; i < AttributeCount(); i++)
            if (AttributeAt(i).type != other.AttributeAt(i).type)
                return false;
    if (IsCollection())
        return static_cast<const XMLObjectList &>(*this).ChildElementName() ==
               static_cast<const XMLObjectList &>(other).ChildElementName();
    if (m_children.size() != other.m_children.size())
        return false;
    for (size_t i = 0; i < m_children.size(); i++)
        if (!m_children[i]->SameShape(*other.m_children[i]))
            return false;
    return true;
}

void XMLObject::CopyValues(const XMLObject &other) {
    for (size_t i = 0; i < AttributeCount(); i++) {
        void *const to = MemberOf(AttributeAt(i));
        const void *const from = other.MemberOf(other.AttributeAt(i));
        switch (AttributeAt(i).type) {
        case PT_INT32: *static_cast<int *>(to) = *static_cast<const int *>(from); break;
        case PT_INT64: *static_cast<long long *>(to) = *static_cast<const long long *>(from); break;
        case PT_BOOL: *static_cast<bool *>(to) = *static_cast<const bool *>(from); break;
        case PT_STRING: *static_cast<wxString *>(to) = *static_cast<const wxString *>(from); break;
        }
    }
    m_marks = other.m_marks;
    if (IsCollection()) {
        const XMLObjectList &list = static_cast<const XMLObjectList &>(*this);
        DeleteItems();
        for (const XMLObject *from : other.m_children) {
            std::unique_ptr<XMLObject> item(list.CreateListElement());
            if (item->SameShape(*from)) {
                item->CopyValues(*from);
                AddChild(item.release());
            }
        }
        return;
    }
    for (size_t i = 0; i < m_children.size(); i++)
        m_children[i]->CopyValues(*other.m_children[i]);
}

bool XMLObject::CopyFrom(const XMLObject &other) {
    if (&other == this)
        return true;
    if (!SameShape(other)) {
        wxLogWarning("XML object: <%s> cannot be copied from <%s>", GetElementName(),
                     other.GetElementName());
        return false;
    }
    CopyValues(other);
    return true;
}

// --- lists -----------------------------------------------------------------------------------

XMLObjectList::XMLObjectList(bool flag1, bool flag2) : XMLObject(flag1, flag2) {}

XMLObjectList::~XMLObjectList() { DeleteItems(); }

}  // namespace KvaCore
