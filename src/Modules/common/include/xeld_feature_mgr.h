// The feature manager: reads the enciphered feature-set mapping file into two tables, module id ->
// module description and feature name -> module ids, which the module manager asks for the module
// list and for the ids of the active features. The tables are written only at start, on the main
// thread before any module runs, and only read afterwards.
#pragma once

#ifdef __cplusplus
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "xeld_export.h"

typedef int32_t KVA_RUNNING_PLATFORM;

// One module of the feature map.
struct XELDModuleInfo_t {
    uint32_t id;
    std::string path;  // library directory + the module's shared-object name
    std::string args;  // comma-separated key=value pairs, ini overrides appended
};

class XELD_API FeatureMgr {
public:
    static const char FeatureCfg[];  // "feature_set_mapping.cfg", in the working directory

    static FeatureMgr *GetInstance();
    virtual ~FeatureMgr();

    bool Init(KVA_RUNNING_PLATFORM platform, bool hook_support);
    bool LoadFeatureSetMappingFile();
    // Lines "<library directory><module file>=<arguments>" append to that module's arguments.
    bool ParseArgumentFile(const char *path);

    void Dump();
    void DumpFeatureSetMap();
    void DumpModuleInfoMap();

    // Appends a copy of every module description, ascending by id.
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules);
    bool GetModuleInfoByModuleID(uint32_t id, XELDModuleInfo_t &module);
    // Appends "CORE" and "TEST" to features, then gives the sorted ids of all their modules.
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids);

    uint32_t CovertModuleID(const char *text);
    void UpdateModuleArgs(const std::string &path, const std::string &args);

    void ClearFeatureSetMap();
    void ClearModuleInfoMap();

    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

private:
    FeatureMgr();
    bool ReadFeatureSetMapping(const char *xml, size_t length);
    void AddHookArguments();

    bool hook_support_;
    KVA_RUNNING_PLATFORM platform_;
    std::map<uint32_t, XELDModuleInfo_t *> m_ModuleInfoMap;  // owns its descriptions
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};
#endif
