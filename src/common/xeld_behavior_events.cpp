// Behaviour event payloads: allocation, release and dump. Every payload starts with the common
// header, which owns an attached data block and the file access plug-in; a payload's release
// frees the header's blocks first, then its parts in their order. Payloads made only of object
// records are described by a table of their parts; the suspicious and file events have their own
// code.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xeld_alloc.h"
#include "xeld_behavior.h"
#include "xeld_dump_text.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

// The memory starts zeroed, so the record pointers are NULL and release can take the payload at
// any stage of being filled. The caller owns the result and hands it to the matching release
// function; NULL means that nothing was left allocated.
template <typename Event>
Event *new_event(void (*release)(void *)) {
    Event *event = static_cast<Event *>(xeld_calloc(1, sizeof(Event)));
    if (event == NULL)
        return NULL;
    if (!XELDObjectCommonInit(&event->header, XELD_OBJECT_COMMON_VERSION)) {
        // release frees the event itself along with its contents, so this path must not free it
        // again.
        release(event);
        return NULL;
    }
    return event;
}

// How one kind of object record is dumped and released.
struct ObjectKind {
    // The record type is erased so that different records fit one table. Nothing checks the
    // pointer at run time: it must be of the type that the kind stands for.
    void (*dump)(const void *object);
    // Takes over the record. The record release functions already take void *, so they are stored
    // here directly, while the typed dump functions need dump_as.
    void (*release)(void *object);
};

// Gives a typed dump function the signature that ObjectKind needs. Dump is a template argument, so
// an instance is an ordinary function whose address can go into a constant table; calling Dump
// through a cast function pointer would be undefined behaviour.
template <typename Record, void (*Dump)(const Record *)>
void dump_as(const void *object) {
    Dump(static_cast<const Record *>(object));
}

// Unlike the record dumps, this one has no NULL test of its own;
// __XELDProcessSuspiciousDumpInternal turns NULL away before it gets here. The text must end with
// a NUL.
void dump_text_object(const void *object) { XELD_LOG(LOG_DEBUG, "%s", static_cast<const char *>(object)); }

// A text is a single heap block without parts, so plain free is its whole release. A text stored
// in an event must therefore come from malloc or a function that allocates like it.
constexpr ObjectKind kText = {dump_text_object, free};
constexpr ObjectKind kFile = {dump_as<xeld_object_file_t, XELDObjectFileDump>, XELDObjectFileFree};
constexpr ObjectKind kProcess = {dump_as<xeld_object_process_t, XELDObjectProcessDump>, XELDObjectProcessFree};
constexpr ObjectKind kNetConn = {dump_as<xeld_object_netconn_t, XELDObjectNetConnDump>, XELDObjectNetConnFree};
constexpr ObjectKind kDNSQuery = {dump_as<xeld_object_dnsquery_t, XELDObjectDNSQueryDump>, XELDObjectDNSQueryFree};
constexpr ObjectKind kMemory = {dump_as<xeld_object_memory_t, XELDObjectMemoryDump>, XELDObjectMemoryFree};
constexpr ObjectKind kAPICall = {dump_as<xeld_object_apicall_t, XELDObjectAPICallDump>, XELDObjectAPICallFree};
constexpr ObjectKind kTag = {dump_as<xeld_object_tag, XELDObjectTagDump>, XELDObjectTagFree};

// The suspicious event's source and target objects by type code.
const ObjectKind *const kSuspiciousObjectKinds[] = {&kText,    &kFile,   &kProcess, &kNetConn, &kDNSQuery,
                                                     &kMemory, &kAPICall, &kTag,    &kText,    &kText};

