// Agent core stand-in: the XML object bases. An object registers its typed attribute members
// and its embedded children in its constructor; the base reads and writes the XML from that
// registry. Null marks: a constructed object has every attribute at its default and marked
// absent (null); FromXML marks present each attribute it read and leaves the others as they
// are; SetAttributeNull(&member, false) marks one present. Absent attributes are left out of
// ToXML and toString; embedded children and list items are always written. The registrations of
// a class are made once (RegisterShared): later objects of the class share that table and keep
// only their own marks.
#pragma once

#include <wx/stream.h>
#include <wx/string.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace KvaCore {

// Kind of a registered attribute.
enum _PrimitiveType { PT_INT32, PT_INT64, PT_BOOL, PT_STRING };

// Results of FromXML besides 0.
enum {
    XMLREAD_STREAM_ERROR = 1,  // the stream could not be read
    XMLREAD_MALFORMED = 2,     // the bytes are not a well-formed XML document
    XMLREAD_WRONG_ROOT = 3,    // the root element is not this object's element
};

class XMLObject;
class XmlSink;
class XmlReader;

// Receives one registration: the object, the attribute's name, its kind, the member's address
// and the caller's pointer.
typedef void (*AttributeCallback)(XMLObject *object, const wchar_t *name, _PrimitiveType type,
                                  void *member, void *user);

class XMLObject {
public:
    // The two flags are kept for the callers' shape; they change nothing here.
    XMLObject(bool flag1, bool flag2);
    virtual ~XMLObject();
    XMLObject(const XMLObject &) = delete;
    XMLObject &operator=(const XMLObject &) = delete;

    // Adds an embedded child (in document order) or a list item. A plain object does not own
    // its children; a list owns its items.
    virtual void AddChild(XMLObject *child);
    // Asked on every read and write, so names assigned after construction hold.
    virtual wxString GetElementName() const = 0;
    virtual bool IsCollection() const { return false; }

    // Reads a whole document whose root is this object's element: 0 when read, else one of
    // XMLREAD_*; a failed read leaves the object as it was. Unregistered attributes and
    // elements are ignored; a value that does not parse as its attribute's kind is logged
    // (wx log) and leaves the attribute at its default and absent. arg is not used.
    int FromXML(wxInputStream &in, const char *arg);
    // The same for a document this program wrote itself (a stored configuration): none of the
    // bounds on elements, attributes and comparisons that keep a received document's read small
    // apply. The writer writes out what a received document may have left implicit (embedded
    // children, defaults), so the stored form of an accepted document may be past them.
    int FromStoredXML(wxInputStream &in);
    // Why this thread's last FromXML did not give 0 (the text of its wx warning without the
    // "XML object: " prefix); empty after one that did.
    static const char *LastReadError();
    // Writes the object as a UTF-8 document. level and flag are accepted for the callers'
    // shape and change nothing. False when the object has no element name or the stream
    // did not take every byte; a child without a name is left out.
    bool ToXML(wxOutputStream &out, unsigned level, bool flag) const;
    // Gives the text written for a present text attribute (member, registered by owner) in its
    // place: 1 with the UTF-8 text in *text, 0 to write the value itself, -1 to stop the writing
    // (ToXML is then false). Asked as each is written, so such texts never exist all at once.
    typedef int (*TextReplacer)(const XMLObject *owner, const wxString *member, std::string *text, void *user);
    // ToXML with replace asked for every present text attribute. Both write the document to out a
    // part at a time as it is made.
    bool ToXML(wxOutputStream &out, TextReplacer replace, void *user) const;
    // The element and its subtree as one line of XML without declaration; flag is unused.
    wxString toString(bool flag) const;
    // Copies values, null marks and parsed marks of an object of the same shape (same
    // attribute kinds and children, recursively); list items are replaced by copies. False,
    // with nothing copied, when the shapes differ.
    bool CopyFrom(const XMLObject &other);

    // Both look the member up among this object's own registrations (not its children's);
    // false when it is not registered here.
    bool SetAttributeNull(const void *member, bool null);
    bool AttributeWasParsed(const void *member) const;

    // Calls back once for every attribute this object registered (not its children's), in
    // registration order; a name registered twice is reported twice.
    virtual void EnumAttributes(AttributeCallback callback, void *user);
    // The registration of a member of this object: its default (int32, int64, bool; 0 when
    // none), whether one was registered (never for text, nor for a bool registered without
    // one) and its key flag. False when the member is not registered here.
    bool GetAttributeDefault(const void *member, long long *def, bool *hasDefault,
                             bool *key) const;

    // Embedded children, or a list's items, in document order.
    const std::vector<XMLObject *> &Children() const { return m_children; }

protected:
    // Names are constants that outlive the object (the callers pass literals); only the
    // pointer is kept.
    void AddAttribute(const wchar_t *name, int *member, int def, bool key);
    void AddAttribute(const wchar_t *name, long long *member, long long def, bool key);
    void AddAttribute(const wchar_t *name, bool *member, bool def);
    void AddAttribute(const wchar_t *name, bool *member);  // no default: reset leaves it alone
    void AddAttribute(const wchar_t *name, wxString *member, bool key);

