// Configuration records: defaults, deep copy (also when memory runs out), equality, dump, release.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "xeld_log_capture.h"
#include "xeld_alloc.h"
#include "xeld_config.h"
#include "xeld_event.h"

namespace {

// Frees the old value before storing a heap copy, so the field must hold null or a pointer from
// malloc, and the text must not come from the field itself. A null text just clears the field.
// Taking the pointer by reference lets the tests below change a record in place, and the record's
// release function later frees what was stored.
void set_text(char *&field, const char *text) {
    free(field);
    field = text ? strdup(text) : nullptr;
}

// The texts of a scan configuration, each filled with its own name.
std::vector<std::pair<const char *, char **>> owned_texts(xeld_am_config *c) {
    // The pairs hold the addresses of the fields, not their values, so one list serves for
    // filling, reading and comparing. The addresses are valid only as long as the record is. A
    // text field added to the record needs an entry here, or the copy tests pass it by.
    return {
        {"extlist_ArchProcessExclude", &c->extlist_ArchProcessExclude},
        {"extlist_ArchProcessBlock", &c->extlist_ArchProcessBlock},
        {"extlist_ArchProcess", &c->extlist_ArchProcess},
        {"extlist_ProcessExclude", &c->extlist_ProcessExclude},
        {"extlist_ProcessBlock", &c->extlist_ProcessBlock},
        {"extlist_Process", &c->extlist_Process},
        {"scan_dir_list", &c->scan_dir_list},
        {"exception_file_list", &c->exception_file_list},
        {"exception_dir_list", &c->exception_dir_list},
        {"exception_proc_list", &c->exception_proc_list},
        {"extra_text_1", &c->extra_text_1},
        {"extra_text_2", &c->extra_text_2},
        {"extra_text_3", &c->extra_text_3},
        {"mime_typelist_ProcessExclude", &c->mime_typelist_ProcessExclude},
        {"mime_typelist_ProcessBlock", &c->mime_typelist_ProcessBlock},
        {"mime_typelist_Process", &c->mime_typelist_Process},
        {"orve_rule_exclusion", &c->orve_rule_exclusion},
        {"bmConfig.path_exclusion", &c->bmConfig.path_exclusion},
        {"bmConfig.rule_exclusion", &c->bmConfig.rule_exclusion},
    };
}

// Since each text is the name of its own field, a copy that swapped two fields would show it. The
// caller owns the record and gives it to xeld_event_free_am_config or to an event.
xeld_am_config *filled_am_config() {
    xeld_am_config *c = xeld_event_new_am_config();
    for (auto &[name, text] : owned_texts(c))
        set_text(*text, name);
    return c;
}

// kUnequal means the comparison returns 0 without logging the flags line, kUnequalFlags means it
// returns 0 and logs it, and kEqual means it returns 1 because the changed field is not compared.
enum Outcome { kUnequal, kUnequalFlags, kEqual };

// One change to one field of a record, with the result expected from comparing it to an unchanged
// one. The change is a plain function pointer, so a lambda used for it cannot capture anything.
struct Mutation {
    const char *what;
    Outcome outcome;
    void (*apply)(xeld_am_config *c);
};

// The table expects this pointer to make records unequal, which shows that the paths are compared
// by address and not by text. The array has static storage, so a record may point to it until its
// release.
const char kOtherTmpPath[] = "./skarv/tmp";  // same text as the default, another pointer

// Turns the statement into both its own label and a function: MUTATION(kUnequal, c->config_id = 9)
// becomes the text "c->config_id = 9", the outcome and a lambda that runs it. A comma is fine
// inside parentheses, as in the set_text calls, but outside them it would split the macro's
// arguments.
#define MUTATION(outcome, statement) {#statement, outcome, [](xeld_am_config *c) { statement; }}

// A row proves something only if its value differs from what filled_am_config gives. That is why
// scan_mode goes from 3 to 1 and cfg_spyware from 1 to 0, and why texts become "other" or null.
// The kEqual rows pin the fields that the comparison leaves out, so comparing one of them later
// means changing its row.
const Mutation kMutations[] = {
    MUTATION(kUnequal, c->config_id = 9),
    MUTATION(kUnequal, c->list_allow_blank_item = 1),
    MUTATION(kUnequal, set_text(c->exception_dir_list, "other")),
    MUTATION(kUnequal, set_text(c->scan_dir_list, nullptr)),
    MUTATION(kUnequal, set_text(c->exception_file_list, "other")),
    MUTATION(kUnequal, set_text(c->exception_proc_list, "other")),
    MUTATION(kUnequal, set_text(c->extlist_ArchProcess, "other")),
    MUTATION(kUnequal, set_text(c->extlist_ArchProcessExclude, "other")),
    MUTATION(kUnequal, set_text(c->extlist_Process, "other")),
    MUTATION(kUnequal, set_text(c->extlist_ProcessBlock, "other")),
    MUTATION(kUnequal, set_text(c->extlist_ProcessExclude, nullptr)),
    MUTATION(kUnequal, set_text(c->extra_text_3, "other")),
    MUTATION(kUnequal, set_text(c->extra_text_1, nullptr)),
    MUTATION(kUnequal, set_text(c->mime_typelist_Process, "other")),
    MUTATION(kUnequal, set_text(c->mime_typelist_ProcessBlock, "other")),
    MUTATION(kUnequal, set_text(c->mime_typelist_ProcessExclude, "other")),
    MUTATION(kUnequal, c->cfg_orve_aggressive_level = 1),
    MUTATION(kUnequal, c->soDetectionEnabled = 1),
    MUTATION(kUnequal, c->soSubmissionEnabled = 1),
    MUTATION(kUnequal, set_text(c->orve_rule_exclusion, "other")),
    MUTATION(kUnequal, c->orve_rule_exclusion_enabled = 1),
    MUTATION(kUnequal, c->cfg_orve_detection_level = 3),
    MUTATION(kUnequal, c->cfg_orve_prevention_level = 1),
    MUTATION(kUnequal, c->action_orve_level[3] = 2),
    MUTATION(kUnequal, c->action2_orve_level[0] = 2),
    MUTATION(kUnequal, c->overwrite_vkf_act = 2),
    MUTATION(kUnequal, c->overwrite_udf_act = 2),
    MUTATION(kUnequal, c->hash_flags = XELD_HASH_FLAG_ENABLED),
    MUTATION(kUnequal, c->maxHashFileSizeMB = 64),
    MUTATION(kUnequal, set_text(c->bmConfig.path_exclusion, "other")),
    MUTATION(kUnequalFlags, c->flags |= SFLAG_PROCESS_ALL_FILE),
    MUTATION(kUnequalFlags, c->scanlayer_decompress = 1),
    MUTATION(kUnequalFlags, c->scanlayer_msg = 1),
    MUTATION(kUnequalFlags, c->scanlayer_ole = 1),
    MUTATION(kUnequalFlags, c->scanlayer_rtf = 1),
    MUTATION(kUnequalFlags, c->extract_file_count = 1),
    MUTATION(kUnequalFlags, c->extract_file_ratio = 1),
    MUTATION(kUnequalFlags, c->extract_file_size = 1),
    MUTATION(kUnequalFlags, c->cfg_spyware = 0),
    MUTATION(kUnequalFlags, c->cfg_greyarea = 0),
    MUTATION(kUnequalFlags, c->cfg_product_id = 0),
    MUTATION(kUnequalFlags, c->cfg_PETrapSensitivity = 0),
    MUTATION(kUnequalFlags, c->cfg_ScriptPatternOption = 1),
    MUTATION(kUnequalFlags, c->cfg_MailTrap = 0),
    MUTATION(kUnequalFlags, c->cfg_aggressive = 0),
    MUTATION(kUnequalFlags, c->cfg_strip_macro = 1),
    MUTATION(kUnequalFlags, c->path_hospital = nullptr),
    MUTATION(kUnequalFlags, c->path_tmp = kOtherTmpPath),
    MUTATION(kUnequalFlags, c->path_extract = nullptr),
    MUTATION(kUnequalFlags, c->path_log = nullptr),
    MUTATION(kUnequalFlags, c->heuristic_level = 1),
    MUTATION(kUnequalFlags, c->memory_decompress_size = 1),
    MUTATION(kUnequalFlags, c->verbose_level = 1),
    MUTATION(kUnequalFlags, c->active_action_enable = 0),
    MUTATION(kUnequalFlags, c->action_1st = 2),
    MUTATION(kUnequalFlags, c->action_2nd = 2),
    MUTATION(kUnequalFlags, c->action_other = 2),
    MUTATION(kUnequalFlags, c->action_generic = 2),
    MUTATION(kUnequalFlags, c->first_action_by_type[16] = 2),
    MUTATION(kUnequalFlags, c->second_action_by_type[0] = 2),
    MUTATION(kUnequalFlags, c->cfg_scanole = 0),
    MUTATION(kUnequalFlags, c->cfg_scanole_exploit = 0),
    MUTATION(kUnequalFlags, c->cfg_scan_network_dir = 0),
    MUTATION(kUnequalFlags, c->cpu_limit = 20),
    MUTATION(kUnequalFlags, c->cpu_usage_level = 1),
    MUTATION(kUnequalFlags, c->extlist_flags = 3),
    MUTATION(kUnequalFlags, c->scan_mode = 1),
    MUTATION(kUnequal, c->exception_proc_wildcard_enabled = 1),
    MUTATION(kEqual, set_text(c->extlist_ArchProcessBlock, "other")),
    MUTATION(kEqual, set_text(c->extra_text_2, nullptr)),
    MUTATION(kEqual, c->bmConfig.enabled = 1),
    MUTATION(kEqual, c->bmConfig.report_enabled = 1),
    MUTATION(kEqual, c->bmConfig.action = 2),
    MUTATION(kEqual, c->bmConfig.action_set = 1),
    MUTATION(kEqual, c->bmConfig.path_exclusion_enabled = 1),
    MUTATION(kEqual, c->bmConfig.detection_level = 4),
    MUTATION(kEqual, c->bmConfig.prevention_level = 4),
    MUTATION(kEqual, set_text(c->bmConfig.rule_exclusion, "other")),
    MUTATION(kEqual, c->bmConfig.ransomware_detection = 1),
    MUTATION(kEqual, c->bmConfig.nimsa_report_bitmaps = 7),
};

// The presence of this line is what tells kUnequalFlags from kUnequal, as both return 0.
const char kFlagsLine[] = "xeld_am_config_t_equal(): flags are not equal!\n";

}  // namespace

