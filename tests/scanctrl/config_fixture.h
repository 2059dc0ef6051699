// Fixtures of the configuration and engine manager tests: scan configurations with chosen lists,
// the records built from them, and a working folder holding the pattern families and custom
// detection list files that an engine manager reads, with a scan-control manager whose object
// table the test fills the way a restart does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_objects.h"
#include "xeld_cmd_handler.h"
#include "xeld_config.h"
#include "xeld_scan_fixtures.h"
#include "xeld_test_util.h"

namespace config_test {

// The lists of a scan configuration; NULL leaves a list unset.
struct Lists {
    const char *scan_dir = nullptr;
    const char *exception_file = nullptr;
    const char *exception_dir = nullptr;
    const char *ext_exclude = nullptr;
    const char *ext_block = nullptr;
    const char *ext_process = nullptr;
    int8_t allow_blank = 0;
    uint32_t extlist_flags = 1;
};

inline char *Dup(const char *text) { return text ? strdup(text) : nullptr; }

// A default configuration with the given lists; free it with xeld_event_free_am_config.
inline xeld_am_config *NewConfig(const Lists &lists = {}) {
    xeld_am_config *c = xeld_event_new_am_config();
    c->scan_dir_list = Dup(lists.scan_dir);
    c->exception_file_list = Dup(lists.exception_file);
    c->exception_dir_list = Dup(lists.exception_dir);
    c->extlist_ProcessExclude = Dup(lists.ext_exclude);
    c->extlist_ProcessBlock = Dup(lists.ext_block);
    c->extlist_Process = Dup(lists.ext_process);
    c->list_allow_blank_item = lists.allow_blank;
    c->extlist_flags = lists.extlist_flags;
    return c;
}

// A record around a new configuration with the given lists; free it with am_config_info_delete.
inline scanctrl_am_config_info *NewRecord(const Lists &lists = {}) { return am_config_info_new(NewConfig(lists)); }

inline std::vector<std::string> Entries(char *const *array) {
    std::vector<std::string> entries;
    for (char *const *entry = array; entry && *entry; entry++) entries.push_back(*entry);
    return entries;
}

// One custom detection list entry as the agent bridge writes it.
inline xeld_vasken_entry_t ListEntry(uint32_t crc, int32_t source, int32_t action, const std::string &name,
                                     const std::string &sha1_hex) {
    xeld_vasken_entry_t e = {};
    e.filter_crc = crc;
    e.source_type = source;
    e.detected_action = action;
    e.expire_time = 4102444800;
    for (size_t i = 0; i < 20 && 2 * i + 1 < sha1_hex.size(); i++)
        e.sha1[i] = (uint8_t)strtoul(sha1_hex.substr(2 * i, 2).c_str(), nullptr, 16);
    snprintf(e.rule_name, sizeof e.rule_name, "%s", name.c_str());
    return e;
}

// A list file: the count word, then the entries' bytes (possibly cut to `bytes` when given).
inline void WriteListFile(const std::string &path, uint32_t count, const std::vector<xeld_vasken_entry_t> &entries,
                          size_t cut_to = std::string::npos) {
    std::string bytes(reinterpret_cast<const char *>(&count), sizeof count);
    for (const xeld_vasken_entry_t &e : entries) bytes.append(reinterpret_cast<const char *>(&e), sizeof e);
    if (cut_to != std::string::npos) bytes.resize(cut_to);
    xeld_test::WriteFile(path, bytes);
}

// A working folder with pattern files, and a scan-control manager with its configuration set.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        manager_.max_objs = SCTRL_MAX_OBJS;
        manager_.index = SCTRL_NO_INDEX;
        manager_.config_manager = scanctrl_am_config_manager_new();
        ASSERT_NE(nullptr, manager_.config_manager);
        manager_.config_manager->owner = &manager_;
    }
    void TearDown() override {
        for (sctrl_obj *&object : manager_.objs) EndObject(object);
        scanctrl_am_config_manager_delete(manager_.config_manager);
        for (const char *name : {"XELD_SK_FAIL", "XELD_SK_TRACE", "XELD_SK_VERSION"}) unsetenv(name);
        ASSERT_EQ(0, chdir("/"));
    }

    // Lines of a pattern file of the stand-in engine: one signature over the marker's bytes.
    static std::string Signature(const std::string &name) {
        return "major 1 Trojan\nsig " + name + " " + xeld_test::HexOf("ZZ-" + name + "-ZZ") + " Trojan 3 4 0\n";
    }
    void WritePattern(const std::string &family, int number, const std::string &lines = "") {
        xeld_test::WritePatternFile(".", family, number, lines.empty() ? Signature("FAMILY_" + std::to_string(number)) : lines);
    }
    // Every family the manager reads or reports, each a version of its own.
    void WriteAllFamilies() {
        WritePattern("zuk$bel.", 175);
        WritePattern("zrblack.", 10);
        WritePattern("zrwhite.", 11);
        WritePattern("hulvex.", 12);
        WritePattern("pelk$oth.", 176);
        WritePattern("rabq.", 13);
    }

    // Builds an object in the first free slot with the module's own steps (sctrl_do_init and
    // sctrl_do_start, so an engine for every record); with take_over it becomes the object in use.
    // Unlike a restart it may leave the old object in use and takes a chosen pElk handle.
    sctrl_obj *Restart(bool take_over = true, int32_t pelk_enabled = 0, void *pelk_handle = nullptr) {
        int slot = 0;
        while (slot < SCTRL_MAX_OBJS && manager_.objs[slot] != nullptr) slot++;
        if (slot == SCTRL_MAX_OBJS) return nullptr;
        sctrl_obj *object = sctrl_do_init(pelk_enabled, pelk_handle);
        if (object == nullptr) return nullptr;
        manager_.objs[slot] = object;
        sctrl_do_start(&manager_, object);
        if (take_over) {
            if (sctrl_obj *old = sctrl_manager_current(&manager_)) old->shutdown = 1;
            manager_.index = (uint16_t)slot;
        }
        return object;
    }
    void EndObject(sctrl_obj *&object) {
        sctrl_do_end(object);
        object = nullptr;
    }

    scanctrl_am_config_info *Add(const xeld_am_config *config) {
        return scanctrl_am_config_add(manager_.config_manager, config);
    }
    size_t RecordCount() const { return g_list_length(manager_.config_manager->configs); }
    static size_t EngineCount(const sctrl_obj *object) { return g_list_length(object->engine_manager->engines); }

    xeld_test::TempDir dir_;
    sctrl_manager manager_ = {};
};

}  // namespace config_test