// NULL for an unknown code; a negative code counts as a large unsigned one.
const ObjectKind *suspicious_object_kind(int32_t code) {
    // -1 becomes 4294967295 and fails the same bound test as a code past the end, so one
    // comparison covers both sides.
    uint32_t index = static_cast<uint32_t>(code);
    // Taken from the table itself, so a kind appended there is accepted without another edit. With
    // the present ten entries, code 7 is a tag, 8 and 9 are texts and 10 is unknown.
    const size_t count = sizeof kSuspiciousObjectKinds / sizeof kSuspiciousObjectKinds[0];
    return index < count ? kSuspiciousObjectKinds[index] : NULL;
}

// The code alone decides how the object's memory is read, so it must match what was stored: code 2
// reads a process record, code 1 a file record. An unknown code is logged and the object is not
// touched.
void __XELDProcessSuspiciousDumpInternal(int32_t type, const void *object) {
    if (object == NULL)
        return;
    const ObjectKind *kind = suspicious_object_kind(type);
    if (kind == NULL)
        XELD_LOG(LOG_DEBUG, "Unknown object type %d", type);
    else
        kind->dump(object);
}

// An object of an unknown type stays with the caller.
void __XELDProcessSuspiciousFreeInternal(int32_t type, void *object) {
    // NULL returns before the code is looked up, so an event that lacks this object logs nothing
    // even if its code is unknown.
    if (object == NULL)
        return;
    const ObjectKind *kind = suspicious_object_kind(type);
    if (kind == NULL)
        XELD_LOG(LOG_DEBUG, "Unknown object type %d", type);
    else
        kind->release(object);
}

// One record pointer of a payload; its name is the label of its dump.
struct Part {
    const char *name;
    // Byte offset of the record pointer inside the payload; it lets one loop serve payload types
    // that share nothing but their header.
    size_t offset;
    const ObjectKind *kind;
};

// The label and the offset come from the same word, so they cannot drift apart. The kind is not
// checked against the field's type and has to be matched by hand. offsetof is guaranteed only for
// standard-layout payloads.
#define XELD_PART(Event, field, kind) Part{#field, offsetof(Event, field), &kind}

// A payload made of the header and object records: "Dump XELD <title> start", the header line
// under "[<tag>]", each part after its label line "[<tag>] dump <title> <part>:", the end line.
struct EventShape {
    const char *title;
    const char *tag;
    // Borrowed, not owned: it points at one of the static tables below, which live as long as the
    // program.
    const Part *parts;
    size_t count;
};

// N is deduced from the array, so a part added to a table is released and dumped with no count to
// update. The array is taken by reference because a plain pointer would lose its length.
template <size_t N>
constexpr EventShape shape(const char *title, const char *tag, const Part (&parts)[N]) {
    return {title, tag, parts, N};
}

// Copies the pointer's bytes out with memcpy, since reading a field such as xeld_object_file_t *
// through a void ** would break the aliasing rules. The event still owns the record that is
// returned.
void *part_of(const void *event, const Part &part) {
    void *record;
    memcpy(&record, static_cast<const char *>(event) + part.offset, sizeof record);
    return record;
}

// The payload's header must be its first member, as the event pointer is cast straight to the
// header type. A part that was never filled reaches its release function as NULL, which the record
// release functions accept.
void release_event(void *event, const EventShape &shape) {
    if (event == NULL)
        return;
    XELDObjectCommonUninit(static_cast<xeld_object_common *>(event));
    for (size_t i = 0; i < shape.count; i++)
        shape.parts[i].kind->release(part_of(event, shape.parts[i]));
    // The event goes last, because the loop above reads the record pointers from inside it.
    free(event);
}