// Pins the values that the other tests build on: the mutation table needs to differ from them, and
// the dump test prints them.
TEST(AmConfig, NewHasTheLibraryDefaults) {
    xeld_am_config *c = xeld_event_new_am_config();
    ASSERT_NE(nullptr, c);
    // The same flags are checked twice. The number pins the bits themselves and the names pin
    // which flags make them up, so a renumbered flag or a changed default fails at least one of
    // the two.
    EXPECT_EQ(0x6215Bu, c->flags);
    EXPECT_EQ(SFLAG_ACTIVE_SCAN | SFLAG_BACKUP_ENCODE | SFLAG_CLEAN_ZIP | SFLAG_DECODE | SFLAG_EXPAND_LITE |
                  SFLAG_EXTRACT_ARCHIVE | SFLAG_PROCESS_ALL_SUB_DIR | SFLAG_SMART_DECOMPRESS | SFLAG_DRAVIK,
              c->flags);
    // Compared as a pointer: the default is the library's shared constant, not a copy of it.
    // Records are compared by this address, so the text alone would not be enough.
    EXPECT_EQ(xeld_am_path_hospital, c->path_hospital);
    EXPECT_STREQ("./skarv/hospital", c->path_hospital);
    EXPECT_STREQ("./skarv/tmp", c->path_tmp);
    EXPECT_STREQ("./skarv/extract", c->path_extract);
    EXPECT_STREQ("./skarv/log", c->path_log);
    for (int i = 0; i < XELD_MALWARE_TYPE_COUNT; i++) {
        EXPECT_EQ(XELD_ACTION_PASS, c->first_action_by_type[i]);
        EXPECT_EQ(XELD_ACTION_PASS, c->second_action_by_type[i]);
    }
    for (int i = 0; i < XELD_ORVE_LEVEL_COUNT; i++) {
        EXPECT_EQ(XELD_ACTION_PASS, c->action_orve_level[i]);
        EXPECT_EQ(XELD_ACTION_PASS, c->action2_orve_level[i]);
    }
    // These two start at another value than the actions above. The dump test shows the difference
    // as 255 against 25.
    EXPECT_EQ(XELD_ACTION_NONE, c->overwrite_vkf_act);
    EXPECT_EQ(XELD_ACTION_NONE, c->overwrite_udf_act);
    EXPECT_EQ(3, c->cpu_usage_level);
    EXPECT_EQ(3, c->scan_mode);
    EXPECT_EQ(2, c->cfg_orve_detection_level);
    EXPECT_EQ(2, c->cfg_orve_prevention_level);
    EXPECT_EQ(4, c->cfg_orve_aggressive_level);
    // The largest signed 32-bit value, so adding anything to it in the same type would overflow.
    EXPECT_EQ(2147483647, c->extract_file_size);
    // filled_am_config relies on this, because set_text frees whatever the field held before.
    for (auto &[name, text] : owned_texts(c))
        EXPECT_EQ(nullptr, *text) << name;
    xeld_event_free_am_config(c);
}

