// Scan request and scan result records: construction, release and deep copy of a result with its
// three node lists. A result owns its texts, 20-byte buffers, nodes and detection slots; its
// current_sha1 only points at the SHA-1 text of one of its own slots.
#include "xeld_scan.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "sk_ioplugin.h"
#include "xeld_alloc.h"
#include "xeld_log.h"

// The fields that the agent bridge and the scan control module share end where the scan control
// module's working fields begin.
static_assert(offsetof(xeld_scan_result, dos_name_callback) == 776, "xeld_scan_result layout");
static_assert(sizeof(xeld_scan_result) == 872, "xeld_scan_result layout");

namespace {

template <typename Node>
void append_node(Node *node, int32_t &count, Node *&head, Node *&tail) {
    if (tail == NULL)
        head = node;
    else
        tail->next = node;
    tail = node;
    count++;
}

// The texts each kind of node owns.
auto node_texts(xeld_scan_virus_info *n) { return std::array{&n->name_in_archive, &n->detected_sha1}; }
auto node_texts(xeld_scan_object_info *n) { return std::array{&n->name, &n->mime_type, &n->extension}; }
auto node_texts(xeld_scan_error_info *n) { return std::array{&n->message}; }

template <typename Node>
void free_node(Node *node) {
    for (char **text : node_texts(node))
        free(*text);
    free(node);
}

template <typename Node>
void free_list(Node *head) {
    while (head != NULL) {
        Node *next = head->next;
        free_node(head);
        head = next;
    }
}

// Calls visit(char *&) on every text a scan result owns outside its lists.
template <typename Visit>
void for_each_owned_text(xeld_scan_result *r, Visit visit) {
    char **texts[] = {
        &r->path, &r->real_path, &r->quarantine_id, &r->result_text_a, &r->extension,
        &r->process_path, &r->container_id, &r->file_md5, &r->file_sha1, &r->file_sha256,
        &r->file_path_sha1, &r->result_text_b, &r->process_chain_info,
    };
    for (char **text : texts)
        visit(*text);
    for (xeld_scan_detection_slot &slot : r->detection_slots) {
        visit(slot.virus_name);
        visit(slot.long_name);
        visit(slot.malware_type_name);
        visit(slot.detected_sha1);
    }
}

template <typename Visit>
void for_each_sha1_buffer(xeld_scan_result *r, Visit visit) {
    visit(r->sha1_bin_extra);
    visit(r->file_sha1_bin);
    visit(r->file_path_sha1_bin);
}

// Duplicates a text in place; false when the duplicate failed (the text is then NULL).
bool dup_text(char *&text) {
    const char *source = text;
    text = xeld_strdup(source);
    return source == NULL || text != NULL;
}

// Duplicates every text of a copied node; each one that fails is NULL, none stays shared.
template <typename Node>
bool dup_node_texts(Node *node) {
    bool complete = true;
    for (char **text : node_texts(node))
        complete &= dup_text(*text);
    return complete;
}

// Appends a copy of every node from source on; a node that cannot be copied whole ends the list.
template <typename Node>
void copy_list(const Node *source, int32_t &count, Node *&head, Node *&tail) {
    count = 0;
    head = tail = NULL;
    for (; source != NULL; source = source->next) {
        Node *node = static_cast<Node *>(xeld_calloc(1, sizeof(Node)));
        if (node != NULL) {
            *node = *source;
            node->next = NULL;
            if (!dup_node_texts(node)) {
                free_node(node);
                node = NULL;
            }
        }
        if (node == NULL) {
            XELD_LOG(LOG_ERR, "Failed to allocate memory");
            return;
        }
        append_node(node, count, head, tail);
    }
}

}  // namespace

void xeld_event_free_ioplugin(SKIOPlugIn *plugin) {
    if (plugin == NULL)
        return;
    if (SK_IOPLUGIN_HAS(plugin, cf_Release))
        plugin->cf_Release(plugin);
    else
        free(plugin);
}

