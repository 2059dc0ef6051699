// Scan configuration records: lists split into arrays once, reference counts that never free,
// tag checks by pointer, and the set of records that gives equal configurations one record and
// builds an engine for each new one in the object in use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "xeld_log_capture.h"

namespace {

using config_test::Entries;
using config_test::Lists;
using config_test::NewConfig;
using Strings = std::vector<std::string>;

// Checks configuration records from the bottom up: splitting one list, building a record, counting
// its references, checking type tags, and adding configurations to a manager. The first four tests
// need no engine and make and free their own objects. The ConfigSetTest ones add through a manager
// with an object in use, where a new record also gets an engine, and that engine holds the
// record's one reference. Add() stores a copy, so its caller still frees the configuration, while
// a record made directly by am_config_info_new takes the configuration over.
TEST(ConfigListTest, SplitsAsTheListRulesSayAndGivesNullForNoEntry) {
    const std::string x1023(1023, 'x'), x1024(1024, 'x');
    // Three commas in a row stand for one literal comma, so "a,,,b" is the single entry "a,b",
    // while the two in "a,,b" enclose a blank that is dropped unless allow_blank is set. An entry
    // may have 1023 characters; one of 1024 fails the whole list, and the "a" before it is lost
    // too.
    const struct {
        std::string text;
        int8_t allow_blank;
        bool null;
        Strings entries;
    } rows[] = {
        {"a,,b", 0, false, {"a", "b"}},
        {"a,,,b", 0, false, {"a,b"}},
        {",a", 1, false, {"", "a"}},
        {",a", 0, false, {"a"}},
        {"a,", 1, false, {"a", ""}},
        {",,,", 0, false, {","}},
        {",", 1, false, {""}},
        {",,", 1, false, {""}},
        {",", 0, true, {}},
        {",,", 0, true, {}},
        {"", 1, true, {}},
        {x1023, 0, false, {x1023}},
        {"a," + x1024, 1, true, {}},
    };
    for (const auto &row : rows) {
        char **array = am_config_strsplit(row.text.c_str(), row.allow_blank);
        // Entries() gives an empty vector for a null array as well, so null is checked separately
        // from the contents.
        EXPECT_EQ(row.null, array == nullptr) << row.text.substr(0, 20) << " " << (int)row.allow_blank;
        EXPECT_EQ(row.entries, Entries(array)) << row.text.substr(0, 20) << " " << (int)row.allow_blank;
        // The array belongs to the caller; g_strfreev accepts the null that some rows give.
        g_strfreev(array);
    }
    EXPECT_EQ(nullptr, am_config_strsplit(nullptr, 1));
}

TEST(ConfigRecordTest, BuildsTheNineArraysOnceAndKeepsTheFlags) {
    LogCapture log;
    // The temporary string of 1024 characters lives until the end of this statement, which is long
    // enough because NewConfig duplicates each list.
    xeld_am_config *config = NewConfig({.scan_dir = "/a,/b", .exception_file = "/x", .ext_exclude = ",exe",
                                        .ext_process = std::string(1024, 'y').c_str(), .allow_blank = 1,
                                        .extlist_flags = 3});
    // Lists has no member for this list, so it is set on the configuration directly, as heap
    // memory like the others.
    config->mime_typelist_Process = strdup("text/*");
    config->exception_dir_list = strdup(",");  // with allow_blank: one empty entry
    scanctrl_am_config_info *info = am_config_info_new(config);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(SCANCTRL_AM_CONFIG_INFO_TYPE, am_config_info_check(info));
    // The record holds the very configuration it was given, so deleting the record below is the
    // only cleanup.
    EXPECT_EQ(config, info->config);
    EXPECT_EQ(3u, info->extlist_flags);
    EXPECT_EQ(Strings({"/a", "/b"}), Entries(info->scan_dir_array));
    EXPECT_EQ(Strings({"/x"}), Entries(info->exception_file_list_array));
    EXPECT_EQ(Strings({""}), Entries(info->exception_dir_list_array));
    EXPECT_EQ(Strings({"", "exe"}), Entries(info->extlist_ProcessExclude_array));
    EXPECT_EQ(nullptr, info->extlist_Process_array);  // its split failed
    EXPECT_EQ(nullptr, info->extlist_ProcessBlock_array);
    EXPECT_EQ(Strings({"text/*"}), Entries(info->mime_typelist_Process_array));
    // One failure only, for the list of 1024 characters: lists left unset also give null arrays
    // but are not reported.
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "am_config_strsplit() failed"));
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "add scan_dir_array [/b]"));
    EXPECT_EQ(info->created.tv_sec, info->updated.tv_sec);
    EXPECT_EQ(nullptr, info->engine);
    EXPECT_EQ(0, info->ref);
    am_config_info_delete(info);
}