    class SharedLayout;
    // The registrations of one class's constructor, made once: registerAll (AddAttribute calls
    // for members of the class itself, the same on every call) runs for the first object, whose
    // table is then kept in shared (a static of that constructor); a later object whose bases
    // left it with the table the first one had takes the kept table whole, any other runs
    // registerAll. Either way the object ends with the same registrations.
    template <class Registrations>
    void RegisterShared(SharedLayout &shared, const Registrations &registerAll) {
        if (AdoptLayout(shared))
            return;
        const Layout *const before = m_layout;
        registerAll();
        KeepLayout(shared, before);
    }

    // Lists only: deletes the owned items.
    void DeleteItems();

private:
    // One registration; member offsets are from this object's address, so that one table
    // serves every object of a class.
    struct Attribute {
        const wchar_t *name;  // the caller's constant
        size_t nameLength;
        bool repeatsName;     // an earlier registration has the same name
        _PrimitiveType type;
        ptrdiff_t offset;     // of the member
        long long def;        // int32, int64 and bool defaults
        bool hasDefault;
        bool key;             // kept; nothing here depends on it
    };
    // An object's registrations in order: its own while it registers one by one, or a class's
    // kept table, never changed once kept.
    struct Layout {
        std::vector<Attribute> attributes;
        uint64_t nameFilter[16] = {};  // hashes of the registered names
        bool membersAscending = true;  // each registration's member lies above the one before
        bool shared = false;           // a kept table (lives as long as its class's code)
        const Layout *prefix = nullptr;  // kept: the table the bases of its first object left
        // Kept, members ascending: registration index by offset - firstOffset (kNoIndex where
        // none), so that a lookup is one load.
        std::vector<uint16_t> indexByOffset;
        ptrdiff_t firstOffset = 0;
    };
    static constexpr uint16_t kNoIndex = UINT16_MAX;
    // Per attribute, in the object: absent (null) and read by the last FromXML.
    enum : uint8_t { kNullMark = 1, kParsedMark = 2 };

    static std::string NameUtf8(const Attribute &attr);
    void Register(const wchar_t *name, _PrimitiveType type, void *member, long long def,
                  bool hasDefault, bool key);
    bool AdoptLayout(const SharedLayout &shared);
    void KeepLayout(SharedLayout &shared, const Layout *before);
    size_t AttributeCount() const { return m_marks.size(); }
    const Attribute &AttributeAt(size_t i) const { return m_layout->attributes[i]; }
    void *MemberOf(const Attribute &attr) const {
        return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(this) + attr.offset);
    }
    // Index of the member's registration, or -1.
    ptrdiff_t Find(const void *member) const;
    int ReadDocument(wxInputStream &in, bool bounded);
    void ClearParsedMarks();
    friend class XmlReader;
    // text nullptr: the document's value is no text.
    void ReadAttribute(size_t i, const char *text, const char *element);
    void ResetToDefault(const Attribute &attr);
    struct TextWriter {
        TextReplacer replace;
        void *user;
        mutable bool stopped;
    };
    void WriteElement(XmlSink &out, int depth, bool pretty, const TextWriter *texts) const;
    bool WriteDocument(wxOutputStream &out, const TextWriter *texts) const;
    bool SameShape(const XMLObject &other) const;
    void CopyValues(const XMLObject &other);

    const Layout *m_layout = nullptr;        // nullptr until the first registration
    std::unique_ptr<Layout> m_ownLayout;     // m_layout while it is this object's own
    std::vector<uint8_t> m_marks;            // one per registration
    std::vector<XMLObject *> m_children;
    mutable size_t m_findHint = 0;           // where Find looks first (one object, one thread)
};

// A class's kept registration table; see RegisterShared. Hold it as a static of the
// constructor (constant-initialised, filled by the class's first object).
class XMLObject::SharedLayout {
public:
    constexpr SharedLayout() = default;
    ~SharedLayout();
    SharedLayout(const SharedLayout &) = delete;
    SharedLayout &operator=(const SharedLayout &) = delete;

private:
    friend class XMLObject;
    std::atomic<const Layout *> m_layout{nullptr};  // owned; set once
};

// An element that holds a sequence of like items. It owns them: whatever AddChild or the
// reader adds is deleted with the list.
class XMLObjectList : public XMLObject {
public:
    XMLObjectList(bool flag1, bool flag2);
    ~XMLObjectList() override;

    bool IsCollection() const override { return true; }

    // Element name of the items; elements of other names inside the list are ignored.
    virtual wxString ChildElementName() const = 0;
    // A new default-constructed item, filled by the reader and then owned by the list.
    virtual XMLObject *CreateListElement() const = 0;
};

}  // namespace KvaCore
