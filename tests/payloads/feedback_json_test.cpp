// Suspicious-activity feedback as JSON: every member by its key and in its order, the member
// rules, the nested additional data, failures of cJSON and of the library's own allocations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <cJSON.h>

#include "cjson_alloc_failure.h"
#include "xeld_alloc.h"
#include "xeld_feedback.h"
#include "xeld_time.h"
#include "xeld_log_capture.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Converts feedback records to JSON text, parses the text again with cJSON and checks the members
// against tables that pair a key with a field. The same tables fill the full record and verify the
// result. additionalData is a string that holds JSON itself, so tests parse it a second time or
// compare its exact text. Failures come from two separate hooks, one for cJSON's allocator and one
// for the library's own allocations. Parsed trees free themselves through the smart pointer, while
// records go back through the library's release function.
Json parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

// Keys come out in the order of the text, because cJSON keeps members as a list. Pass objects
// only: array elements have no key to build a string from. A null or empty object gives an empty
// list.
std::vector<std::string> keys_of(const cJSON *object) {
    std::vector<std::string> keys;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) keys.push_back(item->string);
    return keys;
}

// The JSON text of the record, freed here.
std::string convert(const xeld_feedback_metadata *record) {
    // The converter hands back a heap text even when it fails, empty in that case, so null is a
    // test failure here. It is mapped to an empty string to let the test go on.
    char *text = xeld_event_convert_feedback_metadata_to_json_string(record);
    EXPECT_NE(nullptr, text);
    std::string json = text ? text : "";
    free(text);
    return json;
}

// The pointer to member lets one loop set or read any field of any record, so a key and its field
// are paired in a single place.
struct TextField {
    const char *key;
    char *xeld_feedback_metadata::*field;
};

// A new text member needs a row here and its key in kFullOrder, at the position where the
// converter writes it.
const TextField kTextFields[] = {
    {"eventGUID", &xeld_feedback_metadata::event_guid},
    {"infectedFilePath", &xeld_feedback_metadata::infected_file_path},
    {"policyId", &xeld_feedback_metadata::policy_id},
    {"sectionId", &xeld_feedback_metadata::section_id},
    {"target", &xeld_feedback_metadata::target},
    {"fileSha1", &xeld_feedback_metadata::file_sha1},
    {"fileSha256", &xeld_feedback_metadata::file_sha256},
    {"fileMd5", &xeld_feedback_metadata::file_md5},
    {"commandLine", &xeld_feedback_metadata::command_line},
    {"objFileBaseName", &xeld_feedback_metadata::obj_file_base_name},
    {"objFilePath", &xeld_feedback_metadata::obj_file_path},
    {"objFileSize", &xeld_feedback_metadata::obj_file_size},
    {"objFileSHA1", &xeld_feedback_metadata::obj_file_sha1},
    {"objFileSHA256", &xeld_feedback_metadata::obj_file_sha256},
    {"objFileMD5", &xeld_feedback_metadata::obj_file_md5},
    {"objFileModificationTime", &xeld_feedback_metadata::obj_file_modification_time},
    {"objCommandLine", &xeld_feedback_metadata::obj_command_line},
    {"objProcessUserName", &xeld_feedback_metadata::obj_process_user_name},
    {"objProcessLaunchTime", &xeld_feedback_metadata::obj_process_launch_time},
    {"operation", &xeld_feedback_metadata::operation},
    {"detectionTime", &xeld_feedback_metadata::detection_time},
};

struct NumberField {
    const char *key;
    uint32_t xeld_feedback_metadata::*field;
    uint32_t value;
};

// The values are all nonzero, since zero would leave most of these members out. 4294967295 and
// 2147483648 lie above the signed 32-bit range, so a conversion through int would change them and
// fail the round trip.
const NumberField kNumberFields[] = {
    {"scanType", &xeld_feedback_metadata::scan_type, 2},
    {"targetType", &xeld_feedback_metadata::target_type, 1},
    {"wenloMaturityValue", &xeld_feedback_metadata::wenlo_maturity_value, 4294967295u},
    {"wenloPrevalenceValue", &xeld_feedback_metadata::wenlo_prevalence_value, 2147483648u},
    {"objFileTrueType", &xeld_feedback_metadata::obj_file_true_type, 7},
    {"objFileSubTrueType", &xeld_feedback_metadata::obj_file_sub_true_type, 9},
    {"objProcessPid", &xeld_feedback_metadata::obj_process_pid, 31337},
};

