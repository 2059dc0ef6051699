// Agent core stand-in: the intermediate object bases. Each registers its own attributes before
// those of any class derived from it, so they come first in the element.
#pragma once

#include "kva_core/xml_object.h"

namespace KvaCore {

// Attribute "id" (int32, 0): the key by which the bridge finds an item of a list.
class CIdObject : public XMLObject {
public:
    CIdObject();
    ~CIdObject() override;

    int id = 0;
};

// Adds "name" (text). The flag is kept for the callers' shape and changes nothing.
class CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool flag);
    ~CIdNameObject() override;

    wxString name;
};

// Adds "items" (text): the entries of a named list, or a schedule's hours.
class CIdNameItemsObject : public CIdNameObject {
public:
    CIdNameItemsObject();
    ~CIdNameItemsObject() override;

    wxString items;
};

// The scan status: "scanStatus" (int32, 0), "scanType" (int32, 0), "flag" (bool, false).
class CScanStatus : public XMLObject {
public:
    CScanStatus();
    ~CScanStatus() override;

    int scanStatus = 0;
    int scanType = 0;
    bool flag = false;
};

}  // namespace KvaCore
