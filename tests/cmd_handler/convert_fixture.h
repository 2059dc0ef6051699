// Fixture of the configuration conversion tests: the conversions called in the test process, in
// the events fixture's private working directory with every log line captured, on agent objects
// read with FromXML from small documents or the object model's sample documents.
#pragma once

#include <wx/debug.h>

#include <memory>
#include <string>

#include "am_config_convert.h"
#include "fixture.h"
#include "objmodel_util.h"
#include "xeld_cmd_handler.h"

// The object model's sample documents.
const std::string kSampleGlobalDocument = XELD_SOURCE_DIR "/tests/objmodel/fuzz_corpus/amgblcfg.xml";
const std::string kSampleGuestDocument = XELD_SOURCE_DIR "/tests/objmodel/fuzz_corpus/amvmcfg.xml";

struct GlobalRecordFree {
    void operator()(xeld_global_config *record) const { xeld_event_free_global_config(record); }
};
struct VmRecordFree {
    void operator()(xeld_vm_config *record) const { xeld_event_free_vm_config(record); }
};
struct AmRecordFree {
    void operator()(xeld_am_config *record) const { xeld_event_free_am_config(record); }
};
typedef std::unique_ptr<xeld_global_config, GlobalRecordFree> GlobalRecord;
typedef std::unique_ptr<xeld_vm_config, VmRecordFree> VmRecord;
typedef std::unique_ptr<xeld_am_config, AmRecordFree> AmRecord;

// A text that has no UTF-8 form (a code point above U+10FFFF). wx asserts while it fails to
// convert it; the assertion is switched off, the conversion still fails.
inline wxString Unencodable() {
    wxSetAssertHandler(nullptr);
    wxString text = "x";
    text += wxUniChar(0x110000);
    return text;
}

// A text field of a record as a string; "(null)" for NULL.
inline std::string Text(const char *field) { return field ? std::string(field) : std::string("(null)"); }

template <class Root>
std::unique_ptr<Root> Parse(const std::string &xml) {
    std::unique_ptr<Root> root(new Root());
    EXPECT_EQ(0, ReadXml(*root, xml)) << xml;
    return root;
}
template <class Root>
std::unique_ptr<Root> ParseFile(const std::string &path) {
    return Parse<Root>(xeld_test::ReadFile(path));
}

typedef EventsTest ConvertTest;
