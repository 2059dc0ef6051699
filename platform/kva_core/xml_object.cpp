// Agent core stand-in: reading and writing of the XML object bases. tinyxml2 parses; the
// writer is our own so that attribute values escape every character a reader would normalise.
#include "kva_core/xml_object.h"

#include <glib.h>
#include <tinyxml2.h>
#include <wx/log.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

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

// Attribute value escaping: the markup characters, and every byte below 0x20 as a character
// reference, since a conforming reader turns raw tabs and line ends into spaces.
void AppendEscaped(std::string &out, const std::string &value) {
    for (unsigned char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (c < 0x20) {
                char ref[8];
                snprintf(ref, sizeof ref, "&#%u;", c);
                out += ref;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

}  // namespace

XMLObject::XMLObject(bool, bool) {}

XMLObject::~XMLObject() = default;

void XMLObject::AddChild(XMLObject *child) {
    if (child != nullptr)
        m_children.push_back(child);
}

void XMLObject::Register(const wchar_t *name, _PrimitiveType type, void *member, long long def,
                         bool hasDefault, bool key) {
    m_attributes.push_back(
        Attribute{Utf8(name), std::wstring(name), type, member, def, hasDefault, key, true, false});
}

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

XMLObject::Attribute *XMLObject::Find(const void *member) {
    for (Attribute &attr : m_attributes)
        if (attr.member == member)
            return &attr;
    return nullptr;
}

const XMLObject::Attribute *XMLObject::Find(const void *member) const {
    return const_cast<XMLObject *>(this)->Find(member);
}

bool XMLObject::SetAttributeNull(const void *member, bool null) {
    Attribute *attr = Find(member);
    if (attr == nullptr)
        return false;
    attr->null = null;
    return true;
}

bool XMLObject::AttributeWasParsed(const void *member) const {
    const Attribute *attr = Find(member);
    return attr != nullptr && attr->parsed;
}

void XMLObject::EnumAttributes(AttributeCallback callback, void *user) {
    for (Attribute &attr : m_attributes)
        callback(this, attr.wideName.c_str(), attr.type, attr.member, user);
}

bool XMLObject::GetAttributeDefault(const void *member, long long *def, bool *hasDefault,
                                    bool *key) const {
    const Attribute *attr = Find(member);
    if (attr == nullptr)
        return false;
    *def = attr->def;
    *hasDefault = attr->hasDefault;
    *key = attr->key;
    return true;
}

// --- reading ---------------------------------------------------------------------------------

int XMLObject::FromXML(wxInputStream &in, const char *) {
    if (!in.IsOk() && in.GetLastError() != wxSTREAM_EOF) {
        wxLogWarning("XML object: the input stream cannot be read");
        return XMLREAD_STREAM_ERROR;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        in.Read(buf, sizeof buf);
        size_t n = in.LastRead();
        if (n == 0)
            break;
        text.append(buf, n);
    }
    if (in.GetLastError() == wxSTREAM_READ_ERROR) {
        wxLogWarning("XML object: reading the input stream failed");
        return XMLREAD_STREAM_ERROR;
    }

    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement *root = nullptr;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS ||
        (root = doc.RootElement()) == nullptr) {
        wxLogWarning("XML object: malformed document: %s", doc.ErrorStr());
        return XMLREAD_MALFORMED;
    }
    const std::string expected = Utf8(GetElementName());
    if (expected != root->Name()) {
        wxLogWarning("XML object: root element <%s> where <%s> was expected", root->Name(),
                     expected.c_str());
        return XMLREAD_WRONG_ROOT;
    }
    ClearParsedMarks();
    ReadElement(*root);
    return 0;
}

void XMLObject::ClearParsedMarks() {
    for (Attribute &attr : m_attributes)
        attr.parsed = false;
    for (XMLObject *child : m_children)
        child->ClearParsedMarks();
}

void XMLObject::ResetToDefault(Attribute &attr) {
    switch (attr.type) {
    case PT_INT32: *static_cast<int *>(attr.member) = static_cast<int>(attr.def); break;
    case PT_INT64: *static_cast<long long *>(attr.member) = attr.def; break;
    case PT_BOOL:
        if (attr.hasDefault)
            *static_cast<bool *>(attr.member) = attr.def != 0;
        break;
    case PT_STRING: static_cast<wxString *>(attr.member)->clear(); break;
    }
}

void XMLObject::ReadAttribute(Attribute &attr, const char *text, const std::string &element) {
    long long number = 0;
    bool flag = false;
    bool ok = false;
    switch (attr.type) {
    case PT_INT32:
        if ((ok = ParseInteger(text, INT_MIN, INT_MAX, &number)))
            *static_cast<int *>(attr.member) = static_cast<int>(number);
        break;
    case PT_INT64:
        if ((ok = ParseInteger(text, LLONG_MIN, LLONG_MAX, &number)))
            *static_cast<long long *>(attr.member) = number;
        break;
    case PT_BOOL:
        if ((ok = ParseBool(text, &flag)))
            *static_cast<bool *>(attr.member) = flag;
        break;
    case PT_STRING:
        if ((ok = g_utf8_validate(text, -1, nullptr)))
            *static_cast<wxString *>(attr.member) = wxString::FromUTF8Unchecked(text);
        break;
    }
    if (ok) {
        attr.null = false;
        attr.parsed = true;
        return;
    }
    // The value itself is not logged: it may be a secret.
    wxLogWarning("XML object: attribute %s of <%s> is not a valid %s; the default is kept",
                 attr.name.c_str(), element.c_str(), KindName(attr.type));
    ResetToDefault(attr);
    attr.null = true;
}

void XMLObject::ReadElement(const tinyxml2::XMLElement &element) {
    const std::string elementName = element.Name();
    for (Attribute &attr : m_attributes) {
        const char *text = element.Attribute(attr.name.c_str());
        if (text != nullptr)
            ReadAttribute(attr, text, elementName);
    }

    if (IsCollection()) {
        const XMLObjectList &list = static_cast<const XMLObjectList &>(*this);
        const std::string itemName = Utf8(list.ChildElementName());
        DeleteItems();
        for (const tinyxml2::XMLElement *e = element.FirstChildElement(itemName.c_str());
             e != nullptr; e = e->NextSiblingElement(itemName.c_str())) {
            std::unique_ptr<XMLObject> item(list.CreateListElement());
            item->ReadElement(*e);
            AddChild(item.release());
        }
        return;
    }

    // Each embedded child takes the first unused element of its name, so two children of one
    // name read two elements in document order.
    std::vector<std::string> names;
    for (const XMLObject *child : m_children)
        names.push_back(Utf8(child->GetElementName()));
    std::vector<bool> used(m_children.size(), false);
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        for (size_t i = 0; i < m_children.size(); i++) {
            if (!used[i] && names[i] == e->Name()) {
                used[i] = true;
                m_children[i]->ReadElement(*e);
                break;
            }
        }
    }
}

