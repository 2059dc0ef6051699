// Fixtures of the metadata inventory tests: the records of one query over a real file, digests as
// text, and the stand-in scan engine's trace, through which a test sees contexts made and ended.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kvinveng.h"
#include "xeld_test_util.h"

namespace metainv_test {

// The input, output and user context of one query; the texts live as long as the object.
class MetaQuery {
public:
    MetaQuery(const std::string &path, uint32_t query_flags, const std::string &vm_id = "vm-1")
        : path_(path), vm_id_(vm_id) {
        input.vm_id = vm_id_.c_str();
        input.path = path_.c_str();
        input.query_flags = query_flags;
    }
    MetaQuery(const MetaQuery &) = delete;
    MetaQuery &operator=(const MetaQuery &) = delete;

    std::string Md5() const { return xeld_test::Hex(output.md5, sizeof output.md5); }
    std::string Sha1() const { return xeld_test::Hex(output.sha1, sizeof output.sha1); }
    std::string Sha256() const { return xeld_test::Hex(output.sha256, sizeof output.sha256); }
    std::string PathSha1() const { return xeld_test::Hex(output.path_sha1, sizeof output.path_sha1); }

    metadata_input_s input = {};
    metadata_output_s output = {};
    metadata_user_context_s context = {};

private:
    std::string path_;
    std::string vm_id_;
};

// The stand-in engine writes a line per call into the file while the object lives.
class EngineTrace {
public:
    explicit EngineTrace(const std::string &path) : path_(path) { setenv("XELD_SK_TRACE", path_.c_str(), 1); }
    ~EngineTrace() { unsetenv("XELD_SK_TRACE"); }
    EngineTrace(const EngineTrace &) = delete;
    EngineTrace &operator=(const EngineTrace &) = delete;

    // Lines of one call ("SKQuit"), or of that call on one context.
    std::vector<std::string> Calls(const std::string &name) const { return xeld_test::Grep(path_, name + " "); }
    size_t Quits(int64_t context) const {
        return xeld_test::Grep(path_, "SKQuit ctx=" + std::to_string(context) + " rc=0").size();
    }

private:
    std::string path_;
};

// An environment setting for the life of a block; an empty value leaves it unset.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (!value.empty()) setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
};

}  // namespace metainv_test
