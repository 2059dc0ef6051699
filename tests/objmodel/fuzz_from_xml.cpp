// Fuzz target: outside XML read into object-model classes, the two configuration roots, the scan
// request and the application-detection records (a list inside a record inside a list) among
// them. Whatever reads must write a document that reads back to the same values and document,
// and copy to the same text.
#include <stdint.h>
#include <stdlib.h>

#include <wx/log.h>

#include "brakk_adc_event.h"
#include "global_config.h"
#include "guest_config.h"
#include "objmodel_util.h"
#include "sample_objects.h"
#include "status_request.h"

namespace {

template <class Root>
void ReadWriteRead(const uint8_t *data, size_t size) {
    Root root;
    wxMemoryInputStream in(data, size);
    if (root.FromXML(in, nullptr) != 0)
        return;
    const std::string written = WriteXml(root);
    Root again;
    if (ReadXml(again, written) != 0 || WriteXml(again) != written ||
        !FirstDifference(root, again).empty())
        abort();
    Root copy;
    if (!copy.CopyFrom(root) || copy.toString(false) != root.toString(false))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        wxLog::EnableLogging(false);
        return true;
    }();
    (void)quiet;
    ReadWriteRead<SampleAm::CSampleConfig>(data, size);
    ReadWriteRead<SampleAm::CSampleRecords>(data, size);
    ReadWriteRead<KvaPluginAm::CAmGlobalConfig>(data, size);
    ReadWriteRead<KvaPluginAm::CAmVmConfig>(data, size);
    ReadWriteRead<KvaPluginAm::CAmRequest>(data, size);
    ReadWriteRead<KvaPluginAm::CSqlAdcEvents>(data, size);
    return 0;
}
