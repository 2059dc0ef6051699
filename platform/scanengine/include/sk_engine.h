// Stand-in for the scan engine library's SK interface: contexts, patterns, settings, callbacks,
// resources and scans, data types, clean, encoded backup and restore, telemetry. Every call is
// thread-safe; callbacks run on the thread that called SKScanResource. Records are host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sk_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef int64_t SKHandle;  // a context; 0 is none (engine-wide for the settings calls)

// Results. Calls return 0 on success and a negative code on failure.
#define SK_RC_OK 0
#define SK_RC_FAILED (-1)            // also: a detection would remain (SKCleanVirus)
#define SK_RC_NOT_FOUND (-2)         // no pattern file; a type the engine does not recognise
#define SK_RC_BAD_CONTEXT (-5)       // a quit or unknown context
#define SK_RC_BAD_PARAMETER (-6)
#define SK_RC_NO_MEMORY (-7)
#define SK_RC_IO (-8)                // reading or writing the object failed
#define SK_RC_BAD_PATTERN (-9)       // a malformed pattern file
#define SK_RC_BAD_LIST (-10)         // a custom detection list whose header or size is wrong
#define SK_RC_NO_PATTERN (-11)       // a scan on a context without patterns
#define SK_RC_CANNOT_CLEAN (-12)     // status of a clean action that would leave a detection
#define SK_RC_CORRUPT_ARCHIVE (-74)  // scan error of a container that cannot be read

// SKEncBackupFile and SKRestoreFile results: the file read (src, backup), the file written
// (dst, target), a failed write; a restore target that is a symbolic link.
#define SK_RC_BACKUP_SOURCE (-1)
#define SK_RC_BACKUP_DESTINATION (-2)
#define SK_RC_BACKUP_WRITE (-3)
#define SK_RC_BACKUP_LINK_TARGET (-4)

// ---- Contexts -----------------------------------------------------------------------------
// parent 0: a top-level context (a root, or an instance once a root's patterns are shared into
// it); a parent: a child that starts with the parent's callbacks, settings and extension tables.
int SKInit(int32_t reserved, const char *product, SKHandle parent, SKHandle *context);
int SKQuit(SKHandle context);
int SKGetVersion(uint32_t *major, uint32_t *minor, uint32_t *third, uint32_t *build);

// ---- Patterns -----------------------------------------------------------------------------
#define SK_PATTERN_NAME_MAX 256  // room of a pattern file name out
// The largest pattern file the engine reads: a regular file of at most this many bytes; anything
// else is no pattern file.
#define SK_PATTERN_FILE_MAX (128ll << 20)

typedef struct SKPatternDesc {
    char pd_FileName[SK_PATTERN_NAME_MAX];  // "prefix.NNN"
    int32_t pd_Number;                      // NNN
    int32_t pd_Status;                      // 0 read cleanly, 1 not checked, negative: malformed
} SKPatternDesc;

int SKSetPatternPath(SKHandle context, const char *directory);
// 0 and the newest file of the family (with validate: the newest that reads cleanly), or -2.
int SKGetLastPattern(const char *directory, const char *family, SKPatternDesc *desc, int32_t validate);
int SKFindNewestPattern(SKHandle context, const char *directory, const char *family,
                        char file_name[SK_PATTERN_NAME_MAX]);
// source 0: loads the newest file of family from the pattern path; a source: shares its
// patterns and custom lists (family and cookie are then not used). The cookie is written on each
// load and may be passed again.
int SKReadVirusPattern(SKHandle context, SKHandle source, const char *family, int64_t *cookie);

#define SK_PTN_PROPERTY_MAJOR_TYPES 0x1000001u  // value: SKMajorTypeList
#define SK_PTN_PROPERTY_VERSION 0x3000001u      // value: int64_t, of family
int SKGetPatternProperty(SKHandle context, uint32_t id, const char *family, void *value);

#define SK_MAJOR_NAME_SIZE 18
typedef struct SKMajorType {  // 22 bytes
    uint16_t mt_Id;
    uint16_t mt_Reserved;
    char mt_Name[SK_MAJOR_NAME_SIZE];
} SKMajorType;

