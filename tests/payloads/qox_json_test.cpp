// QOX artifact records: the request parser on good, odd, malformed and truncated texts and when
// allocations fail; the feedback rendering with its member rules and exact 64-bit times.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <cJSON.h>

#include "cjson_alloc_failure.h"
#include "xeld_alloc.h"
#include "xeld_feedback.h"
#include "xeld_log_capture.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using Input = std::unique_ptr<xeld_qox_input_t, decltype(&xeld_event_free_qox_input_t)>;

// A text that cJSON rejects gives an empty pointer, which callers test as false. The deleter does
// not run for it.
Json parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }
Input parse_input(const char *json) { return Input(xeld_event_parse_json_to_qox_input_t(json), xeld_event_free_qox_input_t); }

// Keys come back in document order, so comparing the result with a list also fixes the order of
// the members. Pass objects only: array elements have no key, and a std::string cannot be built
// from a null pointer.
std::vector<std::string> keys_of(const cJSON *object) {
    std::vector<std::string> keys;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) keys.push_back(item->string);
    return keys;
}

// The trigger time is a string because 18446744073709551615 is beyond what a JSON number read as a
// double can hold exactly. The action list mixes a name that sets a bit, a non-string that is
// skipped and a known name that sets none, so only the file backup bit is left.
const char kFullRequest[] = R"({
    "triggerer": "brakk",
    "eventTriggerTime": "18446744073709551615",
    "subjectPID": 4242,
    "objectType": "file",
    "qoxArtifactActions": ["file_backup", 7, "subject_process_dump"],
    "objectInfo": {"objectFilepath": "/srv/x.bin", "objectUrl": "http://h/x", "objectPID": 77}
})";

TEST(QoxInputTest, FullRequest) {
    Input in = parse_input(kFullRequest);
    ASSERT_TRUE(in);
    EXPECT_STREQ("brakk", in->triggerer);
    // The request carries no event identifier; whoever uses the record sets it afterwards.
    EXPECT_EQ(nullptr, in->event_guid);
    EXPECT_EQ(UINT64_MAX, in->event_trigger_time);
    EXPECT_EQ(4242, in->subject_pid);
    EXPECT_EQ(1, in->object_type);
    EXPECT_EQ(XELD_QOX_ACTION_FILE_BACKUP, in->artifact_actions);
    EXPECT_STREQ("/srv/x.bin", in->object_filepath);
    EXPECT_STREQ("http://h/x", in->object_url);
    EXPECT_EQ(77, in->object_pid);
}

// The accepted names combine as bits: file_backup is 1 and folder_backup is 2, so both give 3. One
// unknown name clears the whole set, even the file_backup accepted before it, and logs the name.
// The two process dump names are known, so they log nothing, but they add no bit.
TEST(QoxInputTest, ArtifactActions) {
    const struct {
        const char *actions;
        int32_t set;
        const char *line;  // an error line, or NULL for none
    } cases[] = {
        {R"(["file_backup","folder_backup"])", 3, nullptr},
        {R"(["folder_backup"])", 2, nullptr},
        {R"(["file_backup","bogus","folder_backup"])", 0, "[QOX] Unknown qoxArtifactAction type bogus"},
        {R"(["subject_process_dump","object_process_dump"])", 0, nullptr},
        {R"(["file_backup_now",1,null,{}])", 1, nullptr},  // a prefix counts; non-strings are skipped
        {R"([])", 0, nullptr},
        {R"("file_backup")", 0, nullptr},  // not an array
    };
    for (const auto &c : cases) {
        // The mask has just the LOG_ERR bit, as the cases without a line expect an empty capture.
        LogCapture log(1 << LOG_ERR);
        std::string json = std::string(R"({"qoxArtifactActions":)") + c.actions + "}";
        Input in = parse_input(json.c_str());
        ASSERT_TRUE(in) << c.actions;
        EXPECT_EQ(c.set, in->artifact_actions) << c.actions;
        if (c.line)
            EXPECT_TRUE(log.Contains(c.line)) << c.actions;
        else
            EXPECT_TRUE(log.lines().empty()) << c.actions;
    }
}