// Only reads the event, so it can be dumped at any point before its release, including half
// filled. Like release_event, it relies on the header being the first member.
void dump_event(const void *event, const EventShape &shape) {
    if (event == NULL)
        return;
    const xeld_object_common *h = static_cast<const xeld_object_common *>(event);
    XELD_LOG(LOG_DEBUG, "Dump XELD %s start", shape.title);
    // The precision bounds the read of uuid, which may therefore fill its array without a NUL.
    // %.08x pads opType to eight digits, so 0x1f prints as 0x0000001f, and the cast makes opTime
    // match %llu whatever its own type is.
    XELD_LOG(LOG_DEBUG, "[%s] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu", shape.tag,
             static_cast<int>(h->version), XELD_VM_ID_SIZE, h->uuid, h->opType,
             static_cast<unsigned long long>(h->opTime));
    for (size_t i = 0; i < shape.count; i++) {
        const Part &part = shape.parts[i];
        // This label is printed even when the record is NULL; the record's dump then adds no line,
        // which shows in the log that the part was absent.
        XELD_LOG(LOG_DEBUG, "[%s] dump %s %s:", shape.tag, shape.title, part.name);
        part.kind->dump(part_of(event, part));
    }
    XELD_LOG(LOG_DEBUG, "Dump XELD %s end", shape.title);
}

// The order of a table is both the release order and the dump order.
const Part kExecPreParts[] = {
    XELD_PART(xeld_process_exec_pre_t, subject, kProcess),
    XELD_PART(xeld_process_exec_pre_t, object, kFile),
    XELD_PART(xeld_process_exec_pre_t, targetFile, kFile),
    XELD_PART(xeld_process_exec_pre_t, tag, kTag),
};
// Here object is a process record, while in the pre-exec payload it is a file. A wrong kind would
// still compile, and release and dump would then read the record with the wrong layout.
const Part kExecPostParts[] = {
    XELD_PART(xeld_process_exec_post_t, subject, kProcess),
    XELD_PART(xeld_process_exec_post_t, object, kProcess),
    XELD_PART(xeld_process_exec_post_t, targetFile, kFile),
    XELD_PART(xeld_process_exec_post_t, tag, kTag),
};
const Part kCloneParts[] = {
    XELD_PART(xeld_process_clone_t, subject, kProcess),
    XELD_PART(xeld_process_clone_t, object, kProcess),
    XELD_PART(xeld_process_clone_t, tag, kTag),
};
const Part kMmapParts[] = {
    XELD_PART(xeld_process_mmap_t, subject, kProcess),
    XELD_PART(xeld_process_mmap_t, object, kFile),
    XELD_PART(xeld_process_mmap_t, tag, kTag),
};
const Part kTerminateParts[] = {
    XELD_PART(xeld_process_terminate_t, subject, kProcess),
    XELD_PART(xeld_process_terminate_t, object, kProcess),
    XELD_PART(xeld_process_terminate_t, tag, kTag),
};
// The tag is the one record here, so a release comes down to the header's blocks, the tag chain
// and the event.
const Part kProcessCommonParts[] = {
    XELD_PART(xeld_process_common_t, tag, kTag),
};
const Part kNetworkParts[] = {
    XELD_PART(xeld_network_event_t, subject, kProcess),
    XELD_PART(xeld_network_event_t, object, kNetConn),
    XELD_PART(xeld_network_event_t, tag, kTag),
};
const Part kDNSQueryParts[] = {
    XELD_PART(xeld_dnsquery_event_t, subject, kProcess),
    XELD_PART(xeld_dnsquery_event_t, object, kDNSQuery),
    XELD_PART(xeld_dnsquery_event_t, tag, kTag),
};

#undef XELD_PART

// The title goes into the start, end and label lines, the tag into the brackets. For the subject
// of this event the label reads "[ProcessPreExecEvt] dump process pre exec event subject:".
const EventShape kExecPreEvent = shape("process pre exec event", "ProcessPreExecEvt", kExecPreParts);
const EventShape kExecPostEvent = shape("process post exec event", "ProcessPostExecEvt", kExecPostParts);
const EventShape kCloneEvent = shape("process clone event", "ProcessCloneEvt", kCloneParts);
const EventShape kMmapEvent = shape("process mmap event", "ProcessMmapEvt", kMmapParts);
const EventShape kTerminateEvent = shape("process terminate event", "ProcessTerminateEvt", kTerminateParts);
const EventShape kProcessCommonEvent = shape("process common event", "ProcessCommonEvt", kProcessCommonParts);  // no dump
const EventShape kNetworkEvent = shape("network event", "NetworkEvt", kNetworkParts);
const EventShape kDNSQueryEvent = shape("DNS query event", "NetworkEvt", kDNSQueryParts);  // the network event's tag

}  // namespace

