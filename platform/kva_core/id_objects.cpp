// Agent core stand-in: the intermediate object bases.
#include "kva_core/id_objects.h"

namespace KvaCore {

CIdObject::CIdObject() : XMLObject(false, true) { AddAttribute(L"id", &id, 0, false); }
CIdObject::~CIdObject() = default;

CIdNameObject::CIdNameObject(bool) { AddAttribute(L"name", &name, false); }
CIdNameObject::~CIdNameObject() = default;

CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true) { AddAttribute(L"items", &items, false); }
CIdNameItemsObject::~CIdNameItemsObject() = default;

CScanStatus::CScanStatus() : XMLObject(false, true) {
    AddAttribute(L"scanStatus", &scanStatus, 0, false);
    AddAttribute(L"scanType", &scanType, 0, false);
    AddAttribute(L"flag", &flag, false);
}
CScanStatus::~CScanStatus() = default;

}  // namespace KvaCore
