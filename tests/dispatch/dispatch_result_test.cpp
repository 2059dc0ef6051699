// Dispatch results: creation of each data layout, the validity check, and the release of a
// metrics collection record with every text set (AddressSanitizer sees a text lost or freed
// twice).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"

namespace {

// Builds dispatch results of known and unknown types and compares their size, content and release
// function with literal tables. The first two tests go through a table row by row: create a
// result, compare it or damage it on purpose, and free it again. The other two put heap memory
// into a metrics record and a notify object and free them with no expectation afterwards, so a
// mistake there shows as a memory error or a leak, not as a failed comparison.
struct CreateCase {
    int32_t type;
    uint32_t data_size;   // 0: no data
    xeld_release_func release;
};

// Compares byte by byte, so padding inside a layout counts too; a size of 0 gives true without
// touching the pointer.
bool AllZero(const void *data, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (((const unsigned char *)data)[i]) return false;
    return true;
}

}  // namespace

TEST(DispatchResult, CreateGivesEachTypeItsZeroedData) {
    // The sizes are plain numbers, so a changed layout fails here even when creation and the
    // header agree. Types 7 and -1 still yield a result, just one without data.
    const CreateCase cases[] = {
        {0, 0, nullptr},
        {XELD_DISPATCH_RESULT_TYPE_SCAN, 12, nullptr},
        {2, 0, nullptr},
        {3, 0, nullptr},
        {4, 0, nullptr},
        {XELD_DISPATCH_RESULT_TYPE_QUERY_VM, 36, nullptr},
        {XELD_DISPATCH_RESULT_TYPE_METRICS, 18776, EventDispatchResultDataFree},
        {7, 0, nullptr},
        {-1, 0, nullptr},
    };
    for (const CreateCase &c : cases) {
        EventDispatchResult *result = EventDispatchResultCreate(c.type);
        ASSERT_NE(nullptr, result) << c.type;
        EXPECT_EQ(c.type, result->type);
        EXPECT_EQ(0, result->status);
        EXPECT_EQ(c.data_size, result->data_size) << c.type;
        EXPECT_EQ(c.data_size != 0, result->data != nullptr) << c.type;
        EXPECT_EQ(c.release, result->data_release) << c.type;
        // The expectations above do not end the test, so a block that is missing must not be read
        // here.
        if (result->data) {
            EXPECT_TRUE(AllZero(result->data, result->data_size)) << c.type;
        }
        EventDispatchResultFree(result);
    }
}

TEST(DispatchResult, ValidOnlyForItsOwnTypeWithDataOfTheLayoutsSize) {
    enum Damage { NONE, SHORTER, NO_DATA };
    const struct {
        int32_t type;
        Damage damage;
        // The type handed to the check; two rows ask for another type than the one created.
        int32_t expected;
        bool valid;
    } cases[] = {
        {0, NONE, 0, true},
        {XELD_DISPATCH_RESULT_TYPE_SCAN, NONE, XELD_DISPATCH_RESULT_TYPE_SCAN, true},
        {2, NONE, 2, true},
        {3, NONE, 3, true},   // no data to check
        {4, NONE, 4, true},
        {XELD_DISPATCH_RESULT_TYPE_QUERY_VM, NONE, XELD_DISPATCH_RESULT_TYPE_QUERY_VM, true},
        {XELD_DISPATCH_RESULT_TYPE_METRICS, NONE, XELD_DISPATCH_RESULT_TYPE_METRICS, true},
        {XELD_DISPATCH_RESULT_TYPE_METRICS, NONE, XELD_DISPATCH_RESULT_TYPE_QUERY_VM, false},
        {XELD_DISPATCH_RESULT_TYPE_QUERY_VM, NONE, XELD_DISPATCH_RESULT_TYPE_METRICS, false},
        {XELD_DISPATCH_RESULT_TYPE_METRICS, SHORTER, XELD_DISPATCH_RESULT_TYPE_METRICS, false},
        {XELD_DISPATCH_RESULT_TYPE_SCAN, SHORTER, XELD_DISPATCH_RESULT_TYPE_SCAN, false},
        {XELD_DISPATCH_RESULT_TYPE_QUERY_VM, NO_DATA, XELD_DISPATCH_RESULT_TYPE_QUERY_VM, false},
        {7, NONE, 7, false},     // unknown type
        {-1, NONE, -1, false},   // compared as unsigned: far outside 0..6
    };
    for (const auto &c : cases) {
        EventDispatchResult *result = EventDispatchResultCreate(c.type);
        ASSERT_NE(nullptr, result);
        void *data = result->data;
        // One byte is enough: a metrics result then claims 18775 bytes instead of 18776.
        if (c.damage == SHORTER) result->data_size -= 1;
        if (c.damage == NO_DATA) result->data = nullptr;
        EXPECT_EQ(c.valid, IsValidEventDispatchResult(result, c.expected))
            << "type " << c.type << " damage " << c.damage << " expected " << c.expected;
        // NO_DATA took the pointer away; unless it is put back, the release cannot reach the
        // block.
        result->data = data;
        EventDispatchResultFree(result);
    }
    // Type 0 needs no data, so this refusal comes from the null pointer alone.
    EXPECT_FALSE(IsValidEventDispatchResult(nullptr, 0));
}

TEST(DispatchResult, FreeReleasesEveryTextOfTheMetricsRecordOnce) {
    EventDispatchResult *result = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(nullptr, result);
    xeld_metrics_collection *m = (xeld_metrics_collection *)result->data;
    // Holds the addresses of the members, so one loop can give each of the eleven a strdup copy of
    // its own.
    char **texts[] = {&m->im.imengine, &m->sensor.metricsReport, &m->ac.acengine,
                      &m->reserved_text1, &m->reserved_text2, &m->telemetry.topNScannedFiles,
                      &m->telemetry.topNBusyProcess, &m->telemetry.topNDirPath, &m->reserved_text3,
                      &m->skarvEngine.metrics, &m->skarvEngine.telemetry};
    for (char **text : texts) *text = strdup("text");
    // This text lies in an array inside the record and has no allocation of its own to free.
    snprintf(m->metaInv.engineVersion, sizeof m->metaInv.engineVersion, "%s", "1.0.1001");
    EventDispatchResultFree(result);
    EventDispatchResultFree(nullptr);
}

TEST(DispatchResult, NotifyDataStartsZeroedAndFreesItsData) {
    EventDispatchNotifyData *notify = EventDispatchNotifyDataAlloc();
    ASSERT_NE(nullptr, notify);
    EXPECT_EQ(0u, notify->value);
    EXPECT_EQ(nullptr, notify->data);
    notify->data = malloc(16);
    EventDispatchNotifyDataFree(notify);
    EventDispatchNotifyDataFree(nullptr);
}
