// Process record store: records, lists (replace, order, trim, expiry, lookup counting), the
// bucketed table, the text form, the trace lines and concurrent use.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_table.h"
#include "trace_file.h"

using Pidroll::ProcData;
using Pidroll::ProcList;
using Pidroll::ProcTable;

namespace {

// With the default name the command line is " -x" and the path "/bin/". The caller owns the record
// until an Add returns true.
ProcData *Record(int32_t pid, const std::string &cmdname = "") {
    return new ProcData(pid, 0, cmdname + " -x", cmdname, "/bin/" + cmdname);
}

// Expects the context to be a vector of strings. A nonzero del_time is what counts as marked, so
// pid 1 gives "1" before its first remove and "1*" after it.
bool CollectPids(const ProcData &record, void *context) {
    auto *out = static_cast<std::vector<std::string> *>(context);
    out->push_back(std::to_string(record.GetPID()) + (record.del_time != 0 ? "*" : ""));
    return true;
}

// Collects before it returns false, so the record that ends the walk is still in the output.
bool StopAtFirst(const ProcData &record, void *context) {
    CollectPids(record, context);
    return false;
}

// The pids in list order, a marked record with a star: "2 1* 3".
template <typename Store>
std::string Contents(Store &store, Pidroll::ProcDataCallback callback = CollectPids) {
    std::vector<std::string> pids;
    store.Enumerate(callback, &pids);
    std::string out;
    for (const auto &p : pids) out += (out.empty() ? "" : " ") + p;
    return out;
}

}  // namespace

TEST(ProcData, ConstructorsSetTheirFields) {
    ProcData empty;
    EXPECT_EQ(0, empty.GetPID());
    EXPECT_EQ(0, empty.ref_time);
    EXPECT_EQ(0, empty.del_time);
    EXPECT_EQ(0u, empty.GetRefCount());
    EXPECT_EQ(0, empty.GetContainerType());
    EXPECT_EQ("", empty.GetCmdLine() + empty.GetCmdName() + empty.GetCmdPath());

    // The constructor stamps ref_time from the clock. Reading the clock on both sides keeps the
    // check valid when the second changes in between.
    int64_t before = time(nullptr);
    ProcData full(42, 3, "sh -c true", "sh", "/bin/sh");
    int64_t after = time(nullptr);
    EXPECT_EQ(42, full.GetPID());
    EXPECT_EQ(3, full.GetContainerType());
    EXPECT_EQ("sh -c true", full.GetCmdLine());
    EXPECT_EQ("sh", full.GetCmdName());
    EXPECT_EQ("/bin/sh", full.GetCmdPath());
    EXPECT_GE(full.ref_time, before);
    EXPECT_LE(full.ref_time, after);
    EXPECT_EQ(0, full.del_time);
    EXPECT_EQ(0u, full.GetRefCount());

    // The fields hold 64 bits but the getters hand out the low 32: 0x100000005 reads as 5, and
    // 0x2FFFFFFFF as 0xFFFFFFFF.
    full.ref_time = 0x100000005LL;
    full.del_time = 0x2FFFFFFFFLL;
    EXPECT_EQ(5u, full.GetRefTime());
    EXPECT_EQ(0xFFFFFFFFu, full.GetDelTime());
}

TEST(ProcData, DebugLogTextTimesAndCut) {
    // The log text shows local time, so the zone is pinned to make 86400 come out as 1970-01-02
    // 00:00:00 on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ProcData r(7, 2, "sh -c true", "sh", "/bin/sh");
    r.ref_time = 86400;
    r.ref_count = 3;
    char text[512];
    EXPECT_STREQ("pid = 7, ref_time = 1970-01-02 00:00:00, del_time = , ref_count = 3, container_type = 2, "
                 "cmdname = sh, cmdpath = /bin/sh, cmdline = sh -c true",
                 r.GetDebugLog(text, sizeof text));

    r.ref_time = LLONG_MAX;  // beyond what local time can express
    // One day plus 1 h, 1 min and 1 s. The reference time that cannot be expressed leaves its
    // place empty without spoiling this one.
    r.del_time = 86400 + 3661;
    r.GetDebugLog(text, sizeof text);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(0u, std::string(text).rfind("pid = 7, ref_time = , del_time = 1970-01-02 01:01:01, ref_count = 3,", 0))
        << text;

    // Twelve bytes hold 11 characters and the terminator. The fill with 'x' makes a missing
    // terminator show up in the comparison.
    char cut[12];
    memset(cut, 'x', sizeof cut);
    r.GetDebugLog(cut, sizeof cut);
    EXPECT_STREQ("pid = 7, re", cut);

    // With a size of 0 there is no room even for the terminator, so the byte has to stay as it
    // was.
    char untouched = 'x';
    r.GetDebugLog(&untouched, 0);
    EXPECT_EQ('x', untouched);
}

