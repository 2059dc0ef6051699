// Engine versions: a map from library file name to version text, only added to or replaced, and
// its copy into "engines.xml". The map has its own lock, so any thread may record a version.
#include "scanctrl_engine_versions.h"

#include <tinyxml2.h>

#include <map>
#include <mutex>
#include <string>

#include "WenloUtil.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"

namespace {

struct VersionTable {
    std::mutex mutex;
    std::map<std::string, std::string> versions;
};

VersionTable &Table() {
    static VersionTable table;
    return table;
}

void Record(const char *soname, const char *version) {
    VersionTable &table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.versions[soname] = version;
}

}  // namespace

const char *SetScanEngineVersion(const char *text) {
    if (text) Record(SCTRL_SCAN_ENGINE_SONAME, text);
    return text;
}

void WriteEngineVersions(void) {
    char wenlo_version[128];
    if (WenloUtil::GetInstance()->GetVersion(wenlo_version, sizeof wenlo_version))
        Record(SCTRL_FILTER_ENGINE_SONAME, wenlo_version);

    // Read and written only as a regular file, never through a link: a FIFO there hung the start.
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLError rc = tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    if (FILE *in = xeld_fopen_regular(SCTRL_ENGINE_LIST_FILE, "r", nullptr)) {
        rc = doc.LoadFile(in);
        fclose(in);
    }
    if (rc != tinyxml2::XML_SUCCESS) {
        XELD_LOG(LOG_ERR, "Parse engines.xml failed, rc=%d", (int)rc);
        return;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (!root || std::string(root->Name()) != "Engines") {
        XELD_LOG(LOG_ERR, "Invalid root element");
        return;
    }
    {
        VersionTable &table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (tinyxml2::XMLElement *engine = root->FirstChildElement(); engine;
             engine = engine->NextSiblingElement()) {
            const char *soname = engine->Attribute("soname");
            if (!soname) continue;
            auto found = table.versions.find(soname);
            if (found != table.versions.end()) engine->SetAttribute("version", found->second.c_str());
        }
    }
    rc = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    if (FILE *out = xeld_fopen_regular(SCTRL_ENGINE_LIST_FILE, "w", nullptr)) {
        rc = doc.SaveFile(out, false);
        if (fclose(out) != 0 && rc == tinyxml2::XML_SUCCESS) rc = tinyxml2::XML_ERROR_FILE_READ_ERROR;
    }
    if (rc != tinyxml2::XML_SUCCESS) XELD_LOG(LOG_ERR, "Save engines.xml failed, rc=%d", (int)rc);
}
