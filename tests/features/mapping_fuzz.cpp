// Fuzz target of the feature-set mapping reader. The input is one option byte (bit 0: platform 1,
// bit 1: hook support) and the plain mapping document, which is enciphered here: mutations then
// reach the XML and the tables, and the real load path (file, key, cipher) runs on every input.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xeld_content_mgr.h"
#include "xeld_feature_mgr.h"
#include "xeld_log.h"

namespace {

std::string work_dir;
std::string key_path;

void RemoveWorkDir() {
    unlink((work_dir + "/" + FeatureMgr::FeatureCfg).c_str());
    unlink(key_path.c_str());
    rmdir(work_dir.c_str());
}

// The mapping file lives in the current directory; libFuzzer's own paths may be relative to the
// directory it was started in, so each input goes there and back.
class InWorkDir {
public:
    InWorkDir() : home_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (home_ < 0 || chdir(work_dir.c_str()) != 0) abort();
    }
    ~InWorkDir() {
        if (fchdir(home_) != 0) abort();
        close(home_);
    }

private:
    int home_;
};

bool WriteMappingFile(const uint8_t *plain, size_t size) {
    std::vector<unsigned char> cipher(size + 32);
    int32_t length = 0;
    if (!ContentMgr::GetInstance()->EncryptContentAES256GCM(plain, (int32_t)size, cipher.data(), &length))
        return false;
    FILE *f = fopen(FeatureMgr::FeatureCfg, "wb");
    if (!f) return false;
    bool written = fwrite(cipher.data(), 1, (size_t)length, f) == (size_t)length;
    return fclose(f) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xeld_log_mask = 0;  // lines would go to standard error, one per element
    char dir[] = "/tmp/xeld-mapping-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    work_dir = dir;
    key_path = work_dir + "/content.key";
    atexit(RemoveWorkDir);
    FILE *key = fopen(key_path.c_str(), "wb");
    if (!key) abort();
    for (int i = 0; i < ContentMgr::KeyFileSize; i++) fputc(i * 13 + 1, key);
    fclose(key);
    if (chmod(key_path.c_str(), 0600) != 0) abort();
    xeld_content_key_file = key_path.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    InWorkDir in_work_dir;
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->ClearFeatureSetMap();
    features->ClearModuleInfoMap();
    features->Init(data[0] & 1, (data[0] & 2) != 0);
    if (!WriteMappingFile(data + 1, size - 1)) abort();
    if (!features->LoadFeatureSetMappingFile()) return 0;
    std::vector<XELDModuleInfo_t> modules;
    features->GetModuleInfoList(modules);
    std::vector<std::string> names = {"AM"};
    std::vector<uint32_t> ids;
    features->GetModuleIDByActiveFeatures(names, ids);
    features->Dump();
    return 0;
}