// Every row gets a new pair of records, so no change carries over to the next. The row's statement
// is traced, which names the field when a check fails.
TEST(AmConfig, EqualityFollowsTheComparedFieldsOnly) {
    for (const Mutation &m : kMutations) {
        SCOPED_TRACE(m.what);
        xeld_am_config *a = filled_am_config();
        xeld_am_config *b = xeld_am_config_copy(a);
        ASSERT_NE(nullptr, b);
        // The pair must be equal before the change. Otherwise a later 0 could come from a poor
        // copy and not from the row's field.
        ASSERT_EQ(1, xeld_am_config_t_equal(a, b));
        // Only the copy is changed. It owns its texts, so set_text frees none that belong to the
        // first record.
        m.apply(b);
        // Capturing starts after the first comparison, so the log holds only what the second one
        // writes.
        LogCapture log;
        // For path_log = nullptr this expects 0 and the flags line, for config_id = 9 it expects 0
        // without the line, and for bmConfig.action = 2 it expects 1 without it.
        EXPECT_EQ(m.outcome == kEqual ? 1 : 0, xeld_am_config_t_equal(a, b));
        EXPECT_EQ(m.outcome == kUnequalFlags, log.Contains(kFlagsLine));
        xeld_event_free_am_config(a);
        xeld_event_free_am_config(b);
    }
}