// One row of the sequence test: a new list is built with the two expiries, the operations run in
// order, and what is left is compared in the form Contents gives.
struct ListCase {
    const char *name;
    // Both expiries are in seconds. A record looked up 100 s ago is stale at 50 and fresh at 200,
    // and the mark's age is judged the same way. At -1 even an age of 0 is past the limit, so a
    // second remove within the same second deletes.
    int64_t ref_expiry;
    int64_t del_expiry;
    const char *ops;  // "add N", "old N" (added, looked up 100 s ago), "gone N" (added, marked 100 s
                      // ago), "find N", "remove N", separated by ", "
    const char *contents;
};

// The order column relies on Add sorting what is already held before it appends. With "find 3,
// find 3, find 2, add 4" the counts are 2 for pid 3, 1 for pid 2 and 0 for pid 1, which gives 3 2
// 1, and the new 4 goes last although it ties with 1.
const ListCase kListCases[] = {
    {"appended in order", 3600, 3600, "add 1, add 2, add 3", "1 2 3"},
    {"same pid replaces the old record", 3600, 3600, "add 1, add 2, add 1", "2 1"},
    {"replacement starts unreferenced", 3600, 3600, "add 1, add 2, find 2, add 2", "1 2"},
    {"sorted by lookups before appending", 3600, 3600, "add 1, add 2, add 3, find 3, find 3, find 2, add 4",
     "3 2 1 4"},
    {"equal counts keep their order", 3600, 3600, "add 1, add 2, add 3, find 3, find 2, add 4", "2 3 1 4"},
    {"find of an absent pid changes nothing", 3600, 3600, "add 1, find 9, add 2", "1 2"},
    {"first remove only marks", 3600, 3600, "add 1, remove 1", "1*"},
    {"marked record kept within the deletion expiry", 3600, 3600, "add 1, remove 1, remove 1", "1*"},
    {"marked record deleted after the deletion expiry", 3600, 50, "gone 1, remove 1", ""},
    {"marked record kept before the deletion expiry", 3600, 200, "gone 1, remove 1", "1*"},
    {"negative deletion expiry deletes on the second remove", 3600, -1, "add 1, remove 1, remove 1", ""},
    {"stale record purged by another pid's remove", 50, 3600, "old 1, add 2, remove 2", "2*"},
    {"fresh record survives another pid's remove", 200, 3600, "old 1, add 2, remove 2", "1 2*"},
    {"lookup refreshes the reference time", 50, 3600, "old 1, find 1, add 2, remove 2", "1 2*"},
    {"remove of an absent pid only purges", 50, 3600, "old 1, add 2, remove 9", "2"},
};

TEST(ProcList, OperationSequences) {
    for (const ListCase &c : kListCases) {
        ProcList list(c.ref_expiry, c.del_expiry);
        std::stringstream ops(c.ops);
        std::string op;
        int32_t pid;
        while (ops >> op >> pid) {
            if (op == "add") {
                EXPECT_TRUE(list.Add(Record(pid)));
            } else if (op == "old" || op == "gone") {
                // The time is set back before Add, while the record is still the test's own. An
                // age of 100 s lies well between the expiries of 50 and 200, so the cases need no
                // sleep and a slow run does not change their outcome.
                ProcData *r = Record(pid);
                (op == "old" ? r->ref_time : r->del_time) = time(nullptr) - 100;
                list.Add(r);
            } else if (op == "find") {
                ProcData out;
                list.Find(pid, out);
            } else if (op == "remove") {
                list.Remove(pid);
            }
            // Reading the pid stops at the comma. Without this skip the next operation would be
            // read as "," and the number after it would fail. After the last operation nothing is
            // left and the loop ends.
            ops.ignore(2);  // ", "
        }
        EXPECT_EQ(c.contents, Contents(list)) << c.name;
    }
}