typedef struct SKMajorTypeList {
    int32_t ml_Count;     // 0 in: the number of major types out; else the room of ml_Buffer
    SKMajorType *ml_Buffer;
} SKMajorTypeList;

#define SK_VPN_QUERY_MAJOR 0x1000001u
typedef struct SKVirusProperty {  // 22 bytes
    uint16_t vp_Action1;
    uint16_t vp_Action2;
    char vp_MajorName[SK_MAJOR_NAME_SIZE];
} SKVirusProperty;

int SKGetVirusPropertyByName(SKHandle context, const char *name, uint32_t query, int32_t reserved,
                             void *property);
// The number of signatures the context's patterns hold.
int SKGetVirusCount(SKHandle context, int32_t *count);

// ---- Custom detection lists ---------------------------------------------------------------
typedef struct SKVaskenListHeader {  // 12 bytes
    uint32_t lh_HeaderSize;          // 12
    uint32_t lh_Count;
    uint16_t lh_Version;             // 1
    uint16_t lh_SourceType;          // 1 maker's list, 2 user list
} SKVaskenListHeader;

typedef struct SKVaskenListEntry {  // 48 bytes
    uint32_t le_FilterCRC;
    uint8_t le_SHA1[20];
    uint32_t le_Action;
    char le_Name[17];
    uint8_t le_Zero[3];
} SKVaskenListEntry;

// list: a header followed by its entries; size must be 12 + 48 x count. Replaces the context's
// list of that source type.
int SKLoadVaskenList(SKHandle context, uint32_t size, const void *list);

// ---- Settings -----------------------------------------------------------------------------
// Kept per context (context 0: engine-wide) and read back; an identifier never set reads 0.
int SKSetConfig(SKHandle context, uint32_t id, int32_t value);
int SKGetConfig(SKHandle context, uint32_t id, int32_t *value);

#define SK_CFG_PAGING_FLAG 0xff00000au
#define SK_CFG_PELK_HANDLE 0xff000010u      // Ex: value is the handle itself; get: void ** out
#define SK_CFG_ENGINE_TLM_CFG 0xff000046u
#define SK_CFG_PLATFORM_INFO 0xff000048u    // Ex: SKPlatformInfo, copied in and out
#define SK_CFG_RULE_EXCLUSION 0x1010008u    // Ex: a rule name added; get: ';'-joined text
// size: 0 for the set calls and for records that carry their own size; the room of a text out.
int SKSetConfigEx(SKHandle context, uint32_t id, void *value, int32_t size);
int SKGetConfigEx(SKHandle context, uint32_t id, void *value, int32_t size);

typedef struct SKPlatformInfo {  // 20 bytes
    uint32_t pi_Size;            // 20
    uint32_t pi_Platform;
    uint32_t pi_Reserved[3];
} SKPlatformInfo;

// Flags (0 or 1 unless said); defaults 0 except the two process-all-files flags, 1.
enum {
    SK_FLAG_ACTIVE_SCAN,
    SK_FLAG_BACKUP_ENCODE,
    SK_FLAG_CLEAN_BACKUP,
    SK_FLAG_CLEAN_ZIP,
    SK_FLAG_DECODE,
    SK_FLAG_ENCRYPT_TEMP_FILE,
    SK_FLAG_EXPAND_LITE,
    SK_FLAG_EXTRACT_AMG,
    SK_FLAG_EXTRACT_ARCHIVE,
    SK_FLAG_KEEP_DECOMPRESSED_FILE,
    SK_FLAG_LOG,
    SK_FLAG_PROCESS_ALL_FILES,
    SK_FLAG_PROCESS_ALL_FILES_IN_ARC,  // 0: only members whose extension is in SK_EXT_ARC_PROCESS
    SK_FLAG_RED_ALERT,
    SK_FLAG_SCAN_BP,
    SK_FLAG_SCAN_MEMORY,
    SK_FLAG_SMART_DECOMPRESS,
    SK_FLAG_DRAVIK,
    SK_FLAG_SCAN_MACRO,
    SK_FLAG_STRIP_MACRO,
    SK_FLAG_COUNT
};
int SKSetFlag(SKHandle context, int32_t flag, int32_t value);
int SKGetFlag(SKHandle context, int32_t flag, int32_t *value);