// Every member of a record whose fields are all set, in the order of the text.
const std::vector<std::string> kFullOrder = {
    "eventType", "eventGUID", "suspiciousLogEventGUID", "infectedFilePath", "scanType", "policyId",
    "sectionId", "target", "targetType", "fileSha1", "fileSha256", "fileMd5", "commandLine",
    "wenloMaturityValue", "wenloPrevalenceValue", "objFileBaseName", "objFilePath", "objFileSize",
    "objFileSHA1", "objFileSHA256", "objFileMD5", "objFileTrueType", "objFileSubTrueType",
    "objFileModificationTime", "objProcessPid", "objCommandLine", "objProcessUserName",
    "objProcessLaunchTime", "objFileRemoteAccess", "operation", "detectionTime", "logDate",
    "additionalData",
};

// Zeroed memory is a valid empty record: null texts, zero numbers and no process chain.
xeld_feedback_metadata *new_record() {
    return static_cast<xeld_feedback_metadata *>(calloc(1, sizeof(xeld_feedback_metadata)));
}

// Every text holds its key followed by "-value", every number is set.
xeld_feedback_metadata *full_record() {
    // qox_info stays null on purpose: once it is set, the converter leaves out scanType, and the
    // text would no longer match kFullOrder. Tests that want it add it themselves.
    xeld_feedback_metadata *r = new_record();
    for (const TextField &f : kTextFields)
        r->*f.field = strdup((std::string(f.key) + "-value").c_str());
    for (const NumberField &f : kNumberFields)
        r->*f.field = f.value;
    r->obj_file_remote_access = true;
    // This field is a cJSON tree and not a text. It belongs to the record, and the tests leave its
    // deletion to the record's release.
    r->process_chain_info = cJSON_Parse(R"({"process_chain_info":[{"pid":1,"name":"init"}]})");
    r->orve_info = strdup(R"({"rule":"R-17","level":3})");
    return r;
}

// The form of a random, version 4 GUID in uppercase: the third group starts with 4 and the fourth
// with 8, 9, A or B. 6F1D0C2A-1B2C-4D3E-8F40-112233445566 would match.
const std::regex kGuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(FeedbackJsonTest, EmptyRecordGivesTheFixedMembers) {
    xeld_feedback_metadata *r = new_record();
    // The library's clock, not time(): that one is coarse and can lag the precise clock by a second.
    time_t before = (time_t)XELDTimeNsToSec(XELDTimeGetTimeStampNS());
    Json json = parse(convert(r));
    time_t after = (time_t)XELDTimeNsToSec(XELDTimeGetTimeStampNS());
    ASSERT_TRUE(json);
    // Comparing the whole list also catches a member that should have been left out. scanType is
    // present although it is 0, unlike the other numbers.
    EXPECT_EQ((std::vector<std::string>{"eventType", "suspiciousLogEventGUID", "scanType", "objFileRemoteAccess",
                                        "logDate", "additionalData"}),
              keys_of(json.get()));
    EXPECT_STREQ("SuspiciousLogEvent", cJSON_GetObjectItem(json.get(), "eventType")->valuestring);
    EXPECT_TRUE(std::regex_match(cJSON_GetObjectItem(json.get(), "suspiciousLogEventGUID")->valuestring, kGuid));
    const cJSON *scan_type = cJSON_GetObjectItem(json.get(), "scanType");
    ASSERT_TRUE(cJSON_IsNumber(scan_type));
    EXPECT_EQ(0, scan_type->valuedouble);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(json.get(), "objFileRemoteAccess")));
    const cJSON *log_date = cJSON_GetObjectItem(json.get(), "logDate");
    ASSERT_TRUE(cJSON_IsString(log_date));
    // logDate is a string of whole seconds. Reading the clock on both sides of the conversion
    // gives bounds that hold even when a second ticks over in between.
    long long seconds = atoll(log_date->valuestring);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    const cJSON *additional = cJSON_GetObjectItem(json.get(), "additionalData");
    ASSERT_TRUE(cJSON_IsString(additional));
    // With neither text set, both members are still there as empty objects.
    EXPECT_STREQ(R"({"extra_info":{"orve":{},"qox":{}}})", additional->valuestring);
    xeld_event_free_feedback_metadata(r);
}