TEST(ProcList, AddTrimsToTheMostReferencedAtItsBound) {
    ProcList list(3600, 3600);
    // All start with no lookups. The finds below then give 500 to 999 one each, so the later half
    // of the pids outranks the earlier one.
    for (int32_t pid = 1; pid <= 999; ++pid) list.Add(Record(pid));
    ProcData out;
    for (int32_t pid = 500; pid <= 999; ++pid) ASSERT_TRUE(list.Find(pid, out));

    list.Add(Record(1000));  // 999 held: no trim
    std::vector<std::string> pids;
    list.Enumerate(CollectPids, &pids);
    ASSERT_EQ(1000u, pids.size());

    // The 500 records with a lookup come first, then those without in their old order: 1 to 499,
    // then 1000. Keeping 900 leaves room for 400 of these, so 401 to 499 and 1000 are dropped, and
    // the list ends with 901 records.
    list.Add(Record(1001));  // 1000 held: the 900 most referenced stay, then the new one
    std::string expected;
    for (int32_t pid = 500; pid <= 999; ++pid) expected += std::to_string(pid) + " ";
    for (int32_t pid = 1; pid <= 400; ++pid) expected += std::to_string(pid) + " ";
    expected += "1001";
    EXPECT_EQ(expected, Contents(list));
}

TEST(ProcList, FindCountsUpTo65536AndHandsOutACopy) {
    ProcList list(3600, 3600);
    list.Add(Record(5, "a"));
    ProcData out;
    // More lookups than the cap, so the count must stay at 65536 instead of reaching 70000. The
    // copy is taken after the lookup is counted, so the last one shows the final value.
    for (int i = 0; i < 70000; ++i) ASSERT_TRUE(list.Find(5, out));
    EXPECT_EQ(65536u, out.GetRefCount());
    EXPECT_EQ("a", out.GetCmdName());
    EXPECT_FALSE(list.Find(6, out));

    // Changing the copy must not reach the stored record, which the second lookup proves.
    out.cmdname = "changed";
    ProcData again;
    list.Find(5, again);
    EXPECT_EQ("a", again.GetCmdName());
}

// The callback calls Find on the list that is being walked. If Enumerate held a lock that its own
// thread could not take again, this test would hang rather than fail.
TEST(ProcList, CallbackMayLookUpTheSameList) {
    ProcList list(3600, 3600);
    list.Add(Record(1));
    list.Add(Record(2));
    struct Context {
        ProcList *list;
        int found;
    } context{&list, 0};
    list.Enumerate(
        [](const ProcData &record, void *p) {
            auto *c = static_cast<Context *>(p);
            ProcData out;
            c->found += c->list->Find(record.GetPID(), out) ? 1 : 0;
            return true;
        },
        &context);
    EXPECT_EQ(2, context.found);
    list.Enumerate(nullptr, nullptr);  // no callback: every record, nothing called
}

TEST(ProcTable, BucketsByPidAndRefusesNegativePids) {
    ProcTable table(2, 3600, 3600);
    for (int32_t pid : {0, 1, 2, 3}) EXPECT_TRUE(table.Add(Record(pid)));
    // With two buckets the even pids share one and the odd pids the other. The walk goes bucket by
    // bucket, so the result is 0 2, then 1 3, and not the order of adding.
    EXPECT_EQ("0 2 1 3", Contents(table));
    EXPECT_EQ("0 1", Contents(table, StopAtFirst));  // a false ends only its bucket

    ProcData *negative = Record(-5);
    EXPECT_FALSE(table.Add(negative));  // stays the caller's
    delete negative;
    ProcData out;
    EXPECT_FALSE(table.Find(-1, out));
    EXPECT_TRUE(table.Find(3, out));
    EXPECT_EQ(3, out.GetPID());
}

TEST(ProcTable, RemoveOfANegativePidWorksOnTheBucketOfItsMagnitude) {
    ProcTable table(10, -1, 3600);  // every record of another pid counts as stale
    for (int32_t pid : {5, 15, 6, 8, 18}) table.Add(Record(pid));
    // The magnitude 5 selects the bucket that holds 5 and 15. Neither record has the pid -5, so
    // nothing is marked and both are purged as stale, while the buckets of 6 and of 8 and 18 are
    // not touched.
    table.Remove(-5);
    EXPECT_EQ("6 8 18", Contents(table));
    // This magnitude does not fit in an int32_t, so negating the pid in its own type would
    // overflow. Bucket 8 holds 8 and 18, and both go.
    table.Remove(INT32_MIN);  // magnitude 2147483648: bucket 8
    EXPECT_EQ("6", Contents(table));
}