// Container layers opened below the file (1 to 20, default 20): members of the file are layer 1.
#define SK_MAX_DECOMPRESS_LAYER 20
int SKSetDecompressLayer(SKHandle context, int32_t layers);
int SKGetDecompressLayer(SKHandle context, int32_t *layers);
int SKSetOleEmbedLayer(SKHandle context, int32_t layers);
int SKGetOleEmbedLayer(SKHandle context, int32_t *layers);

// Numeric limits and levels, kept and read back.
enum {
    SK_LIMIT_EXTRACT_FILE_COUNT,
    SK_LIMIT_EXTRACT_FILE_RATIO,
    SK_LIMIT_EXTRACT_FILE_SIZE,
    SK_LIMIT_MEMORY_DECOMPRESS_SIZE,
    SK_LIMIT_HEURISTIC_LEVEL,
    SK_LIMIT_VERBOSE_LEVEL,
    SK_LIMIT_COUNT
};
int SKSetLimit(SKHandle context, int32_t limit, int64_t value);
int SKGetLimit(SKHandle context, int32_t limit, int64_t *value);

enum { SK_PATH_VIRUS_HOSPITAL, SK_PATH_TEMP, SK_PATH_COUNT };
int SKSetPath(SKHandle context, int32_t path, const char *value);
int SKGetPath(SKHandle context, int32_t path, char *buffer, int32_t size);

// Extension tables: lower-case extensions without the dot; read back as ";ext;ext;" text.
enum {
    SK_EXT_PROCESS_EXCLUDE,
    SK_EXT_ARC_PROCESS,          // members scanned while SK_FLAG_PROCESS_ALL_FILES_IN_ARC is 0
    SK_EXT_ARC_PROCESS_EXCLUDE,  // members skipped while it is 1
    SK_EXT_SPYWARE_EXCLUDE,
    SK_EXT_COUNT
};
int SKClearExtTable(SKHandle context, int32_t table);
int SKAddExtTable(SKHandle context, int32_t table, const char *extension);
int SKGetExtTable(SKHandle context, int32_t table, char *buffer, int32_t size);

// The engine's default action, kept and read back (0 unchanged, 1 rename, 2 move, 3 clean,
// 4 delete, 9 ask); it does not act on a scan.
int SKSetAction(SKHandle context, int32_t action);
int SKGetAction(SKHandle context, int32_t *action);

// ---- Resources and scans ------------------------------------------------------------------
#define SK_RESOURCE_PATH 0
#define SK_RESOURCE_PLUGIN 144

// The object a scan or a callback names.
typedef struct SKResource {
    const char *r_Path;           // the file's path (for a member: the scanned file's)
    const char *r_Name;           // the path again for the file; a member's name in its container
    SKResourceHandle *r_Handle;   // NULL for a path alone
    int32_t r_Type;               // SK_RESOURCE_PLUGIN or SK_RESOURCE_PATH
} SKResource;

// type SK_RESOURCE_PLUGIN: source is the caller's SKIOPlugIn (kept by the caller);
// SK_RESOURCE_PATH: source is a path, opened for reading.
int SKOpenResource(void *source, int32_t type, int32_t mode, int32_t reserved1, int32_t reserved2,
                   SKResourceHandle **handle);
int SKCloseResource(SKResourceHandle *handle);

// Scans resource (with a handle, or r_Path alone) calling the context's callbacks; user is
// handed to each. 0 when the scan ran to its end, whatever it found; a callback's result that
// ended it; or a failure code.
int SKScanResource(SKHandle context, SKResource *resource, void *user);

// Data type of the file behind plugin (type SK_RESOURCE_PLUGIN): type then subtype. -2: not
// recognised (an empty file).
int SKResourceDataType(SKHandle context, void *source, int32_t type, int32_t reserved1, int32_t reserved2,
                       int16_t data_type[2]);
