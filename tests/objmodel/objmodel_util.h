// Helpers of the object-model tests: XML through memory streams, the registry of an object and a
// deep comparison of two objects' values, the names and attributes of parsed elements, and a
// capture of the wx log (where the agent core reports). No gtest here: the fuzz target uses
// these too.
#pragma once

#include <wx/log.h>
#include <wx/mstream.h>

#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include <kva_core/xml_object.h>

// The document as the bridge writes it: flag false for configuration, status and event
// records, true for the metrics report.
inline std::string WriteXml(const KvaCore::XMLObject &object, bool flag = false) {
    wxMemoryOutputStream out;
    if (!object.ToXML(out, 0, flag))
        return "(ToXML failed)";
    std::string text(out.GetLength(), '\0');
    out.CopyTo(&text[0], text.size());
    return text;
}

inline int ReadXml(KvaCore::XMLObject &object, const std::string &xml) {
    wxMemoryInputStream in(xml.data(), xml.size());
    return object.FromXML(in, nullptr);
}

// The same read as a stored file of this program's writing is read.
inline int ReadStoredXml(KvaCore::XMLObject &object, const std::string &xml) {
    wxMemoryInputStream in(xml.data(), xml.size());
    return object.FromStoredXML(in);
}

inline std::string Utf8Of(const wxString &text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

// The element names of an element's children, or of an object's, in document order.
inline std::vector<std::string> ChildNames(const tinyxml2::XMLElement &element) {
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e; e = e->NextSiblingElement())
        names.push_back(e->Name());
    return names;
}

inline std::vector<std::string> ChildNames(const KvaCore::XMLObject &object) {
    std::vector<std::string> names;
    for (const KvaCore::XMLObject *child : object.Children())
        names.push_back(Utf8Of(child->GetElementName()));
    return names;
}

// An element's attributes as "name=value;" in document order, values as the parser gives them.
inline std::string AttributeList(const tinyxml2::XMLElement &element) {
    std::string all;
    for (const tinyxml2::XMLAttribute *a = element.FirstAttribute(); a; a = a->Next())
        all += std::string(a->Name()) + "=" + a->Value() + ";";
    return all;
}

// The root's attributes of the document the object writes.
inline std::string WrittenRootAttributes(const KvaCore::XMLObject &object) {
    const std::string written = WriteXml(object);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(written.data(), written.size()) != tinyxml2::XML_SUCCESS)
        return "(unreadable: " + written + ")";
    return AttributeList(*doc.RootElement());
}

// One registration of an object, as EnumAttributes reports it.
struct Registered {
    KvaCore::XMLObject *object;
    std::string name;
    KvaCore::_PrimitiveType type;
    void *member;
};

inline std::vector<Registered> RegisteredAttributes(KvaCore::XMLObject &object) {
    std::vector<Registered> found;
    object.EnumAttributes(
        [](KvaCore::XMLObject *owner, const wchar_t *name, KvaCore::_PrimitiveType type,
           void *member, void *user) {
            static_cast<std::vector<Registered> *>(user)->push_back(
                {owner, Utf8Of(wxString(name)), type, member});
        },
        &found);
    return found;
}

inline std::string ValueText(KvaCore::_PrimitiveType type, const void *member) {
    switch (type) {
    case KvaCore::PT_INT32: return std::to_string(*static_cast<const int *>(member));
    case KvaCore::PT_INT64: return std::to_string(*static_cast<const long long *>(member));
    case KvaCore::PT_BOOL: return *static_cast<const bool *>(member) ? "true" : "false";
    case KvaCore::PT_STRING: return '"' + Utf8Of(*static_cast<const wxString *>(member)) + '"';
    }
    return "?";
}

// Where two objects first differ in element names, attribute values or children (walked
// recursively, list items included), as "/Root/Child[2]@name: a != b"; empty when they hold
// the same values. Null marks are not compared: toString shows those.
inline std::string FirstDifference(KvaCore::XMLObject &a, KvaCore::XMLObject &b,
                                   std::string path = std::string()) {
    path += '/' + Utf8Of(a.GetElementName());
    if (a.GetElementName() != b.GetElementName())
        return path + ": element " + Utf8Of(b.GetElementName()) + " in the other";
    const std::vector<Registered> left = RegisteredAttributes(a), right = RegisteredAttributes(b);
    if (left.size() != right.size())
        return path + ": " + std::to_string(left.size()) + " attributes against " +
               std::to_string(right.size());
    for (size_t i = 0; i < left.size(); i++) {
        if (left[i].name != right[i].name || left[i].type != right[i].type)
            return path + ": attribute " + left[i].name + " against " + right[i].name;
        const std::string x = ValueText(left[i].type, left[i].member);
        const std::string y = ValueText(right[i].type, right[i].member);
        if (x != y)
            return path + '@' + left[i].name + ": " + x + " != " + y;
    }
    if (a.Children().size() != b.Children().size())
        return path + ": " + std::to_string(a.Children().size()) + " children against " +
               std::to_string(b.Children().size());
    for (size_t i = 0; i < a.Children().size(); i++) {
        std::string diff = FirstDifference(*a.Children()[i], *b.Children()[i],
                                           path + '[' + std::to_string(i) + ']');
        if (!diff.empty())
            return diff;
    }
    return std::string();
}

// Named apart from the daemon log capture of xeld_log_capture.h, so that a test can use both.
class WxLogCapture : public wxLog {
public:
    WxLogCapture() { m_previous = wxLog::SetActiveTarget(this); }
    ~WxLogCapture() override { wxLog::SetActiveTarget(m_previous); }

    std::string All() const {
        std::string all;
        for (const std::string &line : lines)
            all += line + "\n";
        return all;
    }

    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString &msg, const wxLogRecordInfo &) override {
        lines.push_back(Utf8Of(msg));
    }

private:
    wxLog *m_previous;
};