TEST(ProcTable, TableWithoutBucketsHoldsNothing) {
    // Taking a pid modulo 0 buckets would be undefined, so each call has to return before it picks
    // a bucket. A refused Add leaves the record with the caller, which is why the test deletes it.
    ProcTable table(0, 3600, 3600);
    ProcData *record = Record(1);
    EXPECT_FALSE(table.Add(record));
    delete record;
    ProcData out;
    EXPECT_FALSE(table.Find(1, out));
    table.Remove(1);
    table.Remove(INT32_MIN);
    EXPECT_EQ("", Contents(table));
}

TEST(ProcTrace, FindAndEnumerateLines) {
    // Made before the first lookup, because it reads back only the lines written after this point.
    TraceFile trace;
    ProcList list(3600, 3600);
    // The long command line comes last in the record text and pushes it past the 255 characters
    // checked below.
    list.Add(new ProcData(7, 1, std::string(1000, 'c'), "cat", "/bin/cat"));
    ProcData out;
    ASSERT_TRUE(list.Find(7, out));
    EXPECT_FALSE(list.Find(42, out));
    // Without a callback the walk goes on, traced as keep_loop = 1. StopAtFirst returns false,
    // which gives the 0 in the last line.
    list.Enumerate(nullptr, nullptr);
    std::vector<std::string> seen;
    list.Enumerate(StopAtFirst, &seen);

    std::vector<std::string> texts = trace.Texts();
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ(0u, texts[0].find("===: p = 0x")) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find(" (pid = 7, ref_time = ")) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find("ref_count = 1, container_type = 1, cmdname = cat")) << texts[0];
    EXPECT_EQ("===: p = (nil) (pid = 42)", texts[1]);
    for (size_t i : {2u, 3u}) {
        const std::string end = i == 2 ? "), keep_loop = 1" : "), keep_loop = 0";
        EXPECT_EQ(0u, texts[i].find("***: p = 0x")) << texts[i];
        ASSERT_GT(texts[i].size(), end.size());
        EXPECT_EQ(end, texts[i].substr(texts[i].size() - end.size()));
        size_t open = texts[i].find(" (pid = 7");
        ASSERT_NE(std::string::npos, open);
        // The record text starts 2 characters after the match, past the space and the bracket, and
        // runs up to the closing part. The difference is therefore its length alone.
        EXPECT_EQ(255u, texts[i].size() - end.size() - (open + 2)) << "record text is cut at 255 characters";
    }
}

// Lists changed, looked up, purged and walked from several threads at once, with tracing on, so
// that a trace built from a record another thread removed would show.
TEST(ProcTable, ConcurrentUse) {
    TraceFile trace;
    ProcTable table(8, 3600, -1);  // a pid's second remove deletes it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, t] {
            ProcData out;
            for (int i = 0; i < 400; ++i) {
                // As 7 and 48 share no factor, each thread passes through all 48 pids before it
                // repeats one, and t shifts its start. The offsets 5 and 11 make finds and removes
                // hit pids added at other times or by other threads.
                int32_t pid = (i * 7 + t) % 48;
                table.Add(Record(pid, "p"));
                table.Find((pid + 5) % 48, out);
                table.Remove((pid + 11) % 48);
                if (i % 50 == 0) {
                    table.Enumerate(
                        [](const ProcData &record, void *p) {
                            ProcData copy;
                            // Looking up the record's own pid stays in the bucket being walked.
                            // Going to another bucket from here could make two threads wait for
                            // each other if each held its own list's lock.
                            static_cast<ProcTable *>(p)->Find(record.GetPID(), copy);  // same list only
                            return true;
                        },
                        &table);
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    std::vector<std::string> pids;
    table.Enumerate(CollectPids, &pids);
    // Only pids 0 to 47 are used and an Add replaces the record of the same pid, so a larger
    // number would mean a duplicate. The exact number depends on how the threads interleave.
    EXPECT_LE(pids.size(), 48u);
    EXPECT_FALSE(trace.Texts().empty());
}
