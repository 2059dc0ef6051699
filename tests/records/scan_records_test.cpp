// Scan request and scan result records and the smaller scan payloads: release, deep copy (also
// when memory runs out) and the node lists.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "sk_ioplugin.h"
#include "xeld_alloc.h"
#include "xeld_event.h"
#include "xeld_scan.h"

namespace {

// The heap copy is made before the call returns, so it is fine to pass a temporary string.
char *dup(const std::string &text) { return strdup(text.c_str()); }

// The three references are the list fields of a result. The conditional picks the place to write
// to: the last node's next, or the head if the list is empty. The node must come with a null next,
// which calloc gives it, because append does not set the end of the list.
template <typename Node>
void append(Node *node, int32_t &count, Node *&head, Node *&tail) {
    (tail ? tail->next : head) = node;
    tail = node;
    count++;
}

// Builds a detection that the result owns. A null member stands for a detection with no name
// inside an archive.
void add_detection(xeld_scan_result *r, const char *name, const char *member) {
    auto *node = static_cast<xeld_scan_virus_info *>(calloc(1, sizeof(xeld_scan_virus_info)));
    // strncpy writes no end mark when the name fills its limit. Copying one byte less than the
    // array into zeroed memory leaves the last byte as the end mark.
    strncpy(node->name, name, sizeof node->name - 1);
    node->name_in_archive = member ? strdup(member) : nullptr;
    // The text comes from the name, as in "TROJ_TWO-sha1", so a copy that mixed up two nodes would
    // be noticed.
    node->detected_sha1 = dup(std::string(name) + "-sha1");
    node->major_type = 2;
    append(node, r->nr_virus_info, r->virus_info_head, r->virus_info_tail);
}

void add_member(xeld_scan_result *r, const char *name) {
    auto *node = static_cast<xeld_scan_object_info *>(calloc(1, sizeof(xeld_scan_object_info)));
    // The name is stored in parentheses, so "b.tar" becomes "(b.tar)", the form that the duplicate
    // test expects.
    node->name = dup(std::string("(") + name + ")");
    node->mime_type = strdup("application/zip");
    node->extension = strdup("zip");
    append(node, r->nr_object_info, r->object_info_head, r->object_info_tail);
}

void add_error(xeld_scan_result *r, const char *message, int32_t code) {
    auto *node = static_cast<xeld_scan_error_info *>(calloc(1, sizeof(xeld_scan_error_info)));
    node->message = strdup(message);
    node->error_code = code;
    append(node, r->nr_error_info, r->error_info_head, r->error_info_tail);
}

// The bytes count up from the seed: seed 3 gives 3, 4, 5 and so on. The first byte is then enough
// to tell which buffer was copied. The caller owns the buffer and must free it or hand it to a
// result.
uint8_t *sha1_bytes(uint8_t seed) {
    auto *bytes = static_cast<uint8_t *>(malloc(XELD_SHA1_SIZE));
    for (int i = 0; i < XELD_SHA1_SIZE; i++)
        bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

// Shared by all tests in this file, so a test that checks it sets it to 0 first or works from a
// value it has just set.
int config_ref_releases = 0;
// Frees the reference as well as counting it: when a result has a release callback, the freeing is
// left to that callback.
void count_config_ref_release(void *ref) {
    config_ref_releases++;
    free(ref);
}

// Every text, buffer and node a result owns, named.
std::vector<std::pair<std::string, const void *>> owned_pointers(const xeld_scan_result *r) {
    // The pointers are kept as void pointers, so they are compared as addresses and not as texts.
    // current_sha1 is missing here because it owns nothing and only points to a text of a slot.
    std::vector<std::pair<std::string, const void *>> all = {
        {"path", r->path}, {"real_path", r->real_path}, {"quarantine_id", r->quarantine_id},
        {"result_text_a", r->result_text_a}, {"extension", r->extension}, {"process_path", r->process_path},
        {"container_id", r->container_id}, {"file_md5", r->file_md5}, {"file_sha1", r->file_sha1},
        {"file_sha256", r->file_sha256}, {"file_path_sha1", r->file_path_sha1},
        {"result_text_b", r->result_text_b}, {"process_chain_info", r->process_chain_info},
        {"sha1_bin_extra", r->sha1_bin_extra}, {"file_sha1_bin", r->file_sha1_bin},
        {"file_path_sha1_bin", r->file_path_sha1_bin}, {"config_ref", r->config_ref},
    };
    for (int i = 0; i < XELD_DETECTION_SLOT_COUNT; i++) {
        const xeld_scan_detection_slot &s = r->detection_slots[i];
        std::string slot = "slot" + std::to_string(i) + ".";
        all.insert(all.end(), {{slot + "virus_name", s.virus_name}, {slot + "long_name", s.long_name},
                               {slot + "malware_type_name", s.malware_type_name},
                               {slot + "detected_sha1", s.detected_sha1}});
    }
    // The nodes are listed along with their texts, since a copy could have its own texts and still
    // share a node. Absent texts go in as null.
    for (const xeld_scan_virus_info *n = r->virus_info_head; n; n = n->next)
        all.insert(all.end(), {{"detection", n}, {"detection.member", n->name_in_archive},
                               {"detection.sha1", n->detected_sha1}});
    for (const xeld_scan_object_info *n = r->object_info_head; n; n = n->next)
        all.insert(all.end(), {{"member", n}, {"member.name", n->name}, {"member.mime", n->mime_type},
                               {"member.extension", n->extension}});
    for (const xeld_scan_error_info *n = r->error_info_head; n; n = n->next)
        all.insert(all.end(), {{"error", n}, {"error.message", n->message}});
    return all;
}

// A result with every text, buffer, slot and list filled.
xeld_scan_result *filled_result() {
    xeld_scan_result *r = xeld_event_new_scan_result();
    strcpy(r->uuid, XELD_LOCAL_VM_ID);
    r->path = strdup("/srv/a.zip");
    for (char **text : {&r->real_path, &r->quarantine_id, &r->result_text_a, &r->extension,
                        &r->process_path, &r->container_id, &r->file_md5, &r->file_sha1, &r->file_sha256,
                        &r->file_path_sha1, &r->result_text_b, &r->process_chain_info})
        *text = strdup("text");
    for (int i = 0; i < XELD_DETECTION_SLOT_COUNT; i++) {
        xeld_scan_detection_slot &s = r->detection_slots[i];
        s.virus_name = dup("virus" + std::to_string(i));
        s.long_name = dup("long" + std::to_string(i));
        s.malware_type_name = dup("type" + std::to_string(i));
        // Every slot gets 40 characters of its own letter: A for slot 0, B for slot 1 and so on.
        s.detected_sha1 = dup(std::string(40, static_cast<char>('A' + i)));
    }
    // A borrowed pointer into slot 1. It is freed with the slot and never by itself, and a copy
    // has to point it at its own slot.
    r->current_sha1 = r->detection_slots[1].detected_sha1;
    r->sha1_bin_extra = sha1_bytes(1);
    r->file_sha1_bin = sha1_bytes(2);
    r->file_path_sha1_bin = sha1_bytes(3);
    // The result takes over this block, and its release goes through the counting callback set on
    // the next line.
    r->config_ref = malloc(16);
    r->config_ref_release = count_config_ref_release;
    // The three detections cover a member of an archive, no member at all, and a member of an
    // archive inside another one.
    add_detection(r, "EICAR_TEST_FILE", "(x.exe)");
    add_detection(r, "TROJ_ONE", nullptr);
    add_detection(r, "TROJ_TWO", "(b.tar(y.exe))");
    add_member(r, "x.exe");
    add_member(r, "b.tar");
    add_error(r, "corrupt member", -89);
    return r;
}

std::vector<std::string> detection_names(const xeld_scan_result *r) {
    std::vector<std::string> names;
    for (const xeld_scan_virus_info *n = r->virus_info_head; n; n = n->next)
        names.push_back(n->name);
    return names;
}

// A list whose count and tail agree with its nodes, each node like the source's node at its place.
template <typename Node, typename Same>
void expect_prefix_of(const Node *copy, int32_t count, const Node *tail, const Node *source, Same same) {
    // A copy shorter than its source passes, because a duplicate made with too little memory may
    // lack nodes. A test that needs the full length must check the counts as well.
    int32_t walked = 0;
    const Node *last = nullptr;
    for (; copy != nullptr; copy = copy->next, source = source->next, walked++) {
        // ASSERT leaves only this function, before the missing source node is read. The test that
        // called it goes on.
        ASSERT_NE(nullptr, source) << "longer than the source";
        same(copy, source);
        last = copy;
    }
    EXPECT_EQ(walked, count);
    // For an empty list no node was visited, so both the last node and the tail must be null.
    EXPECT_EQ(last, tail);
}

void expect_same_lists(const xeld_scan_result *copy, const xeld_scan_result *source) {
    expect_prefix_of(copy->virus_info_head, copy->nr_virus_info, copy->virus_info_tail, source->virus_info_head,
                     [](const xeld_scan_virus_info *a, const xeld_scan_virus_info *b) {
                         EXPECT_STREQ(b->name, a->name);
                         EXPECT_STREQ(b->detected_sha1, a->detected_sha1);
                         // equal_values also accepts null on both sides, which the detection
                         // without a member needs.
                         EXPECT_TRUE(equal_values(b->name_in_archive, a->name_in_archive));
                     });
    expect_prefix_of(copy->object_info_head, copy->nr_object_info, copy->object_info_tail, source->object_info_head,
                     [](const xeld_scan_object_info *a, const xeld_scan_object_info *b) {
                         EXPECT_STREQ(b->name, a->name);
                         EXPECT_STREQ(b->extension, a->extension);
                     });
    expect_prefix_of(copy->error_info_head, copy->nr_error_info, copy->error_info_tail, source->error_info_head,
                     [](const xeld_scan_error_info *a, const xeld_scan_error_info *b) {
                         EXPECT_STREQ(b->message, a->message);
                         EXPECT_EQ(b->error_code, a->error_code);
                     });
}

// Puts all addresses that the source owns into a set and looks up each one of the copy. Both
// records must be alive, as the lists are read node by node.
void expect_nothing_shared(const xeld_scan_result *copy, const xeld_scan_result *source) {
    std::set<const void *> source_pointers;
    for (auto &[name, pointer] : owned_pointers(source))
        source_pointers.insert(pointer);
    // Null needs its own check because the set can contain it too, from absent texts in the
    // source.
    for (auto &[name, pointer] : owned_pointers(copy))
        EXPECT_TRUE(pointer == nullptr || source_pointers.count(pointer) == 0) << name << " points into the source";
}

}  // namespace

TEST(ScanResult, FreeingTheOnlyDetectionEmptiesTheList) {
    xeld_scan_result *r = xeld_event_new_scan_result();
    add_detection(r, "EICAR_TEST_FILE", "(x.exe)");
    // The only node is head and tail at once, so both must be cleared. A tail left behind would
    // make the next append write into freed memory.
    EXPECT_EQ(r, xeld_event_free_top_virus_info(r));
    EXPECT_EQ(nullptr, r->virus_info_head);
    EXPECT_EQ(nullptr, r->virus_info_tail);
    EXPECT_EQ(0, r->nr_virus_info);
    // On an empty list the call changes nothing, and the count stays at 0 and does not drop to -1.
    // The result is returned here too, while null gives null.
    EXPECT_EQ(r, xeld_event_free_top_virus_info(r));
    EXPECT_EQ(0, r->nr_virus_info);
    EXPECT_EQ(nullptr, xeld_event_free_top_virus_info(nullptr));
    xeld_event_free_scan_result(r);
}

TEST(ScanResult, FreeTopMovesTheHeadAndFreeAllKeepsTheResult) {
    xeld_scan_result *r = filled_result();
    // Takes the first of three nodes, so TROJ_ONE becomes the head and the count goes from 3 to 2.
    xeld_event_free_top_virus_info(r);
    EXPECT_EQ((std::vector<std::string>{"TROJ_ONE", "TROJ_TWO"}), detection_names(r));
    EXPECT_EQ(2, r->nr_virus_info);
    // Frees the two nodes that are left but not the result, which is returned with its path intact
    // and can be filled again.
    EXPECT_EQ(r, xeld_event_free_virus_info(r));
    EXPECT_EQ(0, r->nr_virus_info);
    EXPECT_EQ(nullptr, r->virus_info_head);
    EXPECT_EQ(nullptr, r->virus_info_tail);
    EXPECT_STREQ("/srv/a.zip", r->path);
    xeld_event_free_scan_result(r);
}

TEST(ScanResult, FreeReleasesTheConfigurationReferenceOnce) {
    // Other tests raise the counter as well, so it starts from 0 here.
    config_ref_releases = 0;
    xeld_event_free_scan_result(filled_result());  // AddressSanitizer reports whatever stays
    EXPECT_EQ(1, config_ref_releases);

    // Covers the two ways a reference is given up. With a callback the callback frees it, and
    // without one the block is freed directly, so such a reference must come from malloc.
    xeld_scan_result *plain = xeld_event_new_scan_result();
    plain->config_ref = malloc(8);  // no release callback: freed
    xeld_event_free_scan_result(plain);
    xeld_event_free_scan_result(nullptr);
}

TEST(ScanResult, DuplicateIsDeepAndOutlivesItsSource) {
    xeld_scan_result *source = filled_result();
    xeld_scan_result *copy = xeld_event_duplicate_scan_result(source);
    ASSERT_NE(nullptr, copy);
    expect_same_lists(copy, source);
    // The list check would accept a shorter copy. With memory to spare nothing may be missing, so
    // the full counts are pinned.
    EXPECT_EQ(3, copy->nr_virus_info);
    EXPECT_EQ(2, copy->nr_object_info);
    EXPECT_EQ(1, copy->nr_error_info);
    expect_nothing_shared(copy, source);
    // The duplicate does not take over the reference or its callback. If both records had them,
    // releasing both would free the same block twice.
    EXPECT_EQ(nullptr, copy->config_ref);
    EXPECT_EQ(nullptr, copy->config_ref_release);
    // The copied pointer leads into the copy's own slot 1. Left on the source's slot, it would
    // dangle as soon as the source is freed.
    EXPECT_EQ(copy->detection_slots[1].detected_sha1, copy->current_sha1);

    config_ref_releases = 0;
    // The source is freed before the contents are compared, so a pointer still shared with it
    // would show up as a read of freed memory.
    xeld_event_free_scan_result(source);
    EXPECT_EQ(1, config_ref_releases);
    EXPECT_STREQ("/srv/a.zip", copy->path);
    EXPECT_EQ((std::vector<std::string>{"EICAR_TEST_FILE", "TROJ_ONE", "TROJ_TWO"}), detection_names(copy));
    EXPECT_STREQ("(b.tar(y.exe))", copy->virus_info_tail->name_in_archive);
    EXPECT_STREQ("TROJ_TWO-sha1", copy->virus_info_tail->detected_sha1);
    // Comparing with a std::string checks the characters and not the address: 40 times B, the
    // letter of slot 1.
    EXPECT_EQ(std::string(40, 'B'), copy->current_sha1);
    // Seed 3 belongs to this buffer. A 1 or 2 would mean that one of the other two had been copied
    // in its place.
    EXPECT_EQ(3, copy->file_path_sha1_bin[0]);
    EXPECT_STREQ("(b.tar)", copy->object_info_tail->name);
    EXPECT_EQ(-89, copy->error_info_head->error_code);
    xeld_event_free_scan_result(copy);
    // Still 1, since the copy had no reference to release.
    EXPECT_EQ(1, config_ref_releases);
}

// Each allocation of a duplicate fails in turn: the copy keeps what it made, shares nothing with
// the source and leaks nothing.
TEST(ScanResult, DuplicateThatRunsOutOfMemoryKeepsWhatItMade) {
    xeld_scan_result *source = filled_result();
    for (int successes = 0;; successes++) {
        SCOPED_TRACE(successes);
        xeld_test_fail_allocation(successes);
        xeld_scan_result *copy = xeld_event_duplicate_scan_result(source);
        bool failed = xeld_test_allocation_failed();
        xeld_test_fail_allocation(-1);
        // The first allocation is the record itself. Without it there is nothing to keep, so this
        // is the one case that gives null.
        if (successes == 0) {
            EXPECT_EQ(nullptr, copy);
            continue;
        }
        ASSERT_NE(nullptr, copy);
        // The lists may be shorter, but their counts and tails must match the nodes that are
        // there, as freeing and appending depend on them.
        expect_same_lists(copy, source);
        expect_nothing_shared(copy, source);
        // Holds as well when the text of slot 1 could not be copied, because both pointers are
        // then null.
        EXPECT_EQ(copy->detection_slots[1].detected_sha1, copy->current_sha1);
        xeld_event_free_scan_result(copy);
        // The check comes last, so the complete copy of the final pass goes through the same
        // checks and is freed too.
        if (!failed)
            break;
    }
    xeld_event_free_scan_result(source);
}

TEST(ScanRequest, FreeReleasesTextsAndThePlugInThroughItsOwnRelease) {
    // The plug-in's release is a plain function pointer, so its lambda cannot capture a local
    // counter. A static one can be used without capturing, but it keeps its value between runs,
    // hence the reset.
    static int releases;
    releases = 0;
    xeld_scan_request *request = xeld_event_new_scan_request();
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(nullptr, request->path);
    EXPECT_EQ(0u, request->option);
    for (char **text : {&request->path, &request->sender_text, &request->real_path, &request->process_path,
                        &request->container_id, &request->sender_text_b, &request->sender_text_c})
        *text = strdup("text");
    // Makes a plug-in that counts its own release. The size is a parameter because it decides
    // whether the release function is used.
    auto counted_plugin = [](uint32_t size) {
        auto *plugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));
        plugin->cf_Size = size;
        plugin->cf_Release = [](SKIOPlugIn *p) {
            releases++;
            free(p);
        };
        return plugin;
    };
    // The size covers the whole structure, so cf_Release counts as present. It is called once and
    // frees the plug-in.
    request->ioplugin = counted_plugin(sizeof(SKIOPlugIn));
    xeld_event_free_scan_request(request);
    EXPECT_EQ(1, releases);

    request = xeld_event_new_scan_request();
    // Zeroed memory has no release function, so the request frees the block itself.
    request->ioplugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));  // freed
    xeld_event_free_scan_request(request);

    // A release beyond what the size word covers is not the owner's: the record is freed.
    request = xeld_event_new_scan_request();
    request->ioplugin = counted_plugin(SK_IOPLUGIN_HEAD_SIZE);
    xeld_event_free_scan_request(request);
    // Still 1 from the first request: the function pointer is set but lies outside the stated
    // size, so it is not called.
    EXPECT_EQ(1, releases);
    xeld_event_free_scan_request(nullptr);
    xeld_event_free_ioplugin(nullptr);
}