// The compiler may leave any bytes in the gaps between fields. A plain byte comparison over such a
// gap would call two records with the same values different.
TEST(AmConfig, PaddingBytesNeverMakeEqualRecordsDiffer) {
    xeld_am_config *fresh = xeld_event_new_am_config();
    xeld_am_config a, b;
    // memcpy carries over the padding too, which assigning the struct need not do, so both records
    // start with the same bytes. They borrow what the first record holds, and only that one is
    // released.
    memcpy(&a, fresh, sizeof a);
    memcpy(&b, fresh, sizeof b);
    // The two bytes after heuristic_level lie inside the block compared as one.
    size_t gap = offsetof(xeld_am_config, heuristic_level) + sizeof(a.heuristic_level);
    // Makes sure that the byte is padding. If the fields moved and closed the gap, the test would
    // stop here and not overwrite a real value.
    ASSERT_LT(gap, offsetof(xeld_am_config, memory_decompress_size));
    // 0xAA and 0x55 differ in every bit, so a comparison that reads this byte cannot miss the
    // difference.
    reinterpret_cast<unsigned char *>(&a)[gap] = 0xAA;
    reinterpret_cast<unsigned char *>(&b)[gap] = 0x55;
    EXPECT_EQ(1, xeld_am_config_t_equal(&a, &b));
    xeld_event_free_am_config(fresh);
}

// A null record is unequal to a real one on either side, and copying null gives null. Each case
// logs a message of its own that names the argument.
TEST(AmConfig, NullArgumentsAreUnequalAndLogged) {
    xeld_am_config *c = xeld_event_new_am_config();
    LogCapture log;
    EXPECT_EQ(0, xeld_am_config_t_equal(nullptr, c));
    EXPECT_EQ(0, xeld_am_config_t_equal(c, nullptr));
    EXPECT_TRUE(log.Contains("[AmConfig] xeld_am_config_t_equal(): a is NULL."));
    EXPECT_TRUE(log.Contains("[AmConfig] xeld_am_config_t_equal(): b is NULL."));
    EXPECT_EQ(nullptr, xeld_am_config_copy(nullptr));
    EXPECT_TRUE(log.Contains("xeld_am_config_t_copy(): pold_config is NULL."));
    xeld_event_free_am_config(c);
}

// Null and an empty text count as different, so a list that was never set is not the same as one
// set to nothing.
TEST(AmConfig, EqualValuesComparesTextsAndNulls) {
    EXPECT_TRUE(equal_values(nullptr, nullptr));
    EXPECT_TRUE(equal_values("a,b", "a,b"));
    EXPECT_FALSE(equal_values("a,b", nullptr));
    EXPECT_FALSE(equal_values(nullptr, ""));
    EXPECT_FALSE(equal_values("a,b", "a,c"));
}

