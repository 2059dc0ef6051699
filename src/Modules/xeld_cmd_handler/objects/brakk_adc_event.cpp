// Agent object model: constructors of the behaviour-monitoring and application-detection
// records, and the item id update.
#include "brakk_adc_event.h"

namespace KvaPluginAm {

XELD_OM_DEFINE_CLASS(CSqlBrakkEvent, CAmObject)
XELD_OM_DEFINE_CLASS(CSqlAdcEventItem, KvaCore::XMLObject, false, true)

CSqlAdcEvent::CSqlAdcEvent() { AddChild(&items); }
CSqlAdcEvent::~CSqlAdcEvent() = default;

void CSqlAdcEvent::UpdateItemsEventId(long long id) {
    for (KvaCore::XMLObject *child : items.Children()) {
        // The list makes and holds CSqlAdcEventItem only.
        auto *item = static_cast<CSqlAdcEventItem *>(child);
        SetValue(*item, item->eventId, id);
    }
}

}  // namespace KvaPluginAm
