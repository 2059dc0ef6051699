// The smaller payloads of scan and on-demand events: real-time scan filters and configuration,
// the synchronous on-demand scan request and response, on-demand scan commands, pattern versions
// and the notices that the agent bridge turns into agent events. Each owns what it points to.
#include <stdlib.h>

#include <array>

#include "xeld_alloc.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

// The five lists of a filter, in their order (const for a const filter).
template <typename Filter>
auto filter_lists(Filter *f) {
    // The copy pairs source and target lists by index, so both come from this one order. A list
    // added to the filter must be added here to be copied and released.
    return std::array{&f->scan_extensions, &f->scan_dirs, &f->exclude_extensions, &f->exclude_dirs,
                      &f->extra_list};
}

// Zeroed memory leaves every pointer NULL and every count 0, so a record can be released by its
// free function even when only partly filled.
template <typename Record>
Record *new_zeroed() {
    return static_cast<Record *>(xeld_calloc(1, sizeof(Record)));
}

}  // namespace

// The cast is unchecked: the pointer must really be an xeld_rtscan_filter. NULL is accepted, which
// lets the owners of a filter pass theirs on without testing it.
void xeld_event_free_rtscan_filter(void *filter) {
    xeld_rtscan_filter *f = static_cast<xeld_rtscan_filter *>(filter);
    if (f == NULL)
        return;
    for (xeld_text_list *list : filter_lists(f))
        xeld_text_array_free(list->items, list->count);
    free(f);
}

// Deep copy: the result shares no list with the source and is released with
// xeld_event_free_rtscan_filter. NULL means a NULL source or a failed allocation.
xeld_rtscan_filter *xeld_event_copy_rtscan_filter(const xeld_rtscan_filter *filter) {
    if (filter == NULL)
        return NULL;
    xeld_rtscan_filter *copy = new_zeroed<xeld_rtscan_filter>();
    if (copy == NULL)
        return NULL;
    // Copied field by field, so a plain field added to the filter stays zero in copies until it is
    // assigned here.
    copy->skip_network_dir = filter->skip_network_dir;
    auto from_lists = filter_lists(filter);
    auto to_lists = filter_lists(copy);
    for (size_t i = 0; i < from_lists.size(); i++) {
        const xeld_text_list *from = from_lists[i];
        xeld_text_list *to = to_lists[i];
        to->items = xeld_text_array_dup(from->items, from->count);
        // NULL is a failure only if the source had entries; a list without items or with a count
        // of 0 is merely empty.
        if (to->items == NULL && from->items != NULL && from->count > 0) {
            XELD_LOG(LOG_ERR, "xeld_event_copy_rtscan_filter(): out of memory.");
            // Lists not reached yet are still NULL with count 0 from the zeroed allocation, so the
            // ordinary release handles the partial copy.
            xeld_event_free_rtscan_filter(copy);
            return NULL;
        }
        // Keeps items and count in step: a source with NULL items but a count of 3 is copied with
        // a count of 0.
        to->count = to->items != NULL ? from->count : 0;
    }
    return copy;
}

// Frees the filters and then the array. count is the number of leading entries to release, which
// may be fewer than were allocated; NULL entries are skipped.
void xeld_event_free_rtscan_filters(xeld_rtscan_filter **filters, int32_t count) {
    if (filters == NULL)
        return;
    for (int32_t i = 0; i < count; i++)
        xeld_event_free_rtscan_filter(filters[i]);
    free(filters);
}

// NULL stands both for nothing to copy and for running out of memory, so a caller that must tell
// them apart has to look at filters and count.
xeld_rtscan_filter **xeld_event_copy_rtscan_filters(xeld_rtscan_filter *const *filters,
                                                    int32_t count) {
    if (filters == NULL || count <= 0)
        return NULL;
    xeld_rtscan_filter **copy =
        static_cast<xeld_rtscan_filter **>(xeld_calloc(count, sizeof(xeld_rtscan_filter *)));
    if (copy == NULL)
        return NULL;
    for (int32_t i = 0; i < count; i++) {
        copy[i] = xeld_event_copy_rtscan_filter(filters[i]);
        // A NULL entry in the source stays NULL in the copy and is no error.
        if (filters[i] != NULL && copy[i] == NULL) {
            // Entry i is NULL, so only those before it need releasing: a failure at i = 2 frees
            // entries 0 and 1, then the array.
            xeld_event_free_rtscan_filters(copy, i);
            return NULL;
        }
    }
    return copy;
}

