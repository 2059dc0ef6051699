// Agent object model: the class shape every class of namespace KvaPluginAm follows, and the
// helpers that declare it. The agent core's bases (kva_core) hold the attribute registry and
// read and write the XML; a class only declares its element name, its attributes (kind, name,
// default, in document order) and its embedded children, and offers a few setters.
//
// Null marks (kept by the base): a constructed object has every attribute at its default and
// marked absent; FromXML marks present what it read; every setter marks its attribute present;
// code that stores into a member directly calls SetAttributeNull(&member, false) on the object
// that registered it. Absent attributes are not written, so an attribute left at its default
// without a setter or a mark stays out of the document. Embedded children are always written.
//
/* A class, declared with these helpers:

     #define CSqlThing_ATTRIBUTES(X)       \
         X(INT32, amConfigId, 0)           \
         X(INT32, virusMajorType, -1)      \
         X(STRING, malwareName, "")

     class CSqlThing : public CAmObject {
     public:
         CSqlThing();
         ~CSqlThing() override;
         XELD_OM_ELEMENT("Thing")
         XELD_OM_ATTRIBUTES(CSqlThing_ATTRIBUTES)
         void SetMalwareName(const char *text) { SetUtf8Text(*this, malwareName, text); }
     };

     CSqlThing::CSqlThing() { XELD_OM_REGISTER(CSqlThing_ATTRIBUTES); }
     CSqlThing::~CSqlThing() = default;

   or, for a class without children, XELD_OM_DEFINE_CLASS(CSqlThing, CAmObject) in place of
   those two lines (further arguments go to the base's constructor).

   Row kinds: INT32 (int), INT64 (long long), INT64_KEY (long long, key flag set), BOOL (bool),
   BOOL_NODEF (bool registered without a default; it starts false), STRING (wxString; the
   default column is its starting text, normally ""). Embedded children are members held by
   value, registered with AddChild(&member) in document order in the constructor. */
#pragma once

#include <kva_core/config_objects.h>
#include <kva_core/id_objects.h>
#include <kva_core/xml_object.h>

namespace KvaPluginAm {

// The text-setter rule: NULL, or bytes that are not valid UTF-8 as a whole, give the empty text;
// otherwise the decoded text.
wxString TextFromUtf8(const char *text);

// A text member's value at construction, from its UTF-8 literal.
inline wxString StartingText(const char *text) {
    return *text == '\0' ? wxString() : wxString::FromUTF8(text);
}

// Setter form 1: member := value (unless value is the member itself), then marked present.
void SetText(KvaCore::XMLObject &owner, wxString &member, const wxString &value);
// Setter form 2: member := TextFromUtf8(text), then marked present.
void SetUtf8Text(KvaCore::XMLObject &owner, wxString &member, const char *text);

template <class T>
struct NotDeduced {
    using type = T;
};

// Setter form 3 (numbers): member := value, then marked present.
template <class T>
void SetValue(KvaCore::XMLObject &owner, T &member, const typename NotDeduced<T>::type &value) {
    member = value;
    owner.SetAttributeNull(&member, false);
}

// Names each run-time-named child of an array member right before its AddChild, in document
// order; the parent's constructor calls it once its children are constructed.
template <class Child, size_t N>
void AddNamedChildren(KvaCore::XMLObject &parent, Child (&children)[N], const char *const (&names)[N]) {
    for (size_t i = 0; i < N; i++) {
        children[i].initElementName(names[i]);
        parent.AddChild(&children[i]);
    }
}

}  // namespace KvaPluginAm

// The element name as a literal: static ElementName() and GetElementName().
#define XELD_OM_ELEMENT(name)                                                                   \
    static const wchar_t *ElementName() { return L"" name; }                                    \
    wxString GetElementName() const override { return ElementName(); }

// The element name held at run time, assigned by the embedding parent before its AddChild;
// empty until then. Place it in the public section; it ends in one.
#define XELD_OM_RUNTIME_ELEMENT()                                                               \
    void initElementName(const char *name) { m_runtimeElementName = KvaPluginAm::TextFromUtf8(name); } \
    wxString ElementName() const { return m_runtimeElementName; }                               \
    wxString GetElementName() const override { return m_runtimeElementName; }                   \
                                                                                                \
private:                                                                                        \
    wxString m_runtimeElementName;                                                              \
                                                                                                \
public:

// A list class (on KvaCore::XMLObjectList) of ItemClass items, element name as a literal.
#define XELD_OM_LIST(ItemClass, name)                                                           \
    XELD_OM_ELEMENT(name)                                                                       \
    wxString ChildElementName() const override { return ItemClass::ElementName(); }             \
    KvaCore::XMLObject *CreateListElement() const override { return new ItemClass(); }

// Constructor and destructor of a class whose content is its attribute list Class_ATTRIBUTES:
// the base constructed with the arguments that follow it, then the rows registered in order.
#define XELD_OM_DEFINE_CLASS(Class, Base, ...)                                                  \
    Class::Class() : Base(__VA_ARGS__) { XELD_OM_REGISTER(Class##_ATTRIBUTES); }                \
    Class::~Class() = default;

// The members of an attribute list, each starting at its default.
#define XELD_OM_ATTRIBUTES(LIST) LIST(XELD_OM_DECLARE_)
// The AddAttribute calls of an attribute list, in row order; for the constructor. They are made
// for the class's first object only; later ones take the table it left (RegisterShared).
#define XELD_OM_REGISTER(LIST)                                                                  \
    do {                                                                                        \
        static KvaCore::XMLObject::SharedLayout xeld_om_layout_;                                \
        RegisterShared(xeld_om_layout_, [&] { LIST(XELD_OM_REGISTER_) });                       \
    } while (0)

#define XELD_OM_DECLARE_(kind, member, def) XELD_OM_TYPE_##kind member = XELD_OM_INIT_##kind(def);
#define XELD_OM_REGISTER_(kind, member, def) XELD_OM_ADD_##kind(member, def);

#define XELD_OM_TYPE_INT32 int
#define XELD_OM_TYPE_INT64 long long
#define XELD_OM_TYPE_INT64_KEY long long
#define XELD_OM_TYPE_BOOL bool
#define XELD_OM_TYPE_BOOL_NODEF bool
#define XELD_OM_TYPE_STRING wxString

#define XELD_OM_INIT_INT32(def) (def)
#define XELD_OM_INIT_INT64(def) (def)
#define XELD_OM_INIT_INT64_KEY(def) (def)
#define XELD_OM_INIT_BOOL(def) (def)
#define XELD_OM_INIT_BOOL_NODEF(def) false
#define XELD_OM_INIT_STRING(def) KvaPluginAm::StartingText(def)

#define XELD_OM_ADD_INT32(m, def) AddAttribute(L"" #m, &m, def, false)
#define XELD_OM_ADD_INT64(m, def) AddAttribute(L"" #m, &m, def, false)
#define XELD_OM_ADD_INT64_KEY(m, def) AddAttribute(L"" #m, &m, def, true)
#define XELD_OM_ADD_BOOL(m, def) AddAttribute(L"" #m, &m, def)
#define XELD_OM_ADD_BOOL_NODEF(m, def) AddAttribute(L"" #m, &m)
#define XELD_OM_ADD_STRING(m, def) AddAttribute(L"" #m, &m, false)