TEST(AmConfig, CopyIsDeepAndOutlivesItsSource) {
    xeld_am_config *source = filled_am_config();
    source->config_id = 42;
    // The four paths are cleared to see what the copy does with null. Three of them come back as
    // the library's constants, while path_extract stays null.
    source->path_tmp = nullptr;
    source->path_hospital = nullptr;
    source->path_log = nullptr;
    source->path_extract = nullptr;
    xeld_am_config *copy = xeld_am_config_copy(source);
    ASSERT_NE(nullptr, copy);
    // Both lists are taken while the records live. After the source is released its list must not
    // be used, while the copy's list still serves for the checks further down.
    auto source_texts = owned_texts(source);
    auto copy_texts = owned_texts(copy);
    // On char pointers this macro compares addresses, so it proves separate storage. The texts
    // themselves are compared after the release.
    for (size_t i = 0; i < copy_texts.size(); i++)
        EXPECT_NE(*source_texts[i].second, *copy_texts[i].second) << copy_texts[i].first;
    // The two rule exclusions have similar names but are separate texts. If they shared one block,
    // the release would free it twice.
    EXPECT_NE(copy->orve_rule_exclusion, copy->bmConfig.rule_exclusion);
    // The source goes first on purpose. Any pointer still shared with it would now be dangling,
    // and AddressSanitizer would report the reads below.
    xeld_event_free_am_config(source);

    EXPECT_EQ(42, copy->config_id);
    for (auto &[name, text] : copy_texts)
        EXPECT_STREQ(name, *text);
    EXPECT_EQ(xeld_am_path_tmp, copy->path_tmp);
    EXPECT_EQ(xeld_am_path_hospital, copy->path_hospital);
    EXPECT_EQ(xeld_am_path_log, copy->path_log);
    EXPECT_EQ(nullptr, copy->path_extract);
    xeld_event_free_am_config(copy);
}

// Each allocation of a copy fails in turn: the copy is then NULL and frees what it made.
TEST(AmConfig, CopyThatRunsOutOfMemoryLeavesNothing) {
    xeld_am_config *source = filled_am_config();
    int failures = 0;
    // The loop has no end condition: it allows one more allocation each time until a copy
    // succeeds. Values 0 to 19 each make a different allocation fail, and 20 lets the copy
    // through.
    for (int successes = 0;; successes++) {
        xeld_test_fail_allocation(successes);
        xeld_am_config *copy = xeld_am_config_copy(source);
        // The result is read before -1 turns the failures off. They must be off for the rest of
        // the pass, so that nothing but the copy is made to fail.
        bool failed = xeld_test_allocation_failed();
        xeld_test_fail_allocation(-1);
        if (!failed) {
            ASSERT_NE(nullptr, copy);
            EXPECT_EQ(1, xeld_am_config_t_equal(source, copy));
            xeld_event_free_am_config(copy);
            break;
        }
        // The test has no pointer to a half-made copy, so xeld_am_config_copy itself must free the
        // record and the texts it had already made.
        EXPECT_EQ(nullptr, copy) << "allocation " << successes;
        failures++;
    }
    // Another owned text raises this number by one. It should then match the number of entries in
    // owned_texts plus the record.
    EXPECT_EQ(20, failures);  // the record and its 19 texts
    xeld_event_free_am_config(source);
}