void xeld_event_free_rtscan_config(void *config) {
    xeld_rtscan_config *c = static_cast<xeld_rtscan_config *>(config);
    if (c == NULL)
        return;
    xeld_event_free_rtscan_filters(c->filters, c->count);
    free(c);
}

xeld_ods_sync_request *xeld_event_new_ods_sync_request(void) {
    return new_zeroed<xeld_ods_sync_request>();
}

void xeld_event_free_ods_sync_request(void *request) {
    xeld_ods_sync_request *r = static_cast<xeld_ods_sync_request *>(request);
    if (r == NULL)
        return;
    free(r->batch_id);
    // n_files must still describe the files array here, because the release is told the length by
    // it.
    xeld_text_array_free(r->files, r->n_files);
    free(r);
}

xeld_ods_sync_infected_file *xeld_event_new_ods_sync_infected_file(void) {
    return new_zeroed<xeld_ods_sync_infected_file>();
}

// Releases the whole chain from the given node on, so an owner must not keep a pointer to any
// later node.
void xeld_event_free_ods_sync_infected_files(xeld_ods_sync_infected_file *file) {
    while (file != NULL) {
        // The link is read before the node holding it is freed.
        xeld_ods_sync_infected_file *next = file->next;
        free(file->path);
        free(file->virus_name);
        free(file->quarantine_id);
        free(file);
        file = next;
    }
}

xeld_ods_sync_response *xeld_event_new_ods_sync_response(void) {
    return new_zeroed<xeld_ods_sync_response>();
}

void xeld_event_free_ods_sync_response(void *response) {
    xeld_ods_sync_response *r = static_cast<xeld_ods_sync_response *>(response);
    if (r == NULL)
        return;
    free(r->text);
    // The response owns its entire chain of infected files; a file linked into it must not be
    // freed separately.
    xeld_event_free_ods_sync_infected_files(r->infected_files);
    free(r);
}

xeld_convert_ods_sync_result *xeld_event_new_convert_ods_sync_result(void) {
    return new_zeroed<xeld_convert_ods_sync_result>();
}

void xeld_event_free_convert_ods_sync_result(void *result) {
    xeld_convert_ods_sync_result *r = static_cast<xeld_convert_ods_sync_result *>(result);
    if (r == NULL)
        return;
    // Both halves belong to this record. Either may be NULL, since each release function returns
    // at once on NULL.
    xeld_event_free_ods_sync_request(r->request);
    xeld_event_free_ods_sync_response(r->response);
    free(r);
}

void xeld_event_free_ods_cmd(void *cmd) {
    xeld_event_ods_cmd *c = static_cast<xeld_event_ods_cmd *>(cmd);
    if (c == NULL)
        return;
    // The command owns its filter, so one that is also used elsewhere has to be a copy, such as
    // xeld_event_copy_rtscan_filter makes.
    xeld_event_free_rtscan_filter(c->filter);
    free(c->text);
    free(c);
}

void xeld_event_free_ods_cmd_result(void *result) {
    xeld_event_ods_cmd_result *r = static_cast<xeld_event_ods_cmd_result *>(result);
    if (r == NULL)
        return;
    xeld_event_free_rtscan_filter(r->filter);
    free(r);
}

xeld_patterns_version *xeld_event_free_patterns_version(xeld_patterns_version *first) {
    for (xeld_patterns_version *node = first; node != NULL;) {
        // Saved first because the node is gone after free. Only the nodes themselves are released
        // here, with no texts.
        xeld_patterns_version *next = node->next;
        free(node);
        node = next;
    }
    return first;
}

void xeld_event_free_hc_cat_common(void *record) {
    xeld_hc_cat_common *r = static_cast<xeld_hc_cat_common *>(record);
    if (r == NULL)
        return;
    free(r->message);
    free(r);
}

void xeld_event_free_pelk_connection(void *record) {
    xeld_pelk_connection *r = static_cast<xeld_pelk_connection *>(record);
    if (r == NULL)
        return;
    free(r->server);
    free(r->reason);
    free(r);
}

void xeld_event_free_get_notifications(void *record) {
    xeld_get_notifications *r = static_cast<xeld_get_notifications *>(record);
    if (r == NULL)
        return;
    free(r->uuid);
    free(r->text);
    free(r);
}