namespace {

// Makes a filter with two filled lists and leaves the others empty. The extension is a parameter
// so that a test can tell two filters apart.
xeld_rtscan_filter *filled_filter(const char *extension) {
    auto *f = static_cast<xeld_rtscan_filter *>(calloc(1, sizeof(xeld_rtscan_filter)));
    // The casts are there because xeld_text_array_dup takes an array of char pointers. The filter
    // gets heap copies, so the literals are neither changed nor freed.
    char *scan[] = {const_cast<char *>(extension), const_cast<char *>("com")};
    f->scan_extensions = {2, xeld_text_array_dup(scan, 2)};
    // The null in the middle counts as an entry. The list is three long, and nothing may take the
    // null for its end.
    char *dirs[] = {const_cast<char *>("/srv"), nullptr, const_cast<char *>("/home")};
    f->exclude_dirs = {3, xeld_text_array_dup(dirs, 3)};
    f->skip_network_dir = 1;
    return f;
}

}  // namespace

TEST(RtscanFilter, CopyKeepsEveryListAndNullEntries) {
    // A missing filter between two real ones must keep its place, so that the indexes of the copy
    // match those of the source.
    xeld_rtscan_filter *source[] = {filled_filter("exe"), nullptr, filled_filter("dll")};
    xeld_rtscan_filter **copy = xeld_event_copy_rtscan_filters(source, 3);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nullptr, copy[1]);
    ASSERT_NE(nullptr, copy[2]);
    EXPECT_NE(source[2], copy[2]);
    EXPECT_EQ(2, copy[2]->scan_extensions.count);
    EXPECT_STREQ("dll", copy[2]->scan_extensions.items[0]);
    EXPECT_NE(source[2]->scan_extensions.items[0], copy[2]->scan_extensions.items[0]);
    EXPECT_EQ(3, copy[2]->exclude_dirs.count);
    EXPECT_EQ(nullptr, copy[2]->exclude_dirs.items[1]);
    EXPECT_STREQ("/home", copy[2]->exclude_dirs.items[2]);
    // A list that was never filled stays at count 0 with no array.
    EXPECT_EQ(0, copy[2]->scan_dirs.count);
    EXPECT_EQ(nullptr, copy[2]->scan_dirs.items);
    EXPECT_EQ(1, copy[2]->skip_network_dir);
    // The sources are freed one by one because their array is on the stack. The copy must not
    // depend on them.
    xeld_event_free_rtscan_filter(source[0]);
    xeld_event_free_rtscan_filter(source[2]);

    auto *config = static_cast<xeld_rtscan_config *>(calloc(1, sizeof(xeld_rtscan_config)));
    config->count = 3;
    // The configuration takes over the array and the filters in it, so one call frees them all.
    // The count has to match the array, since the null entry does not end it.
    config->filters = copy;
    xeld_event_free_rtscan_config(config);  // AddressSanitizer reports whatever stays
    xeld_event_free_rtscan_config(nullptr);
}