// Only a file sets the type to 1. A process, a URL, a missing member and an unknown name all leave
// 0, so the log line is what tells an unknown name from the rest. As with the actions, a prefix is
// enough: "files" counts as "file".
TEST(QoxInputTest, ObjectType) {
    const struct {
        const char *member;
        int32_t type;
        bool logged;
    } cases[] = {
        {R"("objectType":"file")", 1, false},   {R"("objectType":"files")", 1, false},
        {R"("objectType":"process")", 0, false}, {R"("objectType":"url")", 0, false},
        {R"("objectType":"registry")", 0, true}, {R"("objectType":3)", 0, false},
        {R"("other":1)", 0, false},
    };
    for (const auto &c : cases) {
        LogCapture log(1 << LOG_ERR);
        std::string json = std::string("{") + c.member + "}";
        Input in = parse_input(json.c_str());
        ASSERT_TRUE(in) << c.member;
        EXPECT_EQ(c.type, in->object_type) << c.member;
        // This checks both directions: the line must be there for the unknown name and absent for
        // the other cases.
        EXPECT_EQ(c.logged, log.Contains("[QOX] Unknown object type registry")) << c.member;
    }
}

// A wrong type is not an error. The parser still returns a record, with the member left at zero,
// and the same holds for valid JSON whose top level is not an object, such as 42 or null.
TEST(QoxInputTest, MembersOfTheWrongTypeAreLeftEmpty) {
    const char *texts[] = {
        R"({"triggerer":1,"eventTriggerTime":12,"subjectPID":"9","objectInfo":"x"})",
        R"({"objectInfo":{"objectFilepath":5,"objectUrl":[],"objectPID":"3"}})",
        "[]", "42", "\"text\"", "null",
    };
    for (const char *text : texts) {
        Input in = parse_input(text);
        ASSERT_TRUE(in) << text;
        // The comparison covers the whole record, so a new member with a default other than zero
        // would fail here.
        xeld_qox_input_t zero = {};
        EXPECT_EQ(0, memcmp(&zero, in.get(), sizeof zero)) << text;
    }
}

// Unlike a wrong type, broken syntax yields no record at all. It logs two lines, the failure and
// the place where parsing stopped. A NULL text is caught before parsing and has a line of its own.
TEST(QoxInputTest, MalformedAndTruncatedTexts) {
    const char *texts[] = {"", "{", R"({"triggerer":)", R"({"triggerer":"br)", "[1,2", "nul",
                           R"({"a":1,})", R"({'a':1})", R"({"a":tru})"};
    for (const char *text : texts) {
        LogCapture log;
        EXPECT_FALSE(parse_input(text)) << text;
        EXPECT_TRUE(log.Contains("[QOX] JSON parsing failed!")) << text;
        EXPECT_TRUE(log.Contains("[QOX] Error before ")) << text;
    }
    LogCapture log;
    EXPECT_FALSE(parse_input(nullptr));
    EXPECT_TRUE(log.Contains("[QOX] ctx is NULL!"));
}

TEST(QoxInputTest, AllocationFailures) {
    // The lines stand in the order in which the parser allocates: the record, then triggerer,
    // objectFilepath and objectUrl. With successes at 2, the record and triggerer succeed and
    // objectFilepath fails, which selects the third line. Reordering the copies in the parser
    // means reordering this table.
    const char *lines[] = {"[QOX] Memory allocation failed!", "[QOX] Failed to allocate memory for triggerer",
                           "[QOX] Failed to allocate memory for objectFilepath",
                           "[QOX] Failed to allocate memory for objectUrl"};
    for (int successes = 0; successes < 4; successes++) {
        LogCapture log(1 << LOG_ERR);
        xeld_test_fail_allocation(successes);
        EXPECT_FALSE(parse_input(kFullRequest)) << successes;
        EXPECT_TRUE(xeld_test_allocation_failed());
        EXPECT_TRUE(log.Contains(lines[successes])) << successes;
    }
    // Switches the injected failure off, so that the next loop meets only the failures it causes
    // inside cJSON.
    xeld_test_fail_allocation(-1);
    // The number of cJSON allocations is not written down here. Each pass lets one more succeed,
    // and the loop ends at the first pass that finishes without reaching the failing one.
    for (int successes = 0;; successes++) {
        // Declared before the parsed record, so it outlives it: the record is released while this
        // object still exists.
        CjsonAllocFailure failure(successes);
        Input in = parse_input(kFullRequest);
        if (!failure.happened()) {
            EXPECT_TRUE(in);
            break;
        }
        EXPECT_FALSE(in) << successes;
    }
}

// A feedback whose texts and artifacts the test owns.
struct Feedback {
    xeld_qox_input_t input = {};
    std::vector<xeld_qox_artifact_t> artifacts;
    // Points into the vector above. Adding an artifact may move that storage, so these addresses
    // are good only until the next Add.
    std::vector<xeld_qox_artifact_t *> pointers;
    xeld_qox_feedback_t feedback = {};

