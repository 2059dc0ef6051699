// The expected vocabulary of the object-model classes, written by hand from the class tables and
// kept apart from the declarations, so that a slip in either shows as a difference.
//
// One file per family under vocabulary/ (picked up by the build), each a table of rows
// registered with XELD_VOCABULARY_FAMILY. A row, one per class:
//
//     {XELD_VOCAB_CLASS(CAmBlpSetting), "BSODLoopPreventionSetting",
//      {{"enabled", Bool}, {"resetTimestamp", String}, {"autoResetSecond", Int32, 1200}},
//      {"Drivers"}},                                      // children, in document order
//     {XELD_VOCAB_CLASS(CAmBlpDrivers), "Drivers", {}, {}, "Driver"},   // a list and its item
//
// Attributes are listed in registration order, inherited ones first: {name, kind, default,
// key flag, starting text of a String}; the last three may be left out (0, false, "").
// Kinds: Int32, Int64, Bool, BoolNoDefault (registered without a default; starts false),
// String (no default registered). A class whose element name is given at run time supplies its
// own factory (a function returning the object named as its parent names it) in place of
// XELD_VOCAB_CLASS: {"CName", &MakeNamedThing, sizeof(CName)}.
#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include <kva_core/xml_object.h>

namespace xeld_vocab {

enum VocabKind { Int32, Int64, Bool, BoolNoDefault, String };

struct VocabAttribute {
    const char *name;
    VocabKind kind;
    long long def = 0;
    bool key = false;
    const char *text = "";
};

struct VocabClass {
    const char *className;  // also the test's name: unique over every family
    std::unique_ptr<KvaCore::XMLObject> (*make)();
    size_t size;            // sizeof the class: every member registered lies inside the object
    const char *element;
    std::vector<VocabAttribute> attributes = {};
    std::vector<const char *> children = {};  // element names of the embedded children
    const char *item = nullptr;          // a list's item element; nullptr for a plain class
};

template <class T>
std::unique_ptr<KvaCore::XMLObject> Make() {
    return std::make_unique<T>();
}

// Every row of every family, in the order the families registered.
std::vector<const VocabClass *> &AllClasses();

struct FamilyRegistrar {
    template <size_t N>
    explicit FamilyRegistrar(const VocabClass (&rows)[N]) {
        for (const VocabClass &row : rows)
            AllClasses().push_back(&row);
    }
};

}  // namespace xeld_vocab

#define XELD_VOCAB_CLASS(Type) #Type, &xeld_vocab::Make<Type>, sizeof(Type)

// Registers a family's table; place it after the table, at namespace scope, once per file.
#define XELD_VOCABULARY_FAMILY(rows) \
    static const xeld_vocab::FamilyRegistrar xeld_vocab_family_registrar(rows)
