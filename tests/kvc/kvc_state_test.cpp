// Filter compiler, the compile state's building blocks that every part of the compiler relies on:
// the three maps, array growth and the scope depth.
#include <gtest/gtest.h>

#include "kvc.h"

namespace {

// Checks the contracts of the containers directly, without a policy. A map refuses a second add
// under the same key with -1 and keeps the first value, and a lookup that misses gives -1 or a
// null pointer. An array doubles its room as it fills, and the scope's depth shares one field with
// its flags.
TEST(KvcMaps, AddFindAndDeleteReportWhatHappened) {
    smap names;
    EXPECT_EQ(0, smap_add(&names, "alpha", 3));
    EXPECT_EQ(-1, smap_add(&names, "alpha", 4)); // unchanged
    EXPECT_EQ(3, smap_find(&names, "alpha"));
    EXPECT_EQ(-1, smap_find(&names, "Alpha"));
    EXPECT_EQ(3, smap_del(&names, "alpha"));
    EXPECT_EQ(-1, smap_del(&names, "alpha"));

    imap numbers;
    EXPECT_EQ(0, imap_add(&numbers, -5, 7));
    EXPECT_EQ(-1, imap_add(&numbers, -5, 8));
    EXPECT_EQ(7, imap_find(&numbers, -5));
    EXPECT_EQ(-1, imap_find(&numbers, 5));

    // The order of the two numbers is part of the key: (1, 2) and (2, 1) live side by side.
    fltmap filters;
    int a = 0, b = 0;
    EXPECT_EQ(0, fltmap_add(&filters, 1, 2, &a));
    EXPECT_EQ(0, fltmap_add(&filters, 2, 1, &b));
    EXPECT_EQ(-1, fltmap_add(&filters, 1, 2, &b));
    EXPECT_EQ(&a, fltmap_find(&filters, 1, 2));
    EXPECT_EQ(&b, fltmap_find(&filters, 2, 1));
    EXPECT_EQ(nullptr, fltmap_find(&filters, 1, 1));
}

TEST(KvcArrays, GrowthDoublesFromFourAndZeroesTheNewRoom) {
    Array<kvx_type_entry> a;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 9; ++i) {
        kvx_type_entry *e = a.add();
        EXPECT_EQ(0u, e->kind);
        e->kind = uint32_t(i + 1);
        capacities.push_back(a.capacity);
    }
    // The fifth and the ninth add find the array full, so the capacity goes from 4 to 8 and then
    // to 16.
    EXPECT_EQ((std::vector<int32_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}), capacities);
    EXPECT_EQ(9u, a[8].kind);
    // After release the buffer belongs to the caller, who has to free it.
    kvx_type_entry *given = a.release();
    EXPECT_EQ(0, a.count);
    free(given);
}

// A preloaded instruction array arrives full; growops still leaves room for what follows.
TEST(KvcArrays, InstructionsGrowUntilNineAreFree) {
    pinfo p;
    p.instructions.replace(static_cast<kvx_instruction *>(calloc(1, sizeof(kvx_instruction))), 1);
    kvx_instruction *op = growops(&p);
    EXPECT_EQ(&p.instructions.data[1], op);
    EXPECT_GE(p.instructions.capacity - p.instructions.count, 9);
}

TEST(KvcScope, TheDepthNeverGoesBelowZeroAndLeavesTheFlagsAlone) {
    pinfo p;
    p.scope = kScopeDebug;
    scope_leave(&p);
    EXPECT_EQ(0, scope_depth(&p));
    scope_enter(&p);
    scope_enter(&p);
    EXPECT_EQ(2, scope_depth(&p));
    scope_leave(&p);
    scope_leave(&p);
    scope_leave(&p);
    EXPECT_EQ(0, scope_depth(&p));
    // Entering and leaving must change only the depth's share of the field, so the flag is all
    // that is left.
    EXPECT_EQ(kScopeDebug, p.scope);
}

} // namespace