// The whole output is compared line by line and in order, so a line added, dropped, moved or
// reworded in the dump must be changed here as well.
TEST(AmConfig, DumpWritesEveryLineAtDebugSeverity) {
    xeld_am_config *c = xeld_event_new_am_config();
    // Two texts are set so that both forms appear in the output: these two with their values, the
    // others as (null).
    set_text(c->scan_dir_list, "/srv");
    set_text(c->bmConfig.path_exclusion, "/tmp/*");
    char address[32];
    // How %p looks depends on the C library, so the expected address is formatted here and not
    // written out.
    snprintf(address, sizeof address, "%p", static_cast<void *>(c));
    // The flags line shows 0x6215B padded to eight hex digits, and the single flags below it show
    // 1 or 0 for bits of the same value.
    const std::vector<std::string> expected = {
        std::string("[AmConfig] -->dump_am_config(") + address + ")",
        "[AmConfig] ==config_id = 0",
        "[AmConfig] ==list_allow_blank_item = 0",
        "[AmConfig] ==scan_dir_list = /srv",
        "[AmConfig] ==extlist_ArchProcessExclude = (null)",
        "[AmConfig] ==extlist_ArchProcessBlock = (null)",
        "[AmConfig] ==extlist_ArchProcess = (null)",
        "[AmConfig] ==extlist_ProcessExclude = (null)",
        "[AmConfig] ==extlist_ProcessBlock = (null)",
        "[AmConfig] ==extlist_Process = (null)",
        "[AmConfig] ==mime_typelist_ProcessExclude = (null)",
        "[AmConfig] ==mime_typelist_ProcessBlock = (null)",
        "[AmConfig] ==mime_typelist_Process = (null)",
        "[AmConfig] ==exception_file_list = (null)",
        "[AmConfig] ==exception_dir_list = (null)",
        "[AmConfig] ==exception_proc_list = (null)",
        "[AmConfig] ==exception_proc_wildcard_enabled = 0",
        "[AmConfig] ==flags =  0006215B",
        "[AmConfig] ==SFLAG_ACTIVE_SCAN =  1",
        "[AmConfig] ==SFLAG_PROCESS_ALL_FILE =  0",
        "[AmConfig] ==SFLAG_EXTRACT_ARCHIVE =  1",
        "[AmConfig] ==SFLAG_EXPAND_LITE =  1",
        "[AmConfig] ==scanlayer_decompress = 20",
        "[AmConfig] ==scanlayer_msg = 5",
        "[AmConfig] ==scanlayer_ole = 20",
        "[AmConfig] ==scanlayer_rtf = 5",
        "[AmConfig] ==extract_file_count = 10",
        "[AmConfig] ==extract_file_ratio = 0",
        "[AmConfig] ==extract_file_size = 2147483647",
        "[AmConfig] ==cfg_spyware = 1",
        "[AmConfig] ==cfg_greyarea = 255",
        "[AmConfig] ==cfg_product_id = 00000002",
        "[AmConfig] ==cfg_PETrapSensitivity = 1",
        "[AmConfig] ==cfg_ScriptPatternOption = 0",
        "[AmConfig] ==cfg_MailTrap = 1",
        "[AmConfig] ==cfg_aggressive = 1",
        "[AmConfig] ==cfg_orve_detection_level= 2",
        "[AmConfig] ==cfg_orve_prevention_level= 2",
        "[AmConfig] ==ORVE rule exclusion enabled = 0",
        "[AmConfig] ==ORVE rule exclusion = (null)",
        "[AmConfig] ==cfg_orve_aggressive_level= 4",
        "[AmConfig] ==soDetectionEnabled= 0",
        "[AmConfig] ==soSubmissionEnabled= 0",
        "[AmConfig] ==path_hospital = ./skarv/hospital",
        "[AmConfig] ==path_tmp = ./skarv/tmp",
        "[AmConfig] ==path_log = ./skarv/log",
        "[AmConfig] ==heuristic_level = 2",
        "[AmConfig] ==memory_decompress_size = 409600",
        "[AmConfig] ==verbose_level = 0",
        "[AmConfig] ==active_action_enable = 1",
        "[AmConfig] ==action_1st = 25",
        "[AmConfig] ==action_2nd = 25",
        "[AmConfig] ==action_other = 0",
        "[AmConfig] ==action_generic = 0",
        "[AmConfig] ==action ORVE aggressive level 1 = 25",
        "[AmConfig] ==action ORVE aggressive level 2 = 25",
        "[AmConfig] ==action ORVE aggressive level 3 = 25",
        "[AmConfig] ==action ORVE aggressive level 4 = 25",
        "[AmConfig] ==overwrite_vkf_act = 255",
        "[AmConfig] ==overwrite_udf_act = 255",
        "[AmConfig] ==scan_mode = 3",
        "[AmConfig] ==cpu_usage_level = 3",
        "[AmConfig] ==cpu_limit = 0",
        "[AmConfig] ==config->cfg_scanole = 1",
        "[AmConfig] ==cfg_scanole_exploit = 1",
        "[AmConfig] ==BM path exclusion = /tmp/*",
        std::string("[AmConfig] <--dump_am_config(") + address + ")",
    };
    {
        // 0x7f has all the low bits but not 0x80, the debug bit. The dump must then write nothing
        // and still return 0. Each capture has its own block, so the first ends before the second
        // begins.
        LogCapture log(0x7f);  // debug bit clear
        EXPECT_EQ(0, dump_am_config(c));
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // 0xff adds the 0x80 bit, and the same call now writes every line.
        LogCapture log(0xff);
        EXPECT_EQ(0, dump_am_config(c));
        EXPECT_EQ(expected, log.lines());
    }
    xeld_event_free_am_config(c);
}

