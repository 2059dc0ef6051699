// Fixture of the content and feature manager tests: a private install root (XELD_ROOT) with its
// library and working directories, the working directory as current directory, and a key file at
// its default place in the library directory. Every test case runs in its own process, so the
// root is read fresh by each.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xeld_content_mgr.h"
#include "xeld_log_capture.h"
#include "xeld_prefix.h"
#include "xeld_test_util.h"

// The install root is read once per process.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace xeld_test {

// 32 key bytes and the 16-byte IV array.
inline std::string SampleKey(unsigned char seed = 1) {
    std::string key(ContentMgr::KeyFileSize, '\0');
    for (size_t i = 0; i < key.size(); i++) key[i] = (char)(seed * 37 + i * 11);
    return key;
}

inline void WriteKeyFile(const std::string &path, const std::string &bytes, mode_t mode = 0600) {
    WriteFile(path, bytes);
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// The plain text enciphered with the content manager under the current key file.
inline void WriteContentFile(const std::string &path, const std::string &plain) {
    std::vector<unsigned char> out(plain.size() + 32);
    int32_t length = 0;
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptContentAES256GCM(
        (const unsigned char *)plain.data(), (int32_t)plain.size(), out.data(), &length));
    ASSERT_EQ((int32_t)plain.size(), length);
    WriteFile(path, std::string((const char *)out.data(), (size_t)length));
}

class InstallRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XELD_ROOT", root_.path().c_str(), 1);
        XELDPrefix *prefix = XELDPrefix::GetInstance();
        lib_dir_ = prefix->GetLibDir();
        work_dir_ = prefix->GetWorkDir();
        ASSERT_EQ(0, g_mkdir_with_parents(lib_dir_.c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents(work_dir_.c_str(), 0755));
        ASSERT_EQ(0, chdir(work_dir_.c_str()));
        key_file_ = lib_dir_ + "content.key";
        WriteKeyFile(key_file_, SampleKey());
    }

    TempDir root_;
    std::string lib_dir_;   // with its trailing "/"
    std::string work_dir_;
    std::string key_file_;
};

}  // namespace xeld_test