// A filter copy is all or nothing: whichever allocation fails, the result is null and the filters
// already made are freed. A list with some filters missing is never handed out.
TEST(RtscanFilter, CopyThatRunsOutOfMemoryLeavesNothing) {
    xeld_rtscan_filter *source[] = {filled_filter("exe"), filled_filter("dll")};
    for (int successes = 0;; successes++) {
        xeld_test_fail_allocation(successes);
        xeld_rtscan_filter **copy = xeld_event_copy_rtscan_filters(source, 2);
        bool failed = xeld_test_allocation_failed();
        xeld_test_fail_allocation(-1);
        if (!failed) {
            ASSERT_NE(nullptr, copy);
            // Frees the array together with its filters, so it fits only arrays from the heap. The
            // count must be the one used for the copy.
            xeld_event_free_rtscan_filters(copy, 2);
            break;
        }
        EXPECT_EQ(nullptr, copy) << successes;
    }
    xeld_event_free_rtscan_filters(nullptr, 0);
    xeld_event_free_rtscan_filter(source[0]);
    xeld_event_free_rtscan_filter(source[1]);
}

TEST(TextArray, DuplicateKeepsNullEntries) {
    char *texts[] = {const_cast<char *>("a"), nullptr, const_cast<char *>("c")};
    char **copy = xeld_text_array_dup(texts, 3);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("a", copy[0]);
    EXPECT_EQ(nullptr, copy[1]);
    EXPECT_STREQ("c", copy[2]);
    // Freeing needs the count as well, because the null at index 1 would otherwise look like the
    // end.
    xeld_text_array_free(copy, 3);
    // No entries and no array both give null, so a null result does not by itself mean that memory
    // ran out.
    EXPECT_EQ(nullptr, xeld_text_array_dup(texts, 0));
    EXPECT_EQ(nullptr, xeld_text_array_dup(nullptr, 3));
}

