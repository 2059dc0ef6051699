// Sample classes in the object model's shape: constructors and destructors.
#include "sample_objects.h"

namespace SampleAm {

// Gives the sample classes their constructors, in which each class registers its own attributes. A
// base constructor runs first, so a CSampleRecord holds recordId and recordTime ahead of count.
CSampleBase::CSampleBase() : XMLObject(false, true) { XELD_OM_REGISTER(CSampleBase_ATTRIBUTES); }
CSampleBase::~CSampleBase() = default;

CSampleRecord::CSampleRecord() { XELD_OM_REGISTER(CSampleRecord_ATTRIBUTES); }
CSampleRecord::~CSampleRecord() = default;

CSampleSetting::CSampleSetting() : XMLObject(false, true) { XELD_OM_REGISTER(CSampleSetting_ATTRIBUTES); }
CSampleSetting::~CSampleSetting() = default;

CSamplePerf::CSamplePerf() : XMLObject(false, true) { XELD_OM_REGISTER(CSamplePerf_ATTRIBUTES); }
CSamplePerf::~CSamplePerf() = default;

CSampleDirList::CSampleDirList() { XELD_OM_REGISTER(CSampleDirList_ATTRIBUTES); }
CSampleDirList::~CSampleDirList() = default;

CSampleConfig::CSampleConfig() : XMLObject(false, true) {
    XELD_OM_REGISTER(CSampleConfig_ATTRIBUTES);
    AddChild(&setting);
    AddChild(&notification);
    AddChild(&proxies);
    // Both children are CSamplePerf, whose element name is set at run time, so each is named
    // before it is added. The AddChild order, not the member order (slow first), is the document
    // order.
    fast.initElementName("fast");
    AddChild(&fast);
    slow.initElementName("slow");
    AddChild(&slow);
    AddChild(&dirLists);
    AddChild(&features);
    AddChild(&schedules);
}
CSampleConfig::~CSampleConfig() = default;

}  // namespace SampleAm
