// The metrics collection record: the type-6 data of a dispatch result, zeroed at creation and
// filled during one synchronous XELD_EVENT_DISPATCHER_GET_METRICS dispatch, each module writing
// only its own section. Fields are named after the metrics report attributes they become; the
// agent bridge copies them one by one. Text pointers belong to the record and are freed with it
// (EventDispatchResultDataFree); fixed char arrays are inline NUL-terminated texts.
// Layout by 64-bit words as the bridge reads it; the offsets are checked below.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

// On-demand scan (CODScanLinuxMetricsEvent).
typedef struct xeld_metrics_ods {
    // One byte at offset 312, then three bytes of padding, because the 32-bit counter after it
    // needs offset 316. The three counters end at 328, which is word 41, so the next section
    // starts without a gap.
    uint8_t mtOdsEnabled;
    int32_t numOfThreadScanCount;
    int32_t numOfQueuedTask;
    int32_t numOfBypassScan;
} xeld_metrics_ods;

// Integrity monitoring (CIMMetricsEvent).
typedef struct xeld_metrics_im {
    int64_t evtPostClose;
    int64_t evtPostRename;
    int64_t evtPostDelete;
    int64_t evtPostCHOWN;
    int64_t evtPostCHMOD;
    int64_t evtQFullDropped;
    int64_t evtDedupDropped;
    int64_t filterExtension;
    int64_t filterFolder;
    int64_t filterExclusion;
    int64_t ctrlSendReport;
    int64_t ctrlSendReportError;
    int64_t scanSuccess;
    int64_t scanRetries;
    int64_t scanFailedDirs;
    // NULL from the zeroed creation until a module sets it. The text stored here passes to the
    // record, so it must be one the record may free, never a literal or a text another owner still
    // holds.
    char *imengine;
} xeld_metrics_im;

// Metadata inventory (CMetaInvMetricsEvent). The metadata inventory module writes the engine
// version, the six cache and five file-type counters and the last two counters.
typedef struct xeld_metrics_metainv {
    // Inline text filling four words (57 to 60), which puts the first counter at word 61. The
    // terminator needs one of the 32 bytes, so a version of more than 31 characters has to be cut
    // by the writer.
    char engineVersion[32];
    // The six cache counters and the five file-type counters run without a gap from word 61 to
    // word 71. The checks below pin just the first and the last of them, so a swap of two in
    // between still compiles.
    int64_t numOfCacheQuery;
    int64_t numOfCacheMiss;
    int64_t numOfCacheHit;
    int64_t numOfCachePartialHit;
    int64_t numOfCacheOutOfDate;
    int64_t numOfCacheNodeWipeOut;
    int64_t numOfFileTypeCacheHit;
    int64_t numOfFileTypeCacheMiss;
    int64_t numOfFileTypeCacheOutOfDate;
    int64_t numOfFileTypeCacheNodeWipeOut;
    int64_t numOfFileTypeHelpFuncCalled;
    // Splits the counters into two runs: its 32 bytes take words 72 to 75, so numOfProcessClone
    // lands on word 76 and the last counter of the section on word 88.
    char processTableVersion[32];
    int64_t numOfProcessClone;
    int64_t numOfProcessCreate;
    int64_t numOfProcessNode;
    int64_t numOfProcessQuery;
    int64_t numOfProcessQueryMiss;
    int64_t numOfProcessMemError;
    int64_t numOfProcessTerminateNotRecv;
    int64_t numOfProcessTerminateNotFound;
    int64_t numOfProcessEventBypass;
    int64_t numOfProcessActive;
    int64_t numOfProcessInfoTableRebuild;
    int64_t numOfHelpFuncCalled;
    int64_t numOfWaitInHashCalculation;
} xeld_metrics_metainv;

// Sensor (CSensorMetricsEvent).
typedef struct xeld_metrics_sensor {
    char *metricsReport;
} xeld_metrics_sensor;