TEST(OdsSync, FreeReleasesRequestResponseAndTheirLists) {
    xeld_convert_ods_sync_result *result = xeld_event_new_convert_ods_sync_result();
    ASSERT_NE(nullptr, result);
    // The result owns the request and the response attached to it, and through them their texts,
    // file list and infected files. One call at the end frees the whole tree.
    result->request = xeld_event_new_ods_sync_request();
    result->request->batch_id = strdup("batch-1");
    char *files[] = {const_cast<char *>("/a"), const_cast<char *>("/b")};
    result->request->files = xeld_text_array_dup(files, 2);
    result->request->n_files = 2;
    result->response = xeld_event_new_ods_sync_response();
    result->response->text = strdup("done");
    // Points to the link that the next node goes into. It starts as the response's list head and
    // moves to the next field of each new node, so the files stay in order and the first needs no
    // special case.
    xeld_ods_sync_infected_file **next = &result->response->infected_files;
    for (const char *path : {"/a", "/b"}) {
        *next = xeld_event_new_ods_sync_infected_file();
        (*next)->path = strdup(path);
        (*next)->virus_name = strdup("EICAR_TEST_FILE");
        (*next)->quarantine_id = strdup("q1");
        next = &(*next)->next;
    }
    // The count is set by hand because nothing keeps it in step with the linked nodes.
    result->response->num_infected = 2;
    xeld_event_free_convert_ods_sync_result(result);  // AddressSanitizer reports whatever stays
    xeld_event_free_convert_ods_sync_result(nullptr);
    xeld_event_free_ods_sync_infected_files(nullptr);
}

