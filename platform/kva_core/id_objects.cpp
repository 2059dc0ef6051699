// Agent core stand-in: the intermediate object bases.
#include "kva_core/id_objects.h"

namespace KvaCore {

// Each class's registrations are made once and shared (RegisterShared), so that the classes built
// on these bases share theirs too.
CIdObject::CIdObject() : XMLObject(false, true) {
    static SharedLayout layout;
    RegisterShared(layout, [this] { AddAttribute(L"id", &id, 0, false); });
}
CIdObject::~CIdObject() = default;

CIdNameObject::CIdNameObject(bool) {
    static SharedLayout layout;
    RegisterShared(layout, [this] { AddAttribute(L"name", &name, false); });
}
CIdNameObject::~CIdNameObject() = default;

CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true) {
    static SharedLayout layout;
    RegisterShared(layout, [this] { AddAttribute(L"items", &items, false); });
}
CIdNameItemsObject::~CIdNameItemsObject() = default;

CScanStatus::CScanStatus() : XMLObject(false, true) {
    static SharedLayout layout;
    RegisterShared(layout, [this] {
        AddAttribute(L"scanStatus", &scanStatus, 0, false);
        AddAttribute(L"scanType", &scanType, 0, false);
        AddAttribute(L"flag", &flag, false);
    });
}
CScanStatus::~CScanStatus() = default;

}  // namespace KvaCore