// One count and time quadruple (CMetricsLinuxItemPerf).
typedef struct xeld_metrics_item_perf {
    // Four words, the unit from which each operation below is built. The record starts zeroed, so
    // whoever derives an average time must first test that the count is not 0.
    int64_t count;
    int64_t totalTimeInUs;
    int64_t otherNsCount;
    int64_t otherNsTotalTimeInUs;
} xeld_metrics_item_perf;

// One operation of the event provider (CProviderLinuxPluginMetricsEvent): its consumers, then
// the operation's own total. MetaInv stands before BmEngine here, unlike the report's order.
typedef struct xeld_metrics_provider_op {
    // Nine quadruples make 36 words, and the consumer at position k (from 0) starts at word 4 * k
    // of the operation: Am at 0, MetaInv at 16, total at 32. A consumer added here would shift
    // every later field of the whole record.
    xeld_metrics_item_perf Am;
    xeld_metrics_item_perf Ac;
    xeld_metrics_item_perf Im;
    xeld_metrics_item_perf Sensor;
    // This and the next member have the same type, so exchanging them changes no size. It is the
    // two offset checks on words 16 and 20 that stop such a swap at compile time.
    xeld_metrics_item_perf MetaInv;
    xeld_metrics_item_perf BmEngine;
    xeld_metrics_item_perf Wenlo;
    xeld_metrics_item_perf Nimsa;
    // Stored as a value of its own; nothing in this layout ties it to the sum of the eight
    // consumers, so a writer has to fill it as well.
    xeld_metrics_item_perf total;
} xeld_metrics_provider_op;

// The totals of one category (CProviderCommonMetrics: SetMetrics, then SetOtherNsMetrics).
typedef struct xeld_metrics_provider_total {
    // The same four words as a quadruple, placed once at the head of each category. They are the
    // "4 +" in the size checks of the three groups.
    int64_t totalCount;
    int64_t totalTimeInUs;
    int64_t otherNsTotalCount;
    int64_t otherNsTotalTimeInUs;
} xeld_metrics_provider_total;

// Size 4 + 12 * 36 = 436 words; operation k (from 0) starts at word 4 + 36 * k. For example
// fileOpened, k = 2, starts at word 76, and its total is 32 words further at 108. In the
// synchronous block, which begins at word 90, that total is word 198 of the record.
typedef struct xeld_metrics_provider_file {   // CProviderLinuxFileMetricsEvent
    xeld_metrics_provider_total total;
    xeld_metrics_provider_op fileCreated;
    xeld_metrics_provider_op fileTryOpen;
    xeld_metrics_provider_op fileOpened;
    xeld_metrics_provider_op fileModified;
    xeld_metrics_provider_op fileTryDelete;
    xeld_metrics_provider_op fileDeleted;
    xeld_metrics_provider_op fileTryChmod;
    xeld_metrics_provider_op fileChmoded;
    xeld_metrics_provider_op fileTryChown;
    xeld_metrics_provider_op fileChowned;
    xeld_metrics_provider_op fileTryRename;
    xeld_metrics_provider_op fileRenamed;
} xeld_metrics_provider_file;

// Size 4 + 13 * 36 = 472 words. It follows the 436 words of the file group, so in the synchronous
// block it begins at word 90 + 436 = 526.
typedef struct xeld_metrics_provider_proc {   // CProviderLinuxProcMetricsEvent
    xeld_metrics_provider_total total;
    xeld_metrics_provider_op procCommon;
    xeld_metrics_provider_op procCreatePre;
    xeld_metrics_provider_op procCreatePost;
    xeld_metrics_provider_op procClonePre;
    xeld_metrics_provider_op procClonePost;
    xeld_metrics_provider_op procTerminatePre;
    xeld_metrics_provider_op procTerminatePost;
    xeld_metrics_provider_op procMmapPre;
    xeld_metrics_provider_op procMmapPost;
    xeld_metrics_provider_op procModifyPre;
    xeld_metrics_provider_op procModifyMemPre;
    xeld_metrics_provider_op procModifyRegsPre;
    xeld_metrics_provider_op procModifyProcPre;
} xeld_metrics_provider_proc;

