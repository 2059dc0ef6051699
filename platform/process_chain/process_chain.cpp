// Stand-in process-chain provider: walks /proc from the process to its first ancestor; the
// setting XELD_PROCESS_CHAIN_FILE names a JSON file returned instead (read at each call).
#include "xeld_process_chain.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "xeld_log.h"

#define TRACE(fmt, ...) XELD_LOG(LOG_DEBUG, "[ProcessChain] " fmt, ##__VA_ARGS__)
#define TRACE_ERR(fmt, ...) XELD_LOG(LOG_ERR, "[ProcessChain] " fmt, ##__VA_ARGS__)

namespace {

constexpr int kMaxDepth = 64;  // a guard against a loop while processes come and go

// The parent's pid from /proc/<pid>/stat (the field after the command's closing parenthesis).
bool ParentOf(uint32_t pid, uint32_t *parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    unsigned int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2) return false;
    *parent = ppid;
    return true;
}

// The image path, empty when it cannot be read (another user's process).
std::string ImageOf(uint32_t pid) {
    char path[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, (size_t)n) : std::string();
}

cJSON *FromFile(const char *file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        TRACE_ERR("cannot read %s", file);
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    cJSON *chain = cJSON_Parse(text.str().c_str());
    if (!chain) TRACE_ERR("%s is no JSON", file);
    return chain;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) cJSON *GetProcessChain(uint32_t pid, uint64_t a,
                                                                          uint64_t b) {
    TRACE("GetProcessChain(%u, %llu, %llu)", pid, (unsigned long long)a, (unsigned long long)b);
    if (const char *file = getenv("XELD_PROCESS_CHAIN_FILE")) return FromFile(file);

    uint32_t parent = 0;
    if (pid == 0 || !ParentOf(pid, &parent)) {
        TRACE_ERR("GetProcessChain(): no process %u", pid);
        return nullptr;
    }
    cJSON *chain = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(chain, "process_chain_info");
    if (!list) {
        cJSON_Delete(chain);
        return nullptr;
    }
    uint32_t current = pid;
    for (int depth = 0; depth < kMaxDepth; depth++) {
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddNumberToObject(entry, "pid", current);
        cJSON_AddStringToObject(entry, "path", ImageOf(current).c_str());
        cJSON_AddItemToArray(list, entry);
        if (parent == 0 || parent == current) break;
        current = parent;
        if (!ParentOf(current, &parent)) break;  // the parent ended meanwhile
    }
    return chain;
}