TEST(VmConfig, NewKeepsAtMost47CharactersOfTheIdAndNoIndexes) {
    // Longer than the field on purpose: of the 60 characters 47 are kept, and the end mark takes
    // index 47.
    const std::string id(60, 'v');
    xeld_vm_config *vm = xeld_event_new_vm_config(id.c_str(), 0);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(id.substr(0, 47), vm->uuid);
    EXPECT_EQ('\0', vm->uuid[47]);
    // A count of zero gives no array at all, so code that walks the configurations must go by the
    // count.
    EXPECT_EQ(0, vm->n_am_config);
    EXPECT_EQ(nullptr, vm->am_config);
    EXPECT_EQ(-1, vm->schedule_scan_index);
    EXPECT_EQ(-1, vm->manual_scan_index);
    for (int8_t index : vm->realtime_scan_index)
        EXPECT_EQ(XELD_VM_CONFIG_NO_INDEX, index);
    xeld_event_free_vm_config(vm);
}

TEST(VmConfig, FreeReleasesScanConfigurationsAndTexts) {
    xeld_vm_config *vm = xeld_event_new_vm_config(XELD_LOCAL_VM_ID, 3);
    ASSERT_NE(nullptr, vm);
    ASSERT_EQ(3, vm->n_am_config);
    // The constructor makes the array but not the configurations. The entries start as null, and
    // the caller fills them with records that the machine's record then owns.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(nullptr, vm->am_config[i]);
    vm->am_config[0] = filled_am_config();
    // With the gap at entry 1, a release that stopped at the first null would leak entry 2.
    vm->am_config[2] = filled_am_config();  // entry 1 stays absent
    set_text(vm->sensor.filteringRulesOverride, "");
    // Looping over the addresses of the fields lets set_text store into the record itself.
    for (char **text : {&vm->kernel_exclude_folder, &vm->kernel_exclude_file, &vm->kernel_exclude_process,
                        &vm->kernel_exclude_folder_all, &vm->kernel_exclude_file_all,
                        &vm->kernel_exclude_process_all})
        set_text(*text, "/a|/b");
    xeld_event_free_vm_config(vm);  // AddressSanitizer reports whatever stays
    xeld_event_free_vm_config(nullptr);
}

TEST(VmConfig, FreeSensorConfigClearsItsTextAndKeepsTheRecord) {
    // This record is on the stack, so the function may free only the text inside it. It returns
    // its argument, and the cleared pointer keeps a second call from freeing the text twice.
    xeld_sensor_config sensor = {};
    set_text(sensor.filteringRulesOverride, "rules");
    EXPECT_EQ(&sensor, xeld_event_free_sensor_config(&sensor));
    EXPECT_EQ(nullptr, sensor.filteringRulesOverride);
    EXPECT_EQ(nullptr, xeld_event_free_sensor_config(nullptr));
}

TEST(ConfigRecords, ConstructorsThatRunOutOfMemoryLeaveNothing) {
    // With 0 the first allocation fails. With 1 the first succeeds and the second fails, so the
    // constructor has to give back what it already holds before it returns null.
    for (int successes : {0, 1}) {
        xeld_test_fail_allocation(successes);
        EXPECT_EQ(nullptr, xeld_event_new_vm_config("vm", 4)) << successes;
        // Set again before the second constructor, because the first one has used up the allowed
        // allocations.
        xeld_test_fail_allocation(successes);
        EXPECT_EQ(nullptr, xeld_event_new_global_config(2)) << successes;
    }
    xeld_test_fail_allocation(0);
    EXPECT_EQ(nullptr, xeld_event_new_am_config());
    // The setting outlasts the test, so it is switched off here. Otherwise allocations in later
    // tests would fail.
    xeld_test_fail_allocation(-1);
}

// Without servers the array pointer is null, so a reader cannot count on finding a null end entry
// in it.
TEST(GlobalConfig, NewWithoutServersHasNoArray) {
    xeld_global_config *g = xeld_event_new_global_config(0);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(0, g->n_pelk_server);
    EXPECT_EQ(nullptr, g->pelk_servers);
    EXPECT_EQ(0, g->feature_mask);
    xeld_event_free_global_config(g);
}

TEST(GlobalConfig, ServerArrayHasRoomForItsNullEnd) {
    xeld_global_config *g = xeld_event_new_global_config(3);
    ASSERT_NE(nullptr, g);
    ASSERT_EQ(3, g->n_pelk_server);
    // Three servers take indexes 0 to 2. The array has a fourth entry at index 3 that stays null,
    // so it can be walked by the count or up to the null.
    for (int i = 0; i < 3; i++)
        set_text(g->pelk_servers[i], "https://scan.example:443");
    EXPECT_EQ(nullptr, g->pelk_servers[3]);
    xeld_event_free_global_config(g);
}