// Fills the handle's data type from its bytes.
int SKDataTypeFD(SKHandle context, SKResourceHandle *handle);

// ---- Callbacks ----------------------------------------------------------------------------
#define SK_MAX_CHAIN (SK_MAX_DECOMPRESS_LAYER + 1)

// Callback times.
#define SK_TIME_SCAN 1     // an object was scanned: action -1, or a scan error with action 0
#define SK_TIME_ACTION 2   // the action told at time 1 was done; status its result
#define SK_TIME_ACTION2 3  // the second action told by a time-2 result of 1 was done

// Actions told back by the callbacks.
#define SK_ACTION_NONE (-1)
#define SK_ACTION_UNCHANGE 0
#define SK_ACTION_CLEAN 3
#define SK_ACTION_DELETE 4
#define SK_ACTION_PASS 25

// Who found a detection.
#define SK_SOURCE_PATTERN 0
#define SK_SOURCE_MAKER_LIST 1
#define SK_SOURCE_USER_LIST 2

typedef struct SKDetectSource {
    int32_t ds_Valid;
    int32_t ds_Type;          // SK_SOURCE_*
    const char *ds_LongName;  // the signature's long name, or the list entry's name
    uint8_t ds_SHA1[20];      // SHA-1 of the object
    int32_t ds_Action;        // a list entry's action; 0 for a signature
} SKDetectSource;

// Virus information: the sources are read only when the size word is above 27.
typedef struct SKVirusInfo {
    uint32_t vi_Size;        // bytes of the record
    int32_t vi_Level;        // detection level
    const char *vi_Name;     // byte 8
    SKDetectSource *vi_Sources;
    int32_t vi_SourceCount;  // bytes 24 to 27
    int32_t vi_Reserved;
} SKVirusInfo;

// What the process-file callback is told about one object.
typedef struct SKPFCB {
    int32_t pf_Status;   // negative: scan error; 0 clean; positive: detection; at times 2, 3: the action's
    int32_t pf_Layer;    // 0 the file, 1 its members, ...
    void *pf_UserData;   // the user data of SKScanResource
    const char *pf_ChainName[SK_MAX_CHAIN];  // name 0 is the file's path
    int32_t pf_DataType[SK_MAX_CHAIN];       // per layer
    int32_t pf_DataSubType[SK_MAX_CHAIN];
    const char *pf_FileName;  // the object's own name (the path for the file)
    const char *pf_NewName;   // NULL
    const char *pf_FilePath;  // the scanned file's path
    SKVirusInfo *pf_VirusInfo;  // with a detection, else NULL
} SKPFCB;

// An embedded OLE object met in a container.
typedef struct SKOleInfo {
    int32_t ol_Layer;
    int32_t ol_ResourceType;
    int32_t ol_DataType;
    int32_t ol_DataSubType;
    const char *ol_Name;  // the object's own name
} SKOleInfo;

// time SK_TIME_*; *action is in and out. A non-zero result ends the scan (at time 2, 1 asks for
// the action then in *action).
typedef int (*SKProcessFileCallBack)(SKHandle context, SKPFCB *pfcb, int32_t time, int32_t *action);
// Before a container's members: the scanned file's path and the container's own name. Non-zero
// leaves the container's members out.
typedef int (*SKPreExtractArchFunc)(SKHandle context, const char *path, const char *archive_name, void *user);
// After a member is extracted, before it is scanned: its resource, whose handle holds its type.
// Non-zero leaves the member out.
typedef int (*SKPostExtractArchFunc)(SKHandle context, SKResource *resource, void *user);
typedef int (*SKOleEmbedCallBackFunc)(SKHandle context, SKOleInfo *ole, void *user);

int SKSetProcessFileCallBackFunc(SKHandle context, SKProcessFileCallBack callback);
int SKSetPreExtractArchFunc(SKHandle context, SKPreExtractArchFunc callback);
int SKSetPostExtractArchFunc(SKHandle context, SKPostExtractArchFunc callback);
int SKSetOleEmbedCallBackFunc(SKHandle context, SKOleEmbedCallBackFunc callback);