// --- writing ---------------------------------------------------------------------------------

void XMLObject::WriteElement(std::string &out, int depth, bool pretty) const {
    const std::string name = Utf8(GetElementName());
    if (name.empty()) {
        // An element without a name would make the whole document unreadable.
        wxLogWarning("XML object: an element without a name is left out");
        return;
    }
    if (pretty)
        out.append(2 * depth, ' ');
    out += '<';
    out += name;
    for (size_t i = 0; i < m_attributes.size(); i++) {
        const Attribute &attr = m_attributes[i];
        if (attr.null)
            continue;
        // A name registered twice (a base's and a derived class's) is written once, the
        // first registration's, so that the element stays well-formed.
        bool written = false;
        for (size_t j = 0; j < i && !written; j++)
            written = !m_attributes[j].null && m_attributes[j].name == attr.name;
        if (written)
            continue;
        out += ' ';
        out += attr.name;
        out += "=\"";
        switch (attr.type) {
        case PT_INT32: out += std::to_string(*static_cast<const int *>(attr.member)); break;
        case PT_INT64: out += std::to_string(*static_cast<const long long *>(attr.member)); break;
        case PT_BOOL: out += *static_cast<const bool *>(attr.member) ? "true" : "false"; break;
        case PT_STRING: AppendEscaped(out, Utf8(*static_cast<const wxString *>(attr.member))); break;
        }
        out += '"';
    }
    if (m_children.empty()) {
        out += "/>";
    } else {
        out += '>';
        if (pretty)
            out += '\n';
        for (const XMLObject *child : m_children)
            child->WriteElement(out, depth + 1, pretty);
        if (pretty)
            out.append(2 * depth, ' ');
        out += "</";
        out += name;
        out += '>';
    }
    if (pretty)
        out += '\n';
}

bool XMLObject::ToXML(wxOutputStream &out, unsigned, bool) const {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const size_t header = doc.size();
    WriteElement(doc, 0, true);
    if (doc.size() == header)
        return false;
    out.Write(doc.data(), doc.size());
    return out.IsOk() && out.LastWrite() == doc.size();
}

wxString XMLObject::toString(bool) const {
    std::string text;
    WriteElement(text, 0, false);
    return wxString::FromUTF8(text.data(), text.size());
}

// --- copying ---------------------------------------------------------------------------------

bool XMLObject::SameShape(const XMLObject &other) const {
    if (m_attributes.size() != other.m_attributes.size() || IsCollection() != other.IsCollection())
        return false;
    for (size_t i = 0; i < m_attributes.size(); i++)
        if (m_attributes[i].type != other.m_attributes[i].type)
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
    for (size_t i = 0; i < m_attributes.size(); i++) {
        Attribute &to = m_attributes[i];
        const Attribute &from = other.m_attributes[i];
        switch (to.type) {
        case PT_INT32: *static_cast<int *>(to.member) = *static_cast<const int *>(from.member); break;
        case PT_INT64:
            *static_cast<long long *>(to.member) = *static_cast<const long long *>(from.member);
            break;
        case PT_BOOL: *static_cast<bool *>(to.member) = *static_cast<const bool *>(from.member); break;
        case PT_STRING:
            *static_cast<wxString *>(to.member) = *static_cast<const wxString *>(from.member);
            break;
        }
        to.null = from.null;
        to.parsed = from.parsed;
    }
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