// Size 4 + 4 * 36 = 148 words. It begins at word 908 of a provider block, after 436 + 472, and
// closes the block at word 1056.
typedef struct xeld_metrics_provider_net {   // CProviderLinuxNetMetricsEvent
    xeld_metrics_provider_total total;
    xeld_metrics_provider_op netDnsQueryPre;
    xeld_metrics_provider_op netConnectPre;
    xeld_metrics_provider_op netListenPost;
    xeld_metrics_provider_op netAcceptPost;
} xeld_metrics_provider_net;

// One path of the event provider (CProviderLinuxSyncMetrics, CProviderLinuxAsyncMetrics).
typedef struct xeld_metrics_provider {
    // The two paths share this type, so a field of the asynchronous block lies exactly 1056 words
    // after the same field of the synchronous one: 90 and 1146 for their first words.
    xeld_metrics_provider_file fileEvents;
    xeld_metrics_provider_proc processEvents;
    xeld_metrics_provider_net networkEvents;
} xeld_metrics_provider;

// Application control (CAcMetricsEvent), one 64-bit slot per counter.
typedef struct xeld_metrics_ac {
    // A full 64-bit slot here, but a value that needs more than 32 bits would not survive the copy
    // into the report.
    int64_t inventoryBuildStatus;   // the report's attribute is 32-bit
    int64_t inventoryScanTimeStart;
    int64_t inventoryScanTimeEnd;
    // Holds word 2205, so that inventoryDriveVisited stays at word 2206. Removing it would move
    // all later counters down by one slot.
    int64_t reserved;
    int64_t inventoryDriveVisited;
    int64_t inventoryAdsVisited;
    int64_t inventoryCloudFileVisited;
    int64_t inventoryFolderVisited;
    int64_t inventoryItemsVisited;
    int64_t inventoryItemsInventoried;
    int64_t inventoryBytesInventoried;
    int64_t inventoryAborted;
    int64_t inventoryHashError;
    int64_t inventoryStoreItemError;
    int64_t importCount;
    int64_t importSuccess;
    int64_t importFail;
    int64_t inventoryReportSent;
    int64_t inventoryReportError;
    int64_t eventReportSent;
    int64_t eventReportError;
    int64_t eventReportDedup;
    int64_t eventReportDropped;
    int64_t eventReportInQueue;
    int64_t evtPreCreateProcess;
    int64_t evtPreCreateProcessHandled;
    int64_t evtPreMmapProcess;
    int64_t evtPreMmapProcessHandled;
    int64_t evtPreCreateProcessWithCmdLine;
    int64_t acProcessAllowCache;
    int64_t acProcessAllowBuilding;
    int64_t acProcessAllowImportingRuleset;
    int64_t acProcessErrorHash;
    int64_t acProcessErrorSid;
    int64_t acProcessErrorFileInfo;
    int64_t acProcessErrorLongPath;
    int64_t acProcessAllow;
    int64_t acProcessBlock;
    int64_t acProcessAllowUnrecognizedDetectOnly;
    int64_t acProcessBlockUnrecognized;
    int64_t evtFilePreCreate;
    // Must keep its slot although the report leaves it out: it occupies word 2243, and
    // evtFilePostClose is expected at word 2244.
    int64_t evtFilePreCreateHandled;   // not copied into the report
    int64_t evtFilePostClose;
    int64_t evtFilePostChmod;
    int64_t evtFileRename;
    int64_t evtFileCloudFileIgnore;
    int64_t evtFileRemoteFileIgnore;
    int64_t evtFileCloudFileExecution;
    int64_t evtFileRemoteFileExecution;
    int64_t evtFileNotInterestedFile;
    int64_t acFileAllowCache;
    int64_t acFileAllowBuilding;
    int64_t acFileAllowImportingRuleset;
    int64_t acFileAllow;
    int64_t acFileBlock;
    int64_t acFileUnrecognizedLockdown;
    int64_t acFileUnrecognizedDetectOnly;
    int64_t acFileDrift;
    int64_t acFileErrorHash;
    int64_t acFileProcessImgPath;
    int64_t acFileErrorFileInfo;
    int64_t evtFilePreCreateFromContainer;
    int64_t evtFilePostCloseFromContainer;
    int64_t evtFilePostChmodFromContainer;
    int64_t evtFilePostRenameFromContainer;
    int64_t evtPreCreateProcessFromContainer;
    int64_t evtPreMmapProcessFromContainer;
    int64_t ctrlInterpreterMatched;
    int64_t ctrlMsiInstallationMatched;
    int64_t ctrlNotInFixedDriveForWL;
    // From here ten pairs follow, an operation's counter and then its error counter, in words 2272
    // to 2291.
    int64_t engStart;
    int64_t engStartError;
    int64_t engStop;
    int64_t engStopError;
    int64_t engStoreItem;
    int64_t engStoreItemError;
    int64_t engAppCtl;
    int64_t engAppCtlError;
    int64_t engGetInventory;
    int64_t engGetInventoryError;
    int64_t engSetRuleset;
    int64_t engSetRulesetError;
    int64_t engGetMetrics;
    int64_t engGetMetricsError;
    int64_t engSetConfig;
    int64_t engSetConfigError;
    int64_t engPurgeDb;
    int64_t engPurgeDbError;
    int64_t engFlushDbBuffer;
    int64_t engFlushDbBufferError;
    // Seven padding bytes follow, so that the next counter starts a new word. Read it as a byte: a
    // 64-bit read of the slot would give the same value only on a little-endian machine and with
    // the padding still zero.
    uint8_t acScanSuccess;   // the first byte of its slot
    int64_t acScanRetries;
    int64_t acScanFailedDirs;
    char *acengine;
} xeld_metrics_ac;