// Advanced file information: items about a scanned file, one per call of a callback of this type.
// The stand-in reports none and has no setter for it.
#define SK_AFI_LAYER_BEGIN 1       // a container's members follow; no data
#define SK_AFI_LAYER_END 2         // the container's members ended; no data
#define SK_AFI_BASIC_ID 3          // text: the object's name and data type
#define SK_AFI_PTN_ID 4            // text: the pattern that identified the object
#define SK_AFI_SHA1_ID 5           // 20 bytes
#define SK_AFI_CDMD_V1_ID 6        // text
#define SK_AFI_PW_PROTECT_ID 25    // int32_t: 1 when the object is password protected
#define SK_AFI_RULEMATCHED_ID 26   // text: the name of the rule that matched

typedef struct SKAdvFileInfo {
    int32_t ai_Id;      // SK_AFI_*
    int32_t ai_Layer;
    int32_t ai_Length;  // bytes of ai_Data
    const void *ai_Data;
} SKAdvFileInfo;

typedef int (*SKAdvFileInfoCallBack)(SKHandle context, const SKAdvFileInfo *info, void *user);

// ---- Clean, backup and restore ------------------------------------------------------------
// Removes every cleanable signature from the file at path (from members of a container, which is
// rebuilt). 0, or -1 when a detection would remain (the file is then left as it was).
int SKCleanVirus(SKHandle context, const char *path, int32_t reserved1, int32_t reserved2, int32_t reserved3);

#define SK_BACKUP_FILE_NAME_SIZE 1024
typedef struct SKBackupFileInfo {
    char FileName[SK_BACKUP_FILE_NAME_SIZE];  // the source's path, cut to 1023 bytes
    char PlatformName[64];
    long FileAttrib;       // the source's mode
    uint32_t IsUnicode;    // 1: FileName is UTF-8
    uint32_t backupTime;   // seconds since the epoch
} SKBackupFileInfo;

// An encoded copy of src at dst, which must not exist; no signature stays in clear. 0, or
// SK_RC_BACKUP_SOURCE, _DESTINATION, _WRITE; nothing is left at dst on failure.
int SKEncBackupFile(const char *src, const char *dst);
int SKGetBackupFileInfo(const char *backup, SKBackupFileInfo *info);
// Decodes backup into target: replaced whole, never written through a symbolic link.
int SKRestoreFile(const char *backup, const char *target);

// ---- Telemetry ----------------------------------------------------------------------------
int SKStartService(int32_t threads);  // the number of worker threads
int SKStopService(int32_t timeout);

#define SK_GENERIC_METRICS 1
#define SK_GENERIC_TELEMETRY 2
typedef struct SKGenericData {
    int32_t gd_Length;    // out: bytes of the text without its NUL
    int32_t gd_Capacity;  // in: room of gd_Buffer
    char *gd_Buffer;
} SKGenericData;
int SKGetGenericData(int32_t kind, int32_t reserved, SKGenericData *data);

#pragma GCC visibility pop

#ifdef __cplusplus
}

static_assert(sizeof(SKMajorType) == 22, "SKMajorType layout");
static_assert(offsetof(SKMajorType, mt_Name) == 4, "SKMajorType layout");
static_assert(sizeof(SKVirusProperty) == 22, "SKVirusProperty layout");
static_assert(offsetof(SKVirusProperty, vp_MajorName) == 4, "SKVirusProperty layout");
static_assert(sizeof(SKVaskenListHeader) == 12, "SKVaskenListHeader layout");
static_assert(sizeof(SKVaskenListEntry) == 48, "SKVaskenListEntry layout");
static_assert(offsetof(SKVirusInfo, vi_Name) == 8, "SKVirusInfo layout");
static_assert(offsetof(SKVirusInfo, vi_SourceCount) == 24, "SKVirusInfo layout");
static_assert(sizeof(SKPlatformInfo) == 20, "SKPlatformInfo layout");
#endif
