// Behaviour event payloads: allocation, release and dump. Every payload starts with the common
// header, which owns an attached data block and the file access plug-in; a payload's release
// frees the header's blocks first, then its object records.
#include <stdint.h>
#include <stdlib.h>

#include "xeld_alloc.h"
#include "xeld_behavior.h"
#include "xeld_dump_text.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

template <typename Event>
Event *new_event(void (*release)(void *)) {
    Event *event = static_cast<Event *>(xeld_calloc(1, sizeof(Event)));
    if (event == NULL)
        return NULL;
    if (!XELDObjectCommonInit(&event->header, XELD_OBJECT_COMMON_VERSION)) {
        release(event);
        return NULL;
    }
    return event;
}

// The frame of an event dump: "Dump XELD <title> start", the header line, a label line before
// each part ("[<tag>] dump <title> <part>:") and the end line.
class EventDump {
public:
    EventDump(const char *title, const char *tag) : title_(title), tag_(tag) {}

    void Start() const { XELD_LOG(LOG_DEBUG, "Dump XELD %s start", title_); }
    void Header(const xeld_object_common &h) const {
        XELD_LOG(LOG_DEBUG, "[%s] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu", tag_,
                 static_cast<int>(h.version), XELD_VM_ID_SIZE, h.uuid, h.opType,
                 static_cast<unsigned long long>(h.opTime));
    }
    void Part(const char *name) const { XELD_LOG(LOG_DEBUG, "[%s] dump %s %s:", tag_, title_, name); }
    void End() const { XELD_LOG(LOG_DEBUG, "Dump XELD %s end", title_); }

private:
    const char *title_;
    const char *tag_;
};

// How a suspicious event's source and target objects are dumped and released, by type code.
struct ObjectKind {
    void (*dump)(const void *object);
    void (*release)(void *object);
};

template <typename Record, void (*Dump)(const Record *)>
void dump_as(const void *object) {
    Dump(static_cast<const Record *>(object));
}

void dump_text_object(const void *object) { XELD_LOG(LOG_DEBUG, "%s", static_cast<const char *>(object)); }

const ObjectKind kObjectKinds[] = {
    {dump_text_object, free},                                                      // 0 text
    {dump_as<xeld_object_file_t, XELDObjectFileDump>, XELDObjectFileFree},         // 1
    {dump_as<xeld_object_process_t, XELDObjectProcessDump>, XELDObjectProcessFree},  // 2
    {dump_as<xeld_object_netconn_t, XELDObjectNetConnDump>, XELDObjectNetConnFree},  // 3
    {dump_as<xeld_object_dnsquery_t, XELDObjectDNSQueryDump>, XELDObjectDNSQueryFree},  // 4
    {dump_as<xeld_object_memory_t, XELDObjectMemoryDump>, XELDObjectMemoryFree},   // 5
    {dump_as<xeld_object_apicall_t, XELDObjectAPICallDump>, XELDObjectAPICallFree},  // 6
    {dump_as<xeld_object_tag, XELDObjectTagDump>, XELDObjectTagFree},              // 7 chain
    {dump_text_object, free},                                                      // 8 text
    {dump_text_object, free},                                                      // 9 text
};

// NULL for an unknown code; a negative code counts as a large unsigned one.
const ObjectKind *object_kind(int32_t code) {
    uint32_t index = static_cast<uint32_t>(code);
    return index < sizeof kObjectKinds / sizeof kObjectKinds[0] ? &kObjectKinds[index] : NULL;
}

void __XELDProcessSuspiciousDumpInternal(int32_t type, const void *object) {
    if (object == NULL)
        return;
    const ObjectKind *kind = object_kind(type);
    if (kind == NULL)
        XELD_LOG(LOG_DEBUG, "Unknown object type %d", type);
    else
        kind->dump(object);
}