// Top-N lists of the scan statistics (CTelemetryMetricsEvent); the scan control module fills
// the scanned files.
typedef struct xeld_metrics_telemetry {
    // Each of the three lists is a separate text owned by the record, and NULL when no module
    // supplied it, so a reader has to test each pointer by itself.
    char *topNScannedFiles;
    char *topNBusyProcess;
    char *topNDirPath;
} xeld_metrics_telemetry;

// The extended scan engine (CSkarvEngineMetrics), filled by the scan control module.
typedef struct xeld_metrics_skarv_engine {
    // The two 32-bit values share word 2339. The flag byte after them takes word 2340 with its
    // padding, which brings the first text pointer to word 2341.
    uint32_t scanFlag;
    uint32_t disableReason;
    uint8_t telemetryEnable;
    char *metrics;
    char *telemetry;
} xeld_metrics_skarv_engine;

// A section whose module did not answer keeps its zeroes and NULL texts, so a reader cannot tell
// an unanswered section from one whose counters are really 0.
typedef struct xeld_metrics_collection {
    // 39 words are 312 bytes, the offset at which the first section must begin.
    int64_t reserved_head[39];               // read and written by no part of the system
    xeld_metrics_ods ods;
    xeld_metrics_im im;
    xeld_metrics_metainv metaInv;
    xeld_metrics_sensor sensor;
    xeld_metrics_provider providerSync;
    xeld_metrics_provider providerAsync;
    xeld_metrics_ac ac;
    // The reserved run is 2 + 1 + 2 + 1 + 3 = 9 words, 2296 to 2304, and ends at byte 18440, where
    // the flag bytes start.
    int64_t reserved_mid1[2];                // nine slots nobody reads, two of them texts
    char *reserved_text1;
    int64_t reserved_mid2[2];
    char *reserved_text2;
    int64_t reserved_mid3[3];
    uint8_t quillonFileScanEnabled;          // CMLConfigurationMetrics
    uint8_t pellamEnabled;                   // CBMConfigurationMetrics
    uint8_t pellamReportEnabled;
    uint8_t scanEnabled;                     // CRTScanConfigurationMetrics
    // 7 * 24 = 168 marks and a terminating NUL make 169 bytes, so the array ends at the odd offset
    // 18613.
    char scanSchedule[169];                  // 7 days of 24 hourly marks
    // Starts right after the schedule, unaligned, which is fine for characters. The two version
    // texts end at 18677, and three padding bytes lead to the pointers at 18680.
    char rabqVer[32];                        // CPatternVersionMetrics; the scan control module's
    char lodqLocalVer[32];
    xeld_metrics_telemetry telemetry;
    char *reserved_text3;
    xeld_metrics_skarv_engine skarvEngine;
    int64_t reserved_tail[4];                // read and written by no part of the system
} xeld_metrics_collection;

