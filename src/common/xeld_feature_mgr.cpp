// The feature manager: the mapping document is read by structure and attributes only (root,
// platform, feature, module elements; names are never looked at). A module's shared object is
// always a plain file name in the library directory, so the mapping file cannot point the loader
// anywhere else.
#include "xeld_feature_mgr.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tinyxml2.h>

#include <algorithm>
#include <memory>

#include "xeld_args.h"
#include "xeld_content_mgr.h"
#include "xeld_line_reader.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

const char FeatureMgr::FeatureCfg[] = "feature_set_mapping.cfg";

namespace {

// GetModuleIDByActiveFeatures adds these to every request; a name that the mapping does not hold
// is passed over there.
const char *const kAlwaysActive[] = {"CORE", "TEST"};

// No directory part and no way out of the library directory.
bool IsPlainFileName(const char *name) {
    // Refuses "sub/a.so", ".", ".." and the empty name; "..a.so" passes, since without a slash it
    // is still a file in that directory.
    return *name && strchr(name, '/') == NULL && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

FeatureMgr *FeatureMgr::GetInstance() {
    static FeatureMgr instance;
    return &instance;
}

FeatureMgr::FeatureMgr() : hook_support_(false), platform_(0) {}

FeatureMgr::~FeatureMgr() {
    ClearFeatureSetMap();
    ClearModuleInfoMap();
}

// Goes before LoadFeatureSetMappingFile, which picks platform elements by platform_ and decides on
// the hook arguments by both values.
bool FeatureMgr::Init(KVA_RUNNING_PLATFORM platform, bool hook_support) {
    platform_ = platform;
    hook_support_ = hook_support;
    return true;
}

bool FeatureMgr::LoadFeatureSetMappingFile() {
    unsigned char *xml = NULL;
    int32_t length = 0;
    if (!ContentMgr::GetInstance()->DecryptFileToBuffer(FeatureCfg, &xml, &length)) {
        XELD_LOG(LOG_ERR, "Decrypt file %s failed", FeatureCfg);
        return false;
    }
    XELD_LOG(LOG_INFO, "Decrypt file %s successfully, xmlBufferLen=%d", FeatureCfg, length);
    if (!xml) {
        XELD_LOG(LOG_ERR, "Invalid XML buffer");
        return false;
    }
    bool read = ReadFeatureSetMapping((const char *)xml, (size_t)length);
    // The buffer can go at once: the maps hold std::string copies, and the parsed document was
    // local to ReadFeatureSetMapping.
    free(xml);
    if (!read) return false;
    if (platform_ == 1 && hook_support_) AddHookArguments();
    return true;
}

// Fills both maps in one walk: m_ModuleInfoMap gets one entry per id, m_featureSetMap the ids of
// each feature in document order. A bad element ends the walk with false, and what earlier
// elements added stays in the maps.
bool FeatureMgr::ReadFeatureSetMapping(const char *xml, size_t length) {
    XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.Parse(xml, length);
    if (rc != tinyxml2::XML_SUCCESS) {
        XELD_LOG(LOG_ERR, "Parse XML buffer failed: rc=%d", (int)rc);
        return false;
    }
    const std::string lib_dir = XELDPrefix::GetInstance()->GetLibDir();
    const XMLElement *root = doc.RootElement();
    for (const XMLElement *platform = root ? root->FirstChildElement() : NULL; platform;
         platform = platform->NextSiblingElement()) {
        // A missing platform attribute counts as 0. The loop goes on after a match, so several
        // elements for one platform add up.
        if (platform->IntAttribute("platform", 0) != platform_) continue;
        for (const XMLElement *feature = platform->FirstChildElement(); feature;
             feature = feature->NextSiblingElement()) {
            const char *feature_name = feature->Attribute("name");
            if (!feature_name) {
                XELD_LOG(LOG_CRIT, "product platform %d, can not find feature name", platform_);
                return false;
            }
            // A feature without module elements gets no entry in m_featureSetMap, so a platform
            // made up of such features ends in the failure below.
            for (const XMLElement *module = feature->FirstChildElement(); module;
                 module = module->NextSiblingElement()) {
                const char *file = module->Attribute("name");
                const char *id_text = module->Attribute("id");
                if (!file || !id_text) {
                    XELD_LOG(LOG_CRIT, "Invalid feature attributes");
                    return false;
                }
                if (!IsPlainFileName(file)) {
                    XELD_LOG(LOG_CRIT, "Invalid module name \"%s\": a file name in %s is required",
                             file, lib_dir.c_str());
                    return false;
                }
                const char *args = module->Attribute("args");
                // Ids are compared as numbers: "10" under one feature and "0x10" under another
                // both put 16 in their lists and share one entry.
                uint32_t id = CovertModuleID(id_text);
                // The first element of an id decides its path and arguments.
                if (m_ModuleInfoMap.find(id) == m_ModuleInfoMap.end())
                    m_ModuleInfoMap[id] = new XELDModuleInfo_t{id, lib_dir + file, args ? args : ""};
                m_featureSetMap[feature_name].push_back(id);
            }
        }
    }
    if (m_featureSetMap.empty()) {
        XELD_LOG(LOG_CRIT, "No features found from the XML content");
        return false;
    }
    return true;
}

void FeatureMgr::AddHookArguments() {
    struct HookArgument {
        const char *module;
        const char *args;
    };
    const bool am = XELDPrefix::GetInstance()->GetProcessName() == "kv_am";
    const HookArgument rows[] = {
        {"libxeld_kva_rtscan.so", "rtscan_hook_enable=0"},
        {"libxeld_bmadapter.so", "bm_hook_enable=1"},
        {"libxeld_nhadapter.so", am ? "nh_hook_enable=-1" : "nh_hook_enable=1"},
    };
    const std::string lib_dir = XELDPrefix::GetInstance()->GetLibDir();
    // The path is built as in ReadFeatureSetMapping because UpdateModuleArgs compares it whole. A
    // module that the mapping lacks is left out; one with "a=1" ends up with
    // "a=1,bm_hook_enable=1".
    for (const HookArgument &row : rows) UpdateModuleArgs(lib_dir + row.module, row.args);
}

// Needs the mapping loaded first, since overrides go only to modules already in the map. The
// result is true whatever the file holds: a bad line costs only itself.
bool FeatureMgr::ParseArgumentFile(const char *path) {
    if (!path) return true;
    // Only a regular file is read: a FIFO in the ini file's place hung the daemon's start.
    int not_regular = 0;
    std::unique_ptr<FILE, int (*)(FILE *)> file(xeld_fopen_regular(path, "r", &not_regular), fclose);
    if (not_regular) XELD_LOG(LOG_ERR, "%s is not a regular file: no argument overrides", path);
    if (!file) return true;  // no ini file is no override
    // A line is read up to the longest that can matter (a module path and the argument text that
    // counts) and a byte for its CR: a longer one was buffered whole, at any length.
    const size_t longest = PATH_MAX + 1 + XELD_ARGS_MAX_LENGTH;
    // The extra byte kept lets the CR of a line of exactly longest bytes be seen. The length
    // counts the whole line even when its text was cut.
    XeldLineReader reader(file.get(), longest + 1, XeldLineReader::kLf);
    XeldLineReader::Line read;
    for (unsigned long number = 1; reader.Next(&read); number++) {
        // The length is tested first because back() of a cut text is not the line's last byte. A
        // line of longest bytes and a CR comes down to longest and is taken; longest + 1 bytes
        // without a CR are skipped.
        std::string &line = read.text;
        // A CRLF end, as the main line's reader takes it.
        if (read.length <= longest + 1 && !line.empty() && line.back() == '\r') {
            line.pop_back();
            read.length--;
        }
        if (read.length > longest) {
            XELD_LOG(LOG_WARNING, "Argument line %lu is longer than %zu bytes: skipped", number, longest);
            continue;
        }
        // Splits at the first '=', so the arguments may hold more: "/lib/a.so=x=1" gives the path
        // "/lib/a.so" and the arguments "x=1".
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 == line.size()) {
            XELD_LOG(LOG_WARNING, "Parse argument line failed: \"%s\"", line.c_str());
            continue;
        }
        const std::string name = line.substr(0, eq);
        const std::string args = line.substr(eq + 1);
        UpdateModuleArgs(name, args);
        XELD_LOG(LOG_DEBUG, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
    }
    if (reader.stopped())
        XELD_LOG(LOG_WARNING, "%s: a stop is asked, reading ended after %zu bytes", path, reader.bytes_read());
    return true;
}

void FeatureMgr::UpdateModuleArgs(const std::string &path, const std::string &args) {
    for (auto &entry : m_ModuleInfoMap) {
        XELDModuleInfo_t *module = entry.second;
        if (module->path != path) continue;
        // Nothing is replaced: "a=1" and then "b=2" give "a=1,b=2", and a key given twice stands
        // twice, in the order of the calls.
        module->args = module->args.empty() ? args : module->args + "," + args;
        return;
    }
}

// Base 16 takes an optional "0x": "1F" and "0x1F" give 31. Text after the digits is logged, and
// the digits before it still make the id.
uint32_t FeatureMgr::CovertModuleID(const char *text) {
    char *end = NULL;
    uint32_t id = (uint32_t)strtoul(text, &end, 16);  // the low 32 bits
    if (*end)
        XELD_LOG(LOG_ERR, "Covert plugin ID failed: moduleIDString=%s", text);
    else
        XELD_LOG(LOG_DEBUG, "Covert module ID from %s to %u", text, id);
    return id;
}

void FeatureMgr::Dump() {
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() {
    XELD_LOG(LOG_DEBUG, ">>> %s(), m_featureSetMap.size()=%lu", __func__,
             (unsigned long)m_featureSetMap.size());
    for (const auto &feature : m_featureSetMap) {
        XELD_LOG(LOG_DEBUG, "  Feature %s contains modules:", feature.first.c_str());
        for (uint32_t id : feature.second) XELD_LOG(LOG_DEBUG, "    Module ID: 0x%08x", id);
    }
    XELD_LOG(LOG_DEBUG, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap() {
    XELD_LOG(LOG_DEBUG, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__,
             (unsigned long)m_ModuleInfoMap.size());
    for (const auto &entry : m_ModuleInfoMap) {
        const XELDModuleInfo_t *module = entry.second;
        XELD_LOG(LOG_DEBUG, "  Module ID=0x%08x, Name=%s, Args=%s", module->id, module->path.c_str(),
                 module->args.c_str());
    }
    XELD_LOG(LOG_DEBUG, "<<< %s()", __func__);
}

bool FeatureMgr::GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) {
    // Copies are added behind what modules already holds, and they stay valid after
    // ClearModuleInfoMap deletes the entries.
    for (const auto &entry : m_ModuleInfoMap) modules.push_back(*entry.second);
    return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, XELDModuleInfo_t &module) {
    auto it = m_ModuleInfoMap.find(id);
    if (it == m_ModuleInfoMap.end()) return false;
    module = *it->second;
    return true;
}

// Both vectors change: features gains the kAlwaysActive names, and ids keeps what it held.
// Features that share a module give its id once: the lists 3, 1 and 2, 3 with ids empty end as 1,
// 2, 3.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                             std::vector<uint32_t> &ids) {
    for (const char *name : kAlwaysActive) features.push_back(name);
    for (const std::string &name : features) {
        auto feature = m_featureSetMap.find(name);
        if (feature == m_featureSetMap.end()) continue;
        for (uint32_t id : feature->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

void FeatureMgr::ClearFeatureSetMap() {
    XELD_LOG(LOG_DEBUG, "m_featureSetMap.size()=%lu", (unsigned long)m_featureSetMap.size());
    for (const auto &feature : m_featureSetMap)
        XELD_LOG(LOG_DEBUG, "Erasing feature %s", feature.first.c_str());
    m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap() {
    XELD_LOG(LOG_DEBUG, "m_moduleInfoMap.size()=%lu", (unsigned long)m_ModuleInfoMap.size());
    for (const auto &entry : m_ModuleInfoMap) {
        XELD_LOG(LOG_DEBUG, "Erasing module info key=0x%08x", entry.first);
        // The map owns the entries made with new in ReadFeatureSetMapping, and clear() would drop
        // the pointers alone.
        delete entry.second;
    }
    m_ModuleInfoMap.clear();
}