TEST(GlobalConfig, FreeReleasesEveryTextAndBothProxies) {
    xeld_global_config *g = xeld_event_new_global_config(1);
    ASSERT_NE(nullptr, g);
    set_text(g->pelk_servers[0], "server");
    // The texts of both proxies are listed with the record's own, as one release must free them
    // all. A text field added to the record belongs here too, or a leak of it goes unseen.
    for (char **text : {
             &g->pelk_global_server, &g->proxy_addr, &g->proxy_auth_user, &g->proxy_auth_pass, &g->kvn_guid,
             &g->agent_guid, &g->host_guid, &g->host_name, &g->tenant_guid, &g->tenant_name, &g->company_id,
             &g->wenlo_server, &g->database_key, &g->agent_version, &g->agent_harden_password,
             &g->qel_host_guid, &g->qel_tenant_guid, &g->qel_inv_url, &g->qel_hardcode_device_key,
             &g->qel_device_key, &g->qel_backend_url, &g->qel_device_id, &g->qel_server_key,
             &g->fast_track_status, &g->rts_skip_fs_types, &g->cpu_usage, &g->sys_root_ca,
             &g->filter_driver_ver, &g->vfs_filter_driver_ver, &g->wenlo_proxy.address, &g->wenlo_proxy.user,
             &g->wenlo_proxy.password, &g->kvn_proxy.address, &g->kvn_proxy.user, &g->kvn_proxy.password})
        set_text(*text, "value");
    xeld_event_free_global_config(g);  // AddressSanitizer reports whatever stays
    xeld_event_free_global_config(nullptr);
}

TEST(GlobalConfig, FreeProxyConfigFreesTextsOnly) {
    // The values follow the order of the fields, with the port third and the three texts last. The
    // record is on the stack, so only the texts may be freed, and the port must still be there
    // afterwards.
    xeld_proxy_config proxy = {1, 0, 8080, 1, strdup("proxy"), strdup("user"), strdup("secret")};
    xeld_event_free_proxy_config(&proxy);
    EXPECT_EQ(nullptr, proxy.address);
    EXPECT_EQ(nullptr, proxy.password);
    EXPECT_EQ(8080, proxy.port);
    xeld_event_free_proxy_config(nullptr);
}

TEST(GlobalConfig, FeatureBitsNameTheSixteenBitMask) {
    const char *names[] = {"AC", "AM", "DPI", "FW", "ICAP", "IM", "LI", "RELAY", "SAP", "FOM", "SENSOR"};
    uint16_t bit = 0x8000;
    // The mask starts at the top bit and moves one place to the right for each name: AC is 0x8000,
    // AM is 0x4000 and SENSOR at index 10 is 0x0020. The names array needs an entry for every
    // index up to XELD_FEATURE_COUNT.
    for (int i = 0; i < XELD_FEATURE_COUNT; i++, bit >>= 1) {
        EXPECT_STREQ(names[i], xeld_feature_bits[i].name);
        EXPECT_EQ(bit, xeld_feature_bits[i].bit) << names[i];
    }
}

// The configuration events own their records: the last release frees everything they hold.
TEST(ConfigRecords, LastEventReleaseFreesTheRecordItCarries) {
    xeld_vm_config *vm = xeld_event_new_vm_config(XELD_LOCAL_VM_ID, 2);
    vm->am_config[1] = filled_am_config();
    set_text(vm->kernel_exclude_process, "/usr/bin/a|/usr/bin/b");
    xeld_global_config *global = xeld_event_new_global_config(2);
    set_text(global->pelk_servers[0], "server");
    set_text(global->kvn_proxy.password, "secret");
    // Each payload is paired with the function that frees it. The event knows its payload only as
    // a void pointer, so a wrong pair would compile and then free the wrong fields.
    struct {
        void *payload;
        xeld_release_func release;
    } cases[] = {
        {vm, xeld_event_free_vm_config},
        {global, xeld_event_free_global_config},
        {filled_am_config(), xeld_event_free_am_config},
    };
    for (auto &c : cases) {
        xeld_event *event = xeld_event_alloc(0);
        ASSERT_NE(nullptr, event);
        event->payload = c.payload;
        event->payload_release = c.release;
        // A new event has one reference and this makes two. The first release returns the 1 that
        // is left and must not touch the payload, and the second returns 0 and frees it. From the
        // moment it is attached, the test no longer frees the payload itself.
        xeld_event_retain(event);  // a delivery in progress
        EXPECT_EQ(1, xeld_event_release(event));
        EXPECT_EQ(0, xeld_event_release(event));  // AddressSanitizer reports whatever stays
    }
}