// An object of an unknown type stays with the caller.
void __XELDProcessSuspiciousFreeInternal(int32_t type, void *object) {
    if (object == NULL)
        return;
    const ObjectKind *kind = object_kind(type);
    if (kind == NULL)
        XELD_LOG(LOG_DEBUG, "Unknown object type %d", type);
    else
        kind->release(object);
}

}  // namespace

bool XELDObjectCommonInit(xeld_object_common *header, unsigned int version) {
    header->version = version;
    return true;
}

void XELDObjectCommonUninit(xeld_object_common *header) {
    if (header->data != NULL) {
        if (header->dataRelease != NULL)
            header->dataRelease(header->data);
        else
            free(header->data);
        header->data = NULL;
    }
    xeld_event_free_ioplugin(header->ioplugin);
    header->ioplugin = NULL;
}

xeld_process_exec_pre_t *XELDProcessExecPreAlloc(void) {
    return new_event<xeld_process_exec_pre_t>(XELDProcessExecPreFree);
}

void XELDProcessExecPreFree(void *event) {
    xeld_process_exec_pre_t *e = static_cast<xeld_process_exec_pre_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectFileFree(e->object);
    XELDObjectFileFree(e->targetFile);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessExecPreDump(const xeld_process_exec_pre_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process pre exec event", "ProcessPreExecEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectFileDump(e->object);
    dump.Part("targetFile");
    XELDObjectFileDump(e->targetFile);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_exec_post_t *XELDProcessExecPostAlloc(void) {
    return new_event<xeld_process_exec_post_t>(XELDProcessExecPostFree);
}

void XELDProcessExecPostFree(void *event) {
    xeld_process_exec_post_t *e = static_cast<xeld_process_exec_post_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectProcessFree(e->object);
    XELDObjectFileFree(e->targetFile);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessExecPostDump(const xeld_process_exec_post_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process post exec event", "ProcessPostExecEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectProcessDump(e->object);
    dump.Part("targetFile");
    XELDObjectFileDump(e->targetFile);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_clone_t *XELDProcessCloneAlloc(void) { return new_event<xeld_process_clone_t>(XELDProcessCloneFree); }

void XELDProcessCloneFree(void *event) {
    xeld_process_clone_t *e = static_cast<xeld_process_clone_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectProcessFree(e->object);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessCloneDump(const xeld_process_clone_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process clone event", "ProcessCloneEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectProcessDump(e->object);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_mmap_t *XELDProcessMmapAlloc(void) { return new_event<xeld_process_mmap_t>(XELDProcessMmapFree); }

void XELDProcessMmapFree(void *event) {
    xeld_process_mmap_t *e = static_cast<xeld_process_mmap_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectFileFree(e->object);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessMmapDump(const xeld_process_mmap_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process mmap event", "ProcessMmapEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectFileDump(e->object);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_terminate_t *XELDProcessTerminateAlloc(void) {
    return new_event<xeld_process_terminate_t>(XELDProcessTerminateFree);
}

void XELDProcessTerminateFree(void *event) {
    xeld_process_terminate_t *e = static_cast<xeld_process_terminate_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectProcessFree(e->object);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessTerminateDump(const xeld_process_terminate_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process terminate event", "ProcessTerminateEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectProcessDump(e->object);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_suspicious_t *XELDProcessSuspiciousAlloc(void) {
    return new_event<xeld_process_suspicious_t>(XELDProcessSuspiciousFree);
}

void XELDProcessSuspiciousFree(void *event) {
    xeld_process_suspicious_t *e = static_cast<xeld_process_suspicious_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->owner);
    __XELDProcessSuspiciousFreeInternal(e->srcType, e->sourceObject);
    __XELDProcessSuspiciousFreeInternal(e->targetType, e->targetObject);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDProcessSuspiciousDump(const xeld_process_suspicious_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("process suspicious event", "ProcessSuspiciousEvt");
    const xeld_object_common &h = e->header;
    dump.Start();
    XELD_LOG(LOG_DEBUG,
             "[ProcessSuspiciousEvt] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu, evtType=%d, "
             "accessType=%d, srcType=%d, targetType=%d",
             static_cast<int>(h.version), XELD_VM_ID_SIZE, h.uuid, h.opType,
             static_cast<unsigned long long>(h.opTime), static_cast<int>(e->evtType),
             static_cast<int>(e->accessType), e->srcType, e->targetType);
    dump.Part("owner");
    XELDObjectProcessDump(e->owner);
    dump.Part("sourceObject");
    __XELDProcessSuspiciousDumpInternal(e->srcType, e->sourceObject);
    dump.Part("targetObject");
    __XELDProcessSuspiciousDumpInternal(e->targetType, e->targetObject);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_process_common_t *XELDProcessCommonAlloc(void) {
    return new_event<xeld_process_common_t>(XELDProcessCommonFree);
}

void XELDProcessCommonFree(void *event) {
    xeld_process_common_t *e = static_cast<xeld_process_common_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectTagFree(e->tag);
    free(e);
}

xeld_network_event_t *XELDNetworkEventAlloc(void) { return new_event<xeld_network_event_t>(XELDNetworkEventFree); }

void XELDNetworkEventFree(void *event) {
    xeld_network_event_t *e = static_cast<xeld_network_event_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectNetConnFree(e->object);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDNetworkEventDump(const xeld_network_event_t *e) {
    if (e == NULL)
        return;
    const EventDump dump("network event", "NetworkEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectNetConnDump(e->object);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_dnsquery_event_t *XELDDNSQueryEventAlloc(void) {
    return new_event<xeld_dnsquery_event_t>(XELDDNSQueryEventFree);
}

void XELDDNSQueryEventFree(void *event) {
    xeld_dnsquery_event_t *e = static_cast<xeld_dnsquery_event_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    XELDObjectDNSQueryFree(e->object);
    XELDObjectTagFree(e->tag);
    free(e);
}

void XELDDNSQueryEventDump(const xeld_dnsquery_event_t *e) {
    if (e == NULL)
        return;
    // The DNS query event shares the network event's tag.
    const EventDump dump("DNS query event", "NetworkEvt");
    dump.Start();
    dump.Header(e->header);
    dump.Part("subject");
    XELDObjectProcessDump(e->subject);
    dump.Part("object");
    XELDObjectDNSQueryDump(e->object);
    dump.Part("tag");
    XELDObjectTagDump(e->tag);
    dump.End();
}

xeld_file_common_t *XELDFileCommonAlloc(void) {
    xeld_file_common_t *event = new_event<xeld_file_common_t>(XELDFileCommonFree);
    if (event == NULL)
        return NULL;
    event->scan_request = xeld_event_new_scan_request();
    if (event->scan_request == NULL) {
        XELDFileCommonFree(event);
        return NULL;
    }
    return event;
}

void XELDFileCommonFree(void *event) {
    xeld_file_common_t *e = static_cast<xeld_file_common_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->subject);
    if (e->scan_request != NULL) {
        e->scan_request->ioplugin = NULL;  // the header owned it and has released it
        xeld_event_free_scan_request(e->scan_request);
    }
    free(e);
}

void XELDFileCommonDump(const xeld_file_common_t *e) {
    if (e == NULL)
        return;
    const xeld_object_common &h = e->header;
    XELD_LOG(LOG_DEBUG, "Dump XELD file common event start");
    XELD_LOG(LOG_DEBUG, "[FileCommonEvt] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu, flags=0x%.08x",
             static_cast<int>(h.version), XELD_VM_ID_SIZE, h.uuid, h.opType,
             static_cast<unsigned long long>(h.opTime), h.flags);
    if (e->scan_request != NULL)
        XELD_LOG(LOG_DEBUG, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 static_cast<uintmax_t>(e->scan_request->size), e->scan_request->option,
                 xeld_dump_text(e->scan_request->path));
    XELD_LOG(LOG_DEBUG, "Dump XELD file common event end");
}