TEST(FeedbackJsonTest, FullRecordRoundTrip) {
    xeld_feedback_metadata *r = full_record();
    Json json = parse(convert(r));
    ASSERT_TRUE(json);
    // Fails on a missing, extra or misplaced member, which the lookups by key below would not all
    // notice.
    EXPECT_EQ(kFullOrder, keys_of(json.get()));
    for (const TextField &f : kTextFields) {
        const cJSON *item = cJSON_GetObjectItem(json.get(), f.key);
        ASSERT_TRUE(cJSON_IsString(item)) << f.key;
        EXPECT_STREQ(r->*f.field, item->valuestring) << f.key;
    }
    for (const NumberField &f : kNumberFields) {
        const cJSON *item = cJSON_GetObjectItem(json.get(), f.key);
        ASSERT_TRUE(cJSON_IsNumber(item)) << f.key;
        EXPECT_EQ(f.value, item->valuedouble) << f.key;  // uint32 values are exact in a double
    }
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(json.get(), "objFileRemoteAccess")));

    // The member's value is text with escaped quotes, so it needs its own parse before its members
    // can be read.
    Json additional = parse(cJSON_GetObjectItem(json.get(), "additionalData")->valuestring);
    ASSERT_TRUE(additional);
    EXPECT_EQ((std::vector<std::string>{"process_chain_info", "extra_info"}), keys_of(additional.get()));
    // Compares the trees by content, with keys case-sensitive, so spacing and the order of members
    // within an object do not matter.
    EXPECT_TRUE(cJSON_Compare(r->process_chain_info, cJSON_GetObjectItem(additional.get(), "process_chain_info"), true));
    const cJSON *extra = cJSON_GetObjectItem(additional.get(), "extra_info");
    Json orve = parse(r->orve_info);
    EXPECT_TRUE(cJSON_Compare(orve.get(), cJSON_GetObjectItem(extra, "orve"), true));
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(extra, "qox")));
    xeld_event_free_feedback_metadata(r);
}

TEST(FeedbackJsonTest, NumbersOnlyWhenNotZeroAndScanTypeOnlyWithoutQox) {
    xeld_feedback_metadata *r = full_record();
    for (const NumberField &f : kNumberFields)
        r->*f.field = 0;
    Json json = parse(convert(r));
    // Both sides are booleans: for scanType the member has to be there at 0, for each other key it
    // has to be gone. The std::string makes this a comparison of text and not of pointers.
    for (const NumberField &f : kNumberFields)
        EXPECT_EQ(f.key == std::string("scanType"), cJSON_HasObjectItem(json.get(), f.key)) << f.key;

    // A nonzero value shows that the qox text is what removes scanType, not a zero.
    r->scan_type = 5;
    r->qox_info = strdup(R"({"artifacts":2})");
    json = parse(convert(r));
    EXPECT_FALSE(cJSON_HasObjectItem(json.get(), "scanType"));
    xeld_event_free_feedback_metadata(r);
}

TEST(FeedbackJsonTest, ExtraInfoNestsTheTextsThatParse) {
    // A null text gives an empty object, and one that fails to parse gives no member at all, so a
    // reader can tell the two apart. Whatever parses is nested as it is, not just objects: 17
    // becomes the number 17. One bad text leaves the other's member in place.
    const struct {
        const char *orve;
        const char *qox;
        const char *additional;
    } cases[] = {
        {nullptr, nullptr, R"({"extra_info":{"orve":{},"qox":{}}})"},
        {"not json", nullptr, R"({"extra_info":{"qox":{}}})"},
        {nullptr, "{\"a\":", R"({"extra_info":{"orve":{}}})"},
        {"{", "[1,", R"({"extra_info":{}})"},
        {R"({"x":[1,2]})", "17", R"({"extra_info":{"orve":{"x":[1,2]},"qox":17}})"},
        {"", "\"text\"", R"({"extra_info":{"qox":"text"}})"},
    };
    for (const auto &c : cases) {
        xeld_feedback_metadata *r = new_record();
        r->orve_info = c.orve ? strdup(c.orve) : nullptr;
        r->qox_info = c.qox ? strdup(c.qox) : nullptr;
        Json json = parse(convert(r));
        ASSERT_TRUE(json);
        EXPECT_STREQ(c.additional, cJSON_GetObjectItem(json.get(), "additionalData")->valuestring)
            << (c.orve ? c.orve : "NULL") << " / " << (c.qox ? c.qox : "NULL");
        xeld_event_free_feedback_metadata(r);
    }
}

// The GUID is made during the conversion and not kept in the record, so two texts of one record
// differ.
TEST(FeedbackJsonTest, EachTextGetsAFreshGuid) {
    xeld_feedback_metadata *r = new_record();
    Json a = parse(convert(r));
    Json b = parse(convert(r));
    EXPECT_STRNE(cJSON_GetObjectItem(a.get(), "suspiciousLogEventGUID")->valuestring,
                 cJSON_GetObjectItem(b.get(), "suspiciousLogEventGUID")->valuestring);
    xeld_event_free_feedback_metadata(r);
}

// A null record is reported in the log and still gives a text that the caller must free.
TEST(FeedbackJsonTest, NoRecordGivesAnEmptyText) {
    LogCapture log;
    EXPECT_EQ("", convert(nullptr));
    EXPECT_TRUE(log.Contains("[SuspEvt] Input data is NULL!"));
}