// Turns a word number into a byte offset, for example 2202 into 17616. The cast keeps the product
// in the unsigned type that sizeof and offsetof yield.
#define XELD_METRICS_WORD(n) ((size_t)(n) * 8)
static_assert(sizeof(xeld_metrics_provider) == XELD_METRICS_WORD(1056), "provider block");
static_assert(offsetof(xeld_metrics_collection, ods.mtOdsEnabled) == XELD_METRICS_WORD(39), "ods");
static_assert(offsetof(xeld_metrics_collection, ods.numOfThreadScanCount) == 316, "ods counters");
static_assert(offsetof(xeld_metrics_collection, im) == XELD_METRICS_WORD(41), "im");
static_assert(offsetof(xeld_metrics_collection, im.imengine) == XELD_METRICS_WORD(56), "imengine");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfCacheQuery) == XELD_METRICS_WORD(61), "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.processTableVersion) == XELD_METRICS_WORD(72), "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfHelpFuncCalled) == XELD_METRICS_WORD(87), "metainv");
static_assert(offsetof(xeld_metrics_collection, sensor) == XELD_METRICS_WORD(89), "sensor");
static_assert(offsetof(xeld_metrics_collection, providerSync) == XELD_METRICS_WORD(90), "sync provider");
static_assert(offsetof(xeld_metrics_collection, providerAsync) == XELD_METRICS_WORD(1146), "async provider");
static_assert(offsetof(xeld_metrics_collection, ac) == XELD_METRICS_WORD(2202), "application control");
static_assert(offsetof(xeld_metrics_collection, ac.evtFilePostClose) == XELD_METRICS_WORD(2244), "ac");
static_assert(offsetof(xeld_metrics_collection, ac.engStart) == XELD_METRICS_WORD(2272), "ac engine");
static_assert(offsetof(xeld_metrics_collection, ac.acScanSuccess) == XELD_METRICS_WORD(2292), "ac scan");
static_assert(offsetof(xeld_metrics_collection, ac.acengine) == XELD_METRICS_WORD(2295), "acengine");
static_assert(offsetof(xeld_metrics_collection, reserved_text1) == XELD_METRICS_WORD(2298), "text slot");
static_assert(offsetof(xeld_metrics_collection, reserved_text2) == XELD_METRICS_WORD(2301), "text slot");
// From here plain byte offsets are used, since the single flags and the character arrays after
// them do not fall on word boundaries.
static_assert(offsetof(xeld_metrics_collection, quillonFileScanEnabled) == 18440, "flags");
static_assert(offsetof(xeld_metrics_collection, scanSchedule) == 18444, "schedule");
static_assert(offsetof(xeld_metrics_collection, rabqVer) == 18613, "pattern versions");
static_assert(offsetof(xeld_metrics_collection, lodqLocalVer) == 18645, "pattern versions");
static_assert(offsetof(xeld_metrics_collection, telemetry) == XELD_METRICS_WORD(2335), "top-N texts");
static_assert(offsetof(xeld_metrics_collection, reserved_text3) == XELD_METRICS_WORD(2338), "text slot");
static_assert(offsetof(xeld_metrics_collection, skarvEngine.disableReason) == 18716, "engine");
static_assert(offsetof(xeld_metrics_collection, skarvEngine.telemetryEnable) == 18720, "engine");
static_assert(offsetof(xeld_metrics_collection, skarvEngine.metrics) == XELD_METRICS_WORD(2341), "engine");
// The further words and bytes the agent bridge reads.
static_assert(offsetof(xeld_metrics_collection, ods.numOfQueuedTask) == 320, "ods counters");
static_assert(offsetof(xeld_metrics_collection, ods.numOfBypassScan) == 324, "ods counters");
static_assert(offsetof(xeld_metrics_collection, im.scanFailedDirs) == XELD_METRICS_WORD(55), "im");
static_assert(offsetof(xeld_metrics_collection, metaInv.engineVersion) == XELD_METRICS_WORD(57), "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfFileTypeHelpFuncCalled) == XELD_METRICS_WORD(71),
              "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfProcessClone) == XELD_METRICS_WORD(76), "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfProcessInfoTableRebuild) == XELD_METRICS_WORD(86),
              "metainv");