// Sets the version and nothing else: the other fields keep the zeros of the allocation, which
// XELDObjectCommonUninit reads as no attached data block. The header must not be NULL.
bool XELDObjectCommonInit(xeld_object_common *header, unsigned int version) {
    header->version = version;
    return true;
}

// Releases what the header owns but not the header, which lies inside the event's own block. The
// header must not be NULL, so the release functions test the event first.
void XELDObjectCommonUninit(xeld_object_common *header) {
    if (header->data != NULL) {
        // A data block that did not come from malloc needs its own dataRelease; without one it
        // goes to free.
        if (header->dataRelease != NULL)
            header->dataRelease(header->data);
        else
            free(header->data);
        // Cleared so that a second call does not release the block again.
        header->data = NULL;
    }
    xeld_event_free_ioplugin(header->ioplugin);
    header->ioplugin = NULL;
}

xeld_process_exec_pre_t *XELDProcessExecPreAlloc(void) {
    return new_event<xeld_process_exec_pre_t>(XELDProcessExecPreFree);
}
// Takes void * so that it can serve as the release callback of new_event; the other payload
// release functions follow the same pattern.
void XELDProcessExecPreFree(void *event) { release_event(event, kExecPreEvent); }
void XELDProcessExecPreDump(const xeld_process_exec_pre_t *event) { dump_event(event, kExecPreEvent); }

xeld_process_exec_post_t *XELDProcessExecPostAlloc(void) {
    return new_event<xeld_process_exec_post_t>(XELDProcessExecPostFree);
}
void XELDProcessExecPostFree(void *event) { release_event(event, kExecPostEvent); }
void XELDProcessExecPostDump(const xeld_process_exec_post_t *event) { dump_event(event, kExecPostEvent); }

xeld_process_clone_t *XELDProcessCloneAlloc(void) { return new_event<xeld_process_clone_t>(XELDProcessCloneFree); }
void XELDProcessCloneFree(void *event) { release_event(event, kCloneEvent); }
void XELDProcessCloneDump(const xeld_process_clone_t *event) { dump_event(event, kCloneEvent); }

xeld_process_mmap_t *XELDProcessMmapAlloc(void) { return new_event<xeld_process_mmap_t>(XELDProcessMmapFree); }
void XELDProcessMmapFree(void *event) { release_event(event, kMmapEvent); }
void XELDProcessMmapDump(const xeld_process_mmap_t *event) { dump_event(event, kMmapEvent); }

xeld_process_terminate_t *XELDProcessTerminateAlloc(void) {
    return new_event<xeld_process_terminate_t>(XELDProcessTerminateFree);
}
void XELDProcessTerminateFree(void *event) { release_event(event, kTerminateEvent); }
void XELDProcessTerminateDump(const xeld_process_terminate_t *event) { dump_event(event, kTerminateEvent); }

xeld_process_common_t *XELDProcessCommonAlloc(void) {
    return new_event<xeld_process_common_t>(XELDProcessCommonFree);
}
void XELDProcessCommonFree(void *event) { release_event(event, kProcessCommonEvent); }

xeld_network_event_t *XELDNetworkEventAlloc(void) { return new_event<xeld_network_event_t>(XELDNetworkEventFree); }
void XELDNetworkEventFree(void *event) { release_event(event, kNetworkEvent); }
void XELDNetworkEventDump(const xeld_network_event_t *event) { dump_event(event, kNetworkEvent); }

