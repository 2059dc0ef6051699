// Agent object model: the integrity-monitoring record base (namespace KvaPluginIm) that the
// channels' code-3 sender writes. It adds no attribute and no element name of its own: each record
// class on it brings both, and the bridge only writes such records, never builds one.
#pragma once

#include <kva_core/xml_object.h>

namespace KvaPluginIm {

class CSqlEntity : public KvaCore::XMLObject {
public:
    CSqlEntity() : XMLObject(false, false) {}
};

}  // namespace KvaPluginIm