TEST(FeedbackJsonTest, GeneratedTextIsLoggedAtDebug) {
    xeld_feedback_metadata *r = new_record();
    // Opened with the default mask, since the line is expected at debug severity; the error-only
    // mask of other tests would drop it.
    LogCapture log;
    std::string json = convert(r);
    EXPECT_TRUE(log.Contains("[SuspEvt] Generated JSON -> " + json));
    xeld_event_free_feedback_metadata(r);
}

// Releasing null returns normally but, unlike the release functions of the behaviour objects in
// their tests, is expected to log an error.
TEST(FeedbackJsonTest, ReleaseOfNothingIsLogged) {
    LogCapture log(1 << LOG_ERR);
    xeld_event_free_feedback_metadata(nullptr);
    EXPECT_TRUE(log.Contains("[SuspEvt] Received NULL data pointer"));
}

// Every cJSON allocation in turn fails: the result is the empty text or a JSON object, the lines
// name the failure, and nothing leaks (AddressSanitizer).
TEST(FeedbackJsonTest, CjsonAllocationFailures) {
    xeld_feedback_metadata *r = full_record();
    r->qox_info = strdup(R"({"q":[true,false,null]})");
    bool seen_empty = false, seen_partial = false;
    // Each round fails one allocation later than the last. The loop ends with the first round
    // whose conversion finishes before the failure is due, so it needs no count of cJSON's
    // allocations.
    for (int successes = 0;; successes++) {
        LogCapture log(1 << LOG_ERR);
        std::string json;
        bool happened;
        {
            // The inner scope puts cJSON's default allocator back before the checks below parse
            // the result. The flag is read inside it, while the hook object still lives.
            CjsonAllocFailure failure(successes);
            json = convert(r);
            happened = failure.happened();
        }
        if (!happened)
            break;
        // An empty result is allowed only together with the line that reports it.
        if (json.empty()) {
            seen_empty = true;
            EXPECT_TRUE(log.Contains("[SuspEvt] JSON object creation failed!")) << successes;
            continue;
        }
        // A failure may cost members, but a text that is returned must be complete JSON.
        Json parsed = parse(json);
        ASSERT_TRUE(parsed) << successes << ": " << json;
        if (!cJSON_HasObjectItem(parsed.get(), "additionalData") || keys_of(parsed.get()) != kFullOrder)
            seen_partial = true;
    }
    EXPECT_TRUE(seen_empty);
    EXPECT_TRUE(seen_partial);
    xeld_event_free_feedback_metadata(r);
}

TEST(FeedbackJsonTest, AdditionalDataFailuresAreNamed) {
    // The first allocations build the main object and its members; find those that hit the
    // additional data by their lines.
    xeld_feedback_metadata *r = new_record();
    std::vector<std::string> wanted = {"[SuspEvt] Failed to create additionalData object",
                                       "[SuspEvt] Failed to create extraInfo object",
                                       "[SuspEvt] Failed to convert additionalData to string"};
    for (const std::string &line : wanted) {
        bool found = false;
        // Searches for the allocation that triggers the wanted line instead of fixing its number,
        // so a new member in the main object does not break the test.
        for (int successes = 0; !found; successes++) {
            LogCapture log(1 << LOG_ERR);
            CjsonAllocFailure failure(successes);
            std::string json = convert(r);
            // No failure happened, so all allocations have been tried; found is still false and
            // the check below names the missing line.
            if (!failure.happened())
                break;
            found = log.Contains(line);
            // When only extra_info cannot be created, additionalData is still written, as an empty
            // object. Parsing while the hook lives works because its failure is spent: the
            // countdown went from 0 to -1, and later allocations succeed.
            if (found && line.find("extraInfo") != std::string::npos) {
                Json parsed = parse(json);
                ASSERT_TRUE(parsed);
                EXPECT_STREQ("{}", cJSON_GetObjectItem(parsed.get(), "additionalData")->valuestring);
            }
        }
        EXPECT_TRUE(found) << line;
    }
    xeld_event_free_feedback_metadata(r);
}

TEST(FeedbackJsonTest, CopyOfTheTextFails) {
    xeld_feedback_metadata *r = new_record();
    LogCapture log(1 << LOG_ERR);
    // This hook counts the library's own allocations and leaves cJSON's alone, so the tree is
    // built and printed, and the copy handed to the caller is what fails. Since the failure fires
    // here, no disarming is needed afterwards.
    xeld_test_fail_allocation(0);
    char *text = xeld_event_convert_feedback_metadata_to_json_string(r);
    EXPECT_TRUE(xeld_test_allocation_failed());
    // Even now the caller gets an empty text instead of null, and frees it as usual.
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    EXPECT_TRUE(log.Contains("[SuspEvt] JSON object creation failed!"));
    free(text);
    xeld_event_free_feedback_metadata(r);
}

}  // namespace