xeld_scan_request *xeld_event_new_scan_request(void) {
    return static_cast<xeld_scan_request *>(xeld_calloc(1, sizeof(xeld_scan_request)));
}

void xeld_event_free_scan_request(void *request) {
    xeld_scan_request *r = static_cast<xeld_scan_request *>(request);
    if (r == NULL)
        return;
    free(r->path);
    free(r->sender_text);
    free(r->real_path);
    xeld_event_free_ioplugin(r->ioplugin);
    free(r->process_path);
    free(r->container_id);
    free(r->sender_text_b);
    free(r->sender_text_c);
    free(r);
}

xeld_scan_result *xeld_event_new_scan_result(void) {
    return static_cast<xeld_scan_result *>(xeld_calloc(1, sizeof(xeld_scan_result)));
}

xeld_scan_result *xeld_event_free_top_virus_info(xeld_scan_result *result) {
    if (result == NULL || result->virus_info_head == NULL)
        return result;
    xeld_scan_virus_info *top = result->virus_info_head;
    if (top == result->virus_info_tail)
        result->virus_info_head = result->virus_info_tail = NULL;
    else
        result->virus_info_head = top->next;
    free_node(top);
    result->nr_virus_info--;
    return result;
}

xeld_scan_result *xeld_event_free_virus_info(xeld_scan_result *result) {
    if (result == NULL)
        return NULL;
    free_list(result->virus_info_head);
    result->virus_info_head = result->virus_info_tail = NULL;
    result->nr_virus_info = 0;
    return result;
}

void xeld_event_free_scan_result(void *result) {
    xeld_scan_result *r = static_cast<xeld_scan_result *>(result);
    if (r == NULL)
        return;
    xeld_event_free_virus_info(r);
    free_list(r->object_info_head);
    free_list(r->error_info_head);
    for_each_owned_text(r, [](char *&text) { free(text); });
    for_each_sha1_buffer(r, [](uint8_t *&buffer) { free(buffer); });
    if (r->config_ref != NULL) {
        if (r->config_ref_release != NULL)
            r->config_ref_release(r->config_ref);
        else
            free(r->config_ref);
    }
    free(r);
}

xeld_scan_result *xeld_event_duplicate_scan_result(const xeld_scan_result *result) {
    if (result == NULL)
        return NULL;
    xeld_scan_result *copy = xeld_event_new_scan_result();
    if (copy == NULL) {
        XELD_LOG(LOG_ERR, "[AM_Event] Scan result failed to allocate.");
        return NULL;
    }
    *copy = *result;
    copy->config_ref = NULL;
    copy->config_ref_release = NULL;
    copy->time_info = NULL;

    // A text or buffer that cannot be duplicated is left NULL, never shared with the source.
    bool complete = true;
    for_each_owned_text(copy, [&complete](char *&text) { complete &= dup_text(text); });
    for_each_sha1_buffer(copy, [&complete](uint8_t *&buffer) {
        const uint8_t *source = buffer;
        buffer = static_cast<uint8_t *>(xeld_memdup(source, XELD_SHA1_SIZE));
        complete &= source == NULL || buffer != NULL;
    });
    if (!complete)
        XELD_LOG(LOG_ERR, "[AM_Event] Scan result copy is missing texts: out of memory.");

    // current_sha1 follows its slot into the copy.
    copy->current_sha1 = NULL;
    for (int i = 0; i < XELD_DETECTION_SLOT_COUNT; i++) {
        if (result->current_sha1 != NULL && result->current_sha1 == result->detection_slots[i].detected_sha1)
            copy->current_sha1 = copy->detection_slots[i].detected_sha1;
    }

    copy_list(result->virus_info_head, copy->nr_virus_info, copy->virus_info_head, copy->virus_info_tail);
    copy_list(result->object_info_head, copy->nr_object_info, copy->object_info_head, copy->object_info_tail);
    copy_list(result->error_info_head, copy->nr_error_info, copy->error_info_head, copy->error_info_tail);
    return copy;
}