    // The texts are literals behind a const_cast, so this record must never go to a function that
    // frees them. feedback.input points at the member of this very object, so a copied Feedback
    // would still refer to the original's input.
    Feedback() {
        input.event_guid = const_cast<char *>("6F1D0C2A-1B2C-4D3E-8F40-112233445566");
        input.triggerer = const_cast<char *>("brakk");
        input.artifact_actions = XELD_QOX_ACTION_FILE_BACKUP;
        feedback.input = &input;
        feedback.qot_ptn = const_cast<char *>("1.0.17");
        feedback.artifact_folder = const_cast<char *>("/var/qox/1");
        feedback.qox_ver = const_cast<char *>("2.3");
    }
    void Add(const xeld_qox_artifact_t &artifact) { artifacts.push_back(artifact); }
    // Rebuilds the pointer list on each call, so call it after the last Add. With no artifacts it
    // passes a count of 0 and a NULL array.
    const xeld_qox_feedback_t *Get() {
        pointers.clear();
        for (xeld_qox_artifact_t &a : artifacts)
            pointers.push_back(&a);
        feedback.artifact_count = static_cast<uint32_t>(pointers.size());
        feedback.artifacts = pointers.empty() ? nullptr : pointers.data();
        return &feedback;
    }
};

// The three times differ by one so that swapped members show: a time of 42 gives creation 42, last
// access 41 and last write 43. The values are positional and follow the order of the structure's
// members.
xeld_qox_artifact_t artifact(const char *name, int32_t action, int64_t time) {
    return {const_cast<char *>(name), action, 5, time, time - 1, time + 1, const_cast<char *>("/srv/x.bin"),
            const_cast<char *>("ab12")};
}

// Copies the text and frees the original, so callers own nothing. A NULL result becomes an empty
// string; tests that must see the NULL itself call the converter directly.
std::string render(const xeld_qox_feedback_t *feedback) {
    char *text = xeld_event_convert_qox_artifact_info_to_json_char(feedback);
    std::string json = text ? text : "";
    free(text);
    return json;
}

TEST(QoxFeedbackTest, RoundTrip) {
    Feedback f;
    f.Add(artifact("x.bin", 1, 1700000000123456789));
    f.Add(artifact("dir", 2, 42));
    std::string text = render(f.Get());
    Json json = parse(text);
    ASSERT_TRUE(json) << text;
    // The comparison is on the ordered list, so an extra, missing or moved member fails as well.
    EXPECT_EQ((std::vector<std::string>{"eventGuid", "triggerer", "qotPtn", "qoxArtifactFolder", "qoxVer",
                                        "qoxArtifactActions", "qoxArtifactInfo"}),
              keys_of(json.get()));
    EXPECT_STREQ(f.input.event_guid, cJSON_GetObjectItem(json.get(), "eventGuid")->valuestring);
    EXPECT_STREQ("brakk", cJSON_GetObjectItem(json.get(), "triggerer")->valuestring);
    EXPECT_STREQ("1.0.17", cJSON_GetObjectItem(json.get(), "qotPtn")->valuestring);
    EXPECT_STREQ("/var/qox/1", cJSON_GetObjectItem(json.get(), "qoxArtifactFolder")->valuestring);
    EXPECT_STREQ("2.3", cJSON_GetObjectItem(json.get(), "qoxVer")->valuestring);
    const cJSON *infos = cJSON_GetObjectItem(json.get(), "qoxArtifactInfo");
    ASSERT_EQ(2, cJSON_GetArraySize(infos));
    const cJSON *first = cJSON_GetArrayItem(infos, 0);
    EXPECT_EQ((std::vector<std::string>{"qoxArtifactFileName", "action", "status", "oriFileCreationTime",
                                        "oriFileLastAccessTime", "oriFileLastWriteTime", "oriFilePath",
                                        "oriFileHash"}),
              keys_of(first));
    EXPECT_STREQ("x.bin", cJSON_GetObjectItem(first, "qoxArtifactFileName")->valuestring);
    EXPECT_STREQ("file_backup", cJSON_GetObjectItem(first, "action")->valuestring);
    EXPECT_EQ(5, cJSON_GetObjectItem(first, "status")->valueint);
    // Only the type is checked on the parsed value. Near 1.7e18 neighbouring doubles are 256
    // apart, so times that differ by one can read back as the same number. The exact digits are
    // looked for in the text below.
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(first, "oriFileCreationTime")));
    EXPECT_STREQ("/srv/x.bin", cJSON_GetObjectItem(first, "oriFilePath")->valuestring);
    EXPECT_STREQ("ab12", cJSON_GetObjectItem(first, "oriFileHash")->valuestring);
    EXPECT_STREQ("folder_backup", cJSON_GetObjectItem(cJSON_GetArrayItem(infos, 1), "action")->valuestring);
    // The times keep every digit, beyond what a double holds.
    EXPECT_NE(std::string::npos, text.find(R"("oriFileCreationTime":1700000000123456789,)")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("oriFileLastAccessTime":1700000000123456788,)")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("oriFileLastWriteTime":1700000000123456790,)")) << text;
}