static_assert(offsetof(xeld_metrics_collection, metaInv.numOfWaitInHashCalculation) == XELD_METRICS_WORD(88),
              "metainv");
static_assert(sizeof(xeld_metrics_provider_file) == XELD_METRICS_WORD(4 + 12 * 36), "file group");
static_assert(sizeof(xeld_metrics_provider_proc) == XELD_METRICS_WORD(4 + 13 * 36), "process group");
static_assert(sizeof(xeld_metrics_provider_net) == XELD_METRICS_WORD(4 + 4 * 36), "network group");
static_assert(offsetof(xeld_metrics_provider_op, MetaInv) == XELD_METRICS_WORD(16), "MetaInv is the fifth");
static_assert(offsetof(xeld_metrics_provider_op, BmEngine) == XELD_METRICS_WORD(20), "BmEngine the sixth");
static_assert(offsetof(xeld_metrics_provider_op, total) == XELD_METRICS_WORD(32), "the total last");
static_assert(offsetof(xeld_metrics_collection, ac.reserved) == XELD_METRICS_WORD(2205), "ac, not read");
static_assert(offsetof(xeld_metrics_collection, ac.inventoryDriveVisited) == XELD_METRICS_WORD(2206), "ac");
static_assert(offsetof(xeld_metrics_collection, ac.evtPreCreateProcess) == XELD_METRICS_WORD(2226), "ac");
static_assert(offsetof(xeld_metrics_collection, ac.evtFilePreCreate) == XELD_METRICS_WORD(2242), "ac");
static_assert(offsetof(xeld_metrics_collection, ac.evtFilePreCreateHandled) == XELD_METRICS_WORD(2243), "ac, not read");
static_assert(offsetof(xeld_metrics_collection, ac.acScanRetries) == XELD_METRICS_WORD(2293), "ac scan");
static_assert(offsetof(xeld_metrics_collection, pellamEnabled) == 18441, "flags");
static_assert(offsetof(xeld_metrics_collection, pellamReportEnabled) == 18442, "flags");
static_assert(offsetof(xeld_metrics_collection, scanEnabled) == 18443, "flags");
// Holds only with eight-byte pointers: with four-byte ones this member would be at 18688 instead
// of 18696, and the build would stop here.
static_assert(offsetof(xeld_metrics_collection, telemetry.topNDirPath) == XELD_METRICS_WORD(2337), "top-N texts");
static_assert(offsetof(xeld_metrics_collection, skarvEngine.scanFlag) == 18712, "engine");
static_assert(offsetof(xeld_metrics_collection, skarvEngine.telemetry) == XELD_METRICS_WORD(2342), "engine");
// Word 2347 times 8. IsValidEventDispatchResult accepts a type-6 result only when its data has
// exactly the size of this layout, so a module built with a different record would have its result
// rejected.
static_assert(sizeof(xeld_metrics_collection) == 18776, "the whole record");