TEST(ScanPayloads, ReleaseFunctionsFreeWhatTheRecordsHold) {
    // Zeroed records with only some fields set, so each release function also meets null in the
    // fields it frees.
    auto *cmd = static_cast<xeld_event_ods_cmd *>(calloc(1, sizeof(xeld_event_ods_cmd)));
    cmd->filter = filled_filter("exe");
    cmd->text = strdup("scan");
    xeld_event_free_ods_cmd(cmd);
    auto *cmd_result = static_cast<xeld_event_ods_cmd_result *>(calloc(1, sizeof(xeld_event_ods_cmd_result)));
    cmd_result->filter = filled_filter("exe");
    xeld_event_free_ods_cmd_result(cmd_result);

    xeld_patterns_version *first = nullptr;
    for (int i = 0; i < 3; i++) {
        auto *node = static_cast<xeld_patterns_version *>(calloc(1, sizeof(xeld_patterns_version)));
        // Each new node goes in front of the list, so the last one made is the first one freed.
        node->next = first;
        first = node;
    }
    // The address is kept because the function returns the pointer it was given after freeing the
    // list. It may be compared but no longer followed.
    const void *given = first;
    EXPECT_EQ(given, static_cast<const void *>(xeld_event_free_patterns_version(first)));

    auto *hc = static_cast<xeld_hc_cat_common *>(calloc(1, sizeof(xeld_hc_cat_common)));
    hc->message = strdup("category");
    xeld_event_free_hc_cat_common(hc);
    auto *pelk = static_cast<xeld_pelk_connection *>(calloc(1, sizeof(xeld_pelk_connection)));
    pelk->server = strdup("server");
    pelk->reason = strdup("timeout");
    xeld_event_free_pelk_connection(pelk);
    auto *notes = static_cast<xeld_get_notifications *>(calloc(1, sizeof(xeld_get_notifications)));
    notes->uuid = strdup(XELD_LOCAL_VM_ID);
    notes->text = strdup("note");
    xeld_event_free_get_notifications(notes);
    for (void (*release)(void *) : {xeld_event_free_ods_cmd, xeld_event_free_ods_cmd_result,
                                    xeld_event_free_hc_cat_common, xeld_event_free_pelk_connection,
                                    xeld_event_free_get_notifications})
        release(nullptr);
}