xeld_dnsquery_event_t *XELDDNSQueryEventAlloc(void) {
    return new_event<xeld_dnsquery_event_t>(XELDDNSQueryEventFree);
}
void XELDDNSQueryEventFree(void *event) { release_event(event, kDNSQueryEvent); }
void XELDDNSQueryEventDump(const xeld_dnsquery_event_t *event) { dump_event(event, kDNSQueryEvent); }

xeld_process_suspicious_t *XELDProcessSuspiciousAlloc(void) {
    return new_event<xeld_process_suspicious_t>(XELDProcessSuspiciousFree);
}

// Written out by hand because the kinds of sourceObject and targetObject are known only at run
// time from their codes, while a Part table fixes the kind at compile time.
void XELDProcessSuspiciousFree(void *event) {
    xeld_process_suspicious_t *e = static_cast<xeld_process_suspicious_t *>(event);
    if (e == NULL)
        return;
    XELDObjectCommonUninit(&e->header);
    XELDObjectProcessFree(e->owner);
    // The code has to be set together with the object. In a zeroed event it is 0, a text, so a
    // process record stored without its code would go to plain free and the blocks it owns would
    // leak.
    __XELDProcessSuspiciousFreeInternal(e->srcType, e->sourceObject);
    __XELDProcessSuspiciousFreeInternal(e->targetType, e->targetObject);
    XELDObjectTagFree(e->tag);
    free(e);
}

// Keeps the line order of dump_event, but adds the event's own numbers to the header line. Both
// type codes are printed there, so an object reported later as unknown can be traced to its field.
void XELDProcessSuspiciousDump(const xeld_process_suspicious_t *e) {
    if (e == NULL)
        return;
    const xeld_object_common &h = e->header;
    XELD_LOG(LOG_DEBUG, "Dump XELD process suspicious event start");
    XELD_LOG(LOG_DEBUG,
             "[ProcessSuspiciousEvt] version=%d, uuid=%.*s, opType=0x%.08x, opTime=%llu, evtType=%d, "
             "accessType=%d, srcType=%d, targetType=%d",
             static_cast<int>(h.version), XELD_VM_ID_SIZE, h.uuid, h.opType,
             static_cast<unsigned long long>(h.opTime), static_cast<int>(e->evtType),
             static_cast<int>(e->accessType), e->srcType, e->targetType);
    XELD_LOG(LOG_DEBUG, "[ProcessSuspiciousEvt] dump process suspicious event owner:");
    XELDObjectProcessDump(e->owner);
    XELD_LOG(LOG_DEBUG, "[ProcessSuspiciousEvt] dump process suspicious event sourceObject:");
    __XELDProcessSuspiciousDumpInternal(e->srcType, e->sourceObject);
    XELD_LOG(LOG_DEBUG, "[ProcessSuspiciousEvt] dump process suspicious event targetObject:");
    __XELDProcessSuspiciousDumpInternal(e->targetType, e->targetObject);
    XELD_LOG(LOG_DEBUG, "[ProcessSuspiciousEvt] dump process suspicious event tag:");
    XELDObjectTagDump(e->tag);
    XELD_LOG(LOG_DEBUG, "Dump XELD process suspicious event end");
}

xeld_file_common_t *XELDFileCommonAlloc(void) {
    xeld_file_common_t *event = new_event<xeld_file_common_t>(XELDFileCommonFree);
    if (event == NULL)
        return NULL;
    // The event carries its scan request from the start. If none can be made, the event is
    // released whole, which works because XELDFileCommonFree accepts a NULL scan_request and a
    // NULL subject.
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
    // Must come before the scan request is freed: the plug-in is released here once, through the
    // header, and the request's pointer to it is dropped below.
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
    // %ju reads a uintmax_t, so with the cast the size prints whole whatever its own width.
    if (e->scan_request != NULL)
        XELD_LOG(LOG_DEBUG, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 static_cast<uintmax_t>(e->scan_request->size), e->scan_request->option,
                 xeld_dump_text(e->scan_request->path));
    XELD_LOG(LOG_DEBUG, "Dump XELD file common event end");
}