TEST(ConfigRecordTest, CountsChangeAtomicallyAndNeverFree) {
    scanctrl_am_config_info *info = config_test::NewRecord();
    // Both calls return the count after the change, and a null record gives 0.
    EXPECT_EQ(1, am_config_info_ref_inc(info));
    EXPECT_EQ(0, am_config_info_ref_dec(info));
    EXPECT_EQ(-1, am_config_info_ref_dec(info));  // still there to read
    EXPECT_EQ(0, am_config_info_ref_inc(info));
    EXPECT_EQ(0, am_config_info_ref_inc(nullptr));
    EXPECT_EQ(0, am_config_info_ref_dec(nullptr));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([info] {
            // Each round adds one in total, so four threads of 10000 rounds bring the count from 0
            // to 40000; a single lost update would show in the sum.
            for (int i = 0; i < 10000; i++) {
                am_config_info_ref_inc(info);
                am_config_info_ref_dec(info);
                am_config_info_ref_inc(info);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(40000, info->ref);

    LogCapture log;
    am_config_info_delete(info);  // deleted all the same
    EXPECT_EQ(1u, log.Count(LOG_ERR, "pconfig_info_delete() but ref=40000"));
}

TEST(ConfigRecordTest, TagChecksCompareThePointerNotTheText) {
    scanctrl_am_config_manager *manager = scanctrl_am_config_manager_new();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(SCANCTRL_AM_CONFIG_MANAGER_TYPE, scanctrl_am_config_manager_check(manager));
    // A real manager passed as a record must be refused by its tag, since the cast hides the
    // mismatch from the compiler.
    EXPECT_EQ(nullptr, am_config_info_check(reinterpret_cast<scanctrl_am_config_info *>(manager)));
    EXPECT_EQ(nullptr, am_config_info_check(nullptr));

    // An array of its own has an address other than the type constant's, so a check that compared
    // characters could accept it where the pointer check refuses.
    char same_text[] = "scanctrl_am_config_manager_t";
    scanctrl_am_config_manager lookalike = {};
    lookalike.tag = same_text;
    EXPECT_EQ(nullptr, scanctrl_am_config_manager_check(&lookalike));
    LogCapture log;
    scanctrl_am_config_manager_delete(&lookalike);  // left alone: it was never allocated
    EXPECT_EQ(1u, log.Count(LOG_ERR, "scanctrl_am_config_manager_check() failed."));

    // A new manager's ids start at 1. Without a manager the answer is -1, outside that sequence,
    // and an error is logged.
    EXPECT_EQ(1, xeld_am_config_get_new_id(manager));
    EXPECT_EQ(2, xeld_am_config_get_new_id(manager));
    EXPECT_EQ(-1, xeld_am_config_get_new_id(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SCTRL object has NOT been initialized."));
    scanctrl_am_config_manager_delete(manager);
}

// ---- The set of records, with an object in use over real pattern files.

class ConfigSetTest : public config_test::EngineTest {
protected:
    // The order matters: the base SetUp enters the temporary folder and creates the configuration
    // manager, the pattern file must be there before an engine manager reads the folder, and
    // Restart() then puts the object in slot 0 and makes it the one in use.
    void SetUp() override {
        EngineTest::SetUp();
        WritePattern("zuk$bel.", 175);
        object_ = Restart();
        ASSERT_NE(nullptr, object_);
    }
    // Not owned here: the base TearDown ends every object in the manager's table.
    sctrl_obj *object_ = nullptr;
};

TEST_F(ConfigSetTest, EqualConfigurationsShareOneRecordAndAChangeBuildsANewOneWithItsEngine) {
    xeld_am_config *config = NewConfig({.scan_dir = "/data"});
    scanctrl_am_config_info *first = Add(config);
    ASSERT_NE(nullptr, first);
    EXPECT_NE(config, first->config);  // a copy
    ASSERT_NE(nullptr, first->engine);
    EXPECT_EQ(first, first->engine->config);
    EXPECT_EQ(object_->engine_manager, first->engine->manager);
    EXPECT_EQ(1, first->ref);  // the engine's

    // Equality goes by content: the record holds a copy, so the caller's pointer could not match
    // it.
    EXPECT_EQ(first, Add(config));  // no reference taken
    EXPECT_EQ(1, first->ref);
    EXPECT_EQ(1u, RecordCount());
    EXPECT_EQ(1u, EngineCount(object_));

    xeld_am_config *changed = xeld_am_config_copy(config);
    // One differing field is enough for a new record and a new engine; the first pair stays in
    // place beside them.
    changed->scanlayer_decompress = 3;
    scanctrl_am_config_info *second = Add(changed);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_NE(first->engine, second->engine);
    EXPECT_EQ(2u, RecordCount());
    EXPECT_EQ(2u, EngineCount(object_));
    EXPECT_EQ(second, manager_.config_manager->configs->data);  // newest first
    // Reads the setting back from the engine's context, to show that the engine was built from the
    // changed configuration and not from the first one.
    int32_t layers = 0;
    ASSERT_EQ(0, SKGetDecompressLayer(second->engine->context, &layers));
    EXPECT_EQ(3, layers);
    EXPECT_EQ(second, Add(changed));
    xeld_event_free_am_config(changed);
    xeld_event_free_am_config(config);
}

// With cfg_spyware at 0 the stored copy also gets cfg_greyarea 0, and the engine is given that
// value.
TEST_F(ConfigSetTest, SpywareOffPushedTwiceGivesOneRecordAndLeavesTheCallersConfiguration) {
    xeld_am_config *config = NewConfig();
    config->cfg_spyware = 0;  // cfg_greyarea stays the default 255
    scanctrl_am_config_info *info = Add(config);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(0, info->config->cfg_greyarea);
    EXPECT_EQ(255, config->cfg_greyarea);  // the payload other modules read
    int32_t grey = -1;
    ASSERT_EQ(0, SKGetConfig(info->engine->context, 0x3000001u, &grey));
    EXPECT_EQ(0, grey);

    // This copy still has cfg_greyarea 255 while the stored record has 0, so it matches only if
    // the same adjustment is made before comparing. Comparing it unadjusted would add another
    // record and engine at each push.
    xeld_am_config *again = xeld_am_config_copy(config);
    EXPECT_EQ(info, Add(again));
    EXPECT_EQ(1u, RecordCount());
    EXPECT_EQ(1u, EngineCount(object_));
    xeld_event_free_am_config(again);
    xeld_event_free_am_config(config);
}

TEST_F(ConfigSetTest, WithoutAnObjectInUseOrWhenTheEngineFailsTheRecordHasNoEngine) {
    // With no object in use there is no engine manager to build an engine, but the record is still
    // made and kept.
    manager_.index = SCTRL_NO_INDEX;
    xeld_am_config *config = NewConfig({.scan_dir = "/a"});
    scanctrl_am_config_info *info = Add(config);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->engine);
    EXPECT_EQ(0, info->ref);

    // Slot 0 is where SetUp's Restart() put the object, so this makes it the one in use again.
    manager_.index = 0;
    setenv("XELD_SK_FAIL", "SKInit=-7", 1);
    // The configuration must differ from the one already stored; otherwise Add() would return the
    // first record and never try to start an engine.
    config->scanlayer_ole = 2;
    info = Add(config);
    // Cleared before the checks, so that an assertion that ends the test early does not leave the
    // failure switched on.
    unsetenv("XELD_SK_FAIL");
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->engine);
    // The reference belongs to an engine, so a record whose engine failed stays at 0, yet it
    // remains in the set as the second record.
    EXPECT_EQ(0, info->ref);
    EXPECT_EQ(2u, RecordCount());
    EXPECT_EQ(0u, EngineCount(object_));
    xeld_event_free_am_config(config);
}

TEST_F(ConfigSetTest, RefusesAWrongManagerOrNoConfiguration) {
    LogCapture log;
    xeld_am_config *config = NewConfig();
    // Zeroed, so its tag is null and the type check refuses it before the configuration is looked
    // at.
    scanctrl_am_config_manager lookalike = {};
    EXPECT_EQ(nullptr, scanctrl_am_config_add(&lookalike, config));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "ERROR xeld_am_config_t_add(): pconfig_manager type error."));
    EXPECT_EQ(nullptr, Add(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "xeld_am_config_t_add(): pconfig is NULL."));
    // Neither refusal may leave a record behind in the real manager.
    EXPECT_EQ(0u, RecordCount());
    xeld_event_free_am_config(config);
}

}  // namespace