// A scan result travels as the payload of the result event and, for some requests, as the reply
// of the request event: either way the last release frees it with all it owns, once.
TEST(ScanRecords, LastEventReleaseFreesEveryOwnedTextAndNode) {
    config_ref_releases = 0;
    xeld_event *result_event = xeld_event_alloc(0);
    ASSERT_NE(nullptr, result_event);
    result_event->payload = filled_result();
    result_event->payload_release = xeld_event_free_scan_result;
    // Stands for a second holder of the event. After the first release the counter is still 0, so
    // the result is not freed while somebody holds the event.
    xeld_event_retain(result_event);
    EXPECT_EQ(1, xeld_event_release(result_event));
    EXPECT_EQ(0, config_ref_releases);
    EXPECT_EQ(0, xeld_event_release(result_event));
    EXPECT_EQ(1, config_ref_releases);

    static int plugin_releases;
    plugin_releases = 0;
    xeld_scan_request *request = xeld_event_new_scan_request();
    request->path = strdup("/srv/a.zip");
    request->container_id = strdup("container");
    request->ioplugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));
    // The size must cover cf_Release, or the function would be passed over and the count below
    // would stay at 0.
    request->ioplugin->cf_Size = sizeof(SKIOPlugIn);
    request->ioplugin->cf_Release = [](SKIOPlugIn *p) {
        plugin_releases++;
        free(p);
    };
    xeld_event *request_event = xeld_event_alloc(0);
    ASSERT_NE(nullptr, request_event);
    request_event->payload = request;
    request_event->payload_release = xeld_event_free_scan_request;
    // The event now carries two records, each with its own release function, and has a single
    // reference. One release must free both.
    request_event->result = filled_result();
    request_event->result_release = xeld_event_free_scan_result;
    EXPECT_EQ(0, xeld_event_release(request_event));
    EXPECT_EQ(1, plugin_releases);
    // The first event raised the counter to 1 and the reply of this one makes it 2. The plug-in
    // was released once, along with the request.
    EXPECT_EQ(2, config_ref_releases);

    auto *rtscan = static_cast<xeld_rtscan_config *>(calloc(1, sizeof(xeld_rtscan_config)));
    rtscan->count = 2;
    // Only the first of the two filters is filled, so the release also meets a null entry.
    rtscan->filters = static_cast<xeld_rtscan_filter **>(calloc(2, sizeof(xeld_rtscan_filter *)));
    rtscan->filters[0] = filled_filter("exe");
    xeld_convert_ods_sync_result *ods = xeld_event_new_convert_ods_sync_result();
    ods->request = xeld_event_new_ods_sync_request();
    ods->request->batch_id = strdup("batch");
    ods->response = xeld_event_new_ods_sync_response();
    ods->response->infected_files = xeld_event_new_ods_sync_infected_file();
    ods->response->infected_files->path = strdup("/a");
    struct {
        void *payload;
        xeld_release_func release;
    } others[] = {
        {rtscan, xeld_event_free_rtscan_config},
        {ods, xeld_event_free_convert_ods_sync_result},
    };
    for (auto &other : others) {
        xeld_event *event = xeld_event_alloc(0);
        ASSERT_NE(nullptr, event);
        event->payload = other.payload;
        event->payload_release = other.release;
        // Without an extra retain the first release is already the last, so it returns 0 and frees
        // the payload.
        EXPECT_EQ(0, xeld_event_release(event));  // AddressSanitizer reports whatever stays
    }
}