TEST(QoxFeedbackTest, ExtremeTimesStayExact) {
    Feedback f;
    f.Add({const_cast<char *>("a"), 1, 0, INT64_MAX, INT64_MIN, 0, nullptr, nullptr});
    std::string text = render(f.Get());
    EXPECT_NE(std::string::npos, text.find(R"("oriFileCreationTime":9223372036854775807,)")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("oriFileLastAccessTime":-9223372036854775808,)")) << text;
    // No comma follows here, unlike in the two searches above: path and hash are NULL and left
    // out, which makes the last write time the final member.
    EXPECT_NE(std::string::npos, text.find(R"("oriFileLastWriteTime":0)")) << text;
    EXPECT_TRUE(parse(text));
}

// The set is compared as a whole value, not bit by bit. Exactly 1 or exactly 2 gives one name,
// while 3, which the parser produces when both names are requested, gives an empty array just as 0
// and 4 do.
TEST(QoxFeedbackTest, ActionsRenderByEquality) {
    const struct {
        int32_t set;
        const char *array;
    } cases[] = {{1, R"(["file_backup"])"}, {2, R"(["folder_backup"])"}, {3, "[]"}, {0, "[]"}, {4, "[]"}};
    for (const auto &c : cases) {
        Feedback f;
        f.input.artifact_actions = c.set;
        Json json = parse(render(f.Get()));
        ASSERT_TRUE(json);
        // The unformatted print has no blanks, so the array can be compared as text. It comes from
        // cJSON's allocator and goes back through cJSON_free.
        char *array = cJSON_PrintUnformatted(cJSON_GetObjectItem(json.get(), "qoxArtifactActions"));
        EXPECT_STREQ(c.array, array) << c.set;
        cJSON_free(array);
    }
}

// Four of the texts are required: without any one of them no JSON is produced and the log names
// the member. qotPtn alone may be missing, and then the member is simply left out.
TEST(QoxFeedbackTest, RequiredTexts) {
    const struct {
        const char *what;
        void (*clear)(Feedback &f);
        const char *line;  // NULL: the text is still built
    } cases[] = {
        {"eventGuid", [](Feedback &f) { f.input.event_guid = nullptr; }, "[QOX] Failed to add eventGuid"},
        {"triggerer", [](Feedback &f) { f.input.triggerer = nullptr; }, "[QOX] Failed to add triggerer"},
        {"qoxArtifactFolder", [](Feedback &f) { f.feedback.artifact_folder = nullptr; },
         "[QOX] Failed to add qoxArtifactFolder"},
        {"qoxVer", [](Feedback &f) { f.feedback.qox_ver = nullptr; }, "[QOX] Failed to add qoxVer"},
        {"qotPtn", [](Feedback &f) { f.feedback.qot_ptn = nullptr; }, nullptr},
    };
    for (const auto &c : cases) {
        Feedback f;
        // Clearing only drops a pointer to a literal, so nothing leaks.
        c.clear(f);
        LogCapture log(1 << LOG_ERR);
        std::string text = render(f.Get());
        if (c.line) {
            EXPECT_EQ("", text) << c.what;
            EXPECT_TRUE(log.Contains(c.line)) << c.what;
        } else {
            Json json = parse(text);
            ASSERT_TRUE(json) << c.what;
            EXPECT_FALSE(cJSON_HasObjectItem(json.get(), c.what));
        }
    }
    // One capture spans both calls below, so the count of 2 means that each logs exactly one line.
    LogCapture log(1 << LOG_ERR);
    EXPECT_EQ(nullptr, xeld_event_convert_qox_artifact_info_to_json_char(nullptr));
    Feedback f;
    f.feedback.input = nullptr;
    EXPECT_EQ(nullptr, xeld_event_convert_qox_artifact_info_to_json_char(&f.feedback));
    EXPECT_EQ(2u, log.lines().size());
    EXPECT_TRUE(log.Contains("[QOX] Invalid input data"));
}

// Inside an artifact only the file name is required. Without it the whole entry is dropped, so two
// artifacts go in and one comes out. A missing path or hash costs just that member, yet is logged
// too.
TEST(QoxFeedbackTest, ArtifactsMissingTexts) {
    Feedback f;
    f.Add(artifact(nullptr, 1, 1));  // no file name: dropped
    xeld_qox_artifact_t no_path = artifact("kept", 1, 2);
    no_path.path = nullptr;
    no_path.hash = nullptr;
    f.Add(no_path);
    LogCapture log(1 << LOG_ERR);
    Json json = parse(render(f.Get()));
    ASSERT_TRUE(json);
    const cJSON *infos = cJSON_GetObjectItem(json.get(), "qoxArtifactInfo");
    ASSERT_EQ(1, cJSON_GetArraySize(infos));
    EXPECT_STREQ("kept", cJSON_GetObjectItem(cJSON_GetArrayItem(infos, 0), "qoxArtifactFileName")->valuestring);
    EXPECT_FALSE(cJSON_HasObjectItem(cJSON_GetArrayItem(infos, 0), "oriFilePath"));
    EXPECT_TRUE(log.Contains("[QOX] Failed to add qoxArtifactFileName field"));
    EXPECT_TRUE(log.Contains("[QOX] Failed to add oriFilePath field"));
    EXPECT_TRUE(log.Contains("[QOX] Failed to add oriFileHash field"));
}

// Every cJSON allocation in turn fails: NULL with a line, or a JSON object; never a crash or a leak.
TEST(QoxFeedbackTest, CjsonAllocationFailures) {
    Feedback f;
    f.Add(artifact("x.bin", 1, 10));
    f.Add(artifact("y.bin", 2, 20));
    // Taken once, before any failure is set up. The pointer stays good through the loop because
    // nothing is added after this.
    const xeld_qox_feedback_t *feedback = f.Get();
    bool seen_null = false;
    for (int successes = 0;; successes++) {
        LogCapture log(1 << LOG_ERR);
        CjsonAllocFailure failure(successes);
        char *text = xeld_event_convert_qox_artifact_info_to_json_char(feedback);
        // This pass needed no more allocations than were allowed, so every failing position has
        // been tried.
        if (!failure.happened()) {
            EXPECT_NE(nullptr, text);
            free(text);
            break;
        }
        if (text == nullptr) {
            seen_null = true;
            EXPECT_FALSE(log.lines().empty()) << successes;  // a NULL text says why
        } else {
            // The failure object is still in scope during this parse, so the check relies on
            // allocations after the failed one succeeding again.
            EXPECT_TRUE(parse(text)) << successes << ": " << text;  // the qotPtn member is optional
        }
        free(text);
    }
    // Guards the loop itself: without it, a run in which no failure ever led to NULL would pass
    // unnoticed.
    EXPECT_TRUE(seen_null);
}

TEST(QoxFeedbackTest, ParsedRequestRendersBack) {
    Input in = parse_input(kFullRequest);
    ASSERT_TRUE(in);
    // Must be a heap copy, because the record's deleter frees this member along with the parsed
    // texts.
    in->event_guid = strdup("0D6A4F4E-8C2B-4A55-9E11-000000000001");
    Feedback f;
    // Replaces the fixture's own input with the parsed one. The record is declared first and so
    // outlives the fixture that borrows it.
    f.feedback.input = in.get();
    Json json = parse(render(f.Get()));
    ASSERT_TRUE(json);
    EXPECT_STREQ(in->event_guid, cJSON_GetObjectItem(json.get(), "eventGuid")->valuestring);
    EXPECT_STREQ("brakk", cJSON_GetObjectItem(json.get(), "triggerer")->valuestring);
    EXPECT_STREQ("file_backup", cJSON_GetArrayItem(cJSON_GetObjectItem(json.get(), "qoxArtifactActions"), 0)->valuestring);
}

// Every case returns 0. The text is checked before the identifier, and even valid arguments end at
// the unsupported platform line.
TEST(QoxFeedbackTest, ConstructBuildsNothingHere) {
    const struct {
        const char *json;
        const char *guid;
        const char *line;
    } cases[] = {
        {nullptr, "g", "[QOX] json is NULL!"},
        {"{}", nullptr, "[QOX] eventGuid is NULL!"},
        {"{}", "g", "[QOX] Unsupported platform"},
    };
    for (const auto &c : cases) {
        LogCapture log(1 << LOG_ERR);
        EXPECT_EQ(0, xeld_event_qox_construct_feedback_metadata(c.json, c.guid));
        // Comparing the whole list shows that each call stops at its first failed check and logs
        // nothing more.
        EXPECT_EQ(std::vector<std::string>{c.line}, log.lines());
    }
}

}  // namespace
