// Fuzz target: JSON texts from outside, as a QOX request and as the orve and QOX texts that a
// feedback nests. Whatever parses renders again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xeld_feedback.h"
#include "xeld_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xeld_log_mask = 0;  // rejected texts would log a line each
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);

    xeld_qox_input_t *input = xeld_event_parse_json_to_qox_input_t(text.c_str());
    if (input != NULL) {
        input->event_guid = strdup("6F1D0C2A-1B2C-4D3E-8F40-112233445566");
        xeld_qox_artifact_t artifact = {input->object_filepath, input->object_type, input->subject_pid,
                                        static_cast<int64_t>(input->event_trigger_time), 0, 0,
                                        input->object_url, input->triggerer};
        xeld_qox_artifact_t *artifacts[] = {&artifact};
        xeld_qox_feedback_t feedback = {input, input->object_url, input->triggerer, input->object_filepath, 1,
                                        artifacts};
        free(xeld_event_convert_qox_artifact_info_to_json_char(&feedback));
        xeld_event_free_qox_input_t(input);
    }

    xeld_feedback_metadata *record = static_cast<xeld_feedback_metadata *>(calloc(1, sizeof *record));
    record->orve_info = strdup(text.c_str());
    record->qox_info = size % 2 ? strdup(text.c_str()) : NULL;
    char *json = xeld_event_convert_feedback_metadata_to_json_string(record);
    if (json == NULL || json[0] != '{')
        __builtin_trap();
    free(json);
    xeld_event_free_feedback_metadata(record);
    return 0;
}
