// The process-chain stand-in: the chain of the test's own process from /proc, a missing process,
// and the JSON file a setting names.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "xeld_log_capture.h"
#include "xeld_process_chain.h"
#include "xeld_test_util.h"

namespace {

// Checks the cJSON tree that GetProcessChain hands to its caller, who must free it; Chain does so
// through this deleter. The order of a real chain is compared with getpid, getppid and a separate
// read of /proc. Failures must give null and one error line each.
struct ChainDelete {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using Chain = std::unique_ptr<cJSON, ChainDelete>;

// The command name in stat may itself hold spaces and brackets, so parsing starts after the last
// ')': "12 (a) b) S 7" gives state S and parent 7. An unreadable file leaves an empty text and the
// answer 0.
uint32_t ParentInProc(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned int ppid = 0;
    char state;
    sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %u", &state, &ppid);
    return ppid;
}

TEST(ProcessChain, OwnProcessThenEachParent) {
    Chain chain(GetProcessChain((uint32_t)getpid(), 1, 2));
    ASSERT_NE(nullptr, chain);
    cJSON *list = cJSON_GetObjectItemCaseSensitive(chain.get(), "process_chain_info");
    ASSERT_TRUE(cJSON_IsArray(list));
    ASSERT_GE(cJSON_GetArraySize(list), 2);

    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    cJSON *first = cJSON_GetArrayItem(list, 0);
    EXPECT_EQ(getpid(), cJSON_GetObjectItem(first, "pid")->valueint);
    EXPECT_STREQ(self, cJSON_GetStringValue(cJSON_GetObjectItem(first, "path")));
    EXPECT_EQ(getppid(), cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "pid")->valueint);

    // A parent of 0 means nothing is above this process, so the chain was not cut short.
    cJSON *last = cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1);
    EXPECT_EQ(0u, ParentInProc(cJSON_GetObjectItem(last, "pid")->valueint));  // the first ancestor
}

TEST(ProcessChain, AMissingProcessGivesNull) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from running the test program's exit handlers or flushing its copied
    // output buffers.
    if (child == 0) _exit(0);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));  // reaped: the pid names no process now
    LogCapture log;
    EXPECT_EQ(nullptr, GetProcessChain((uint32_t)child, 0, 0));
    EXPECT_EQ(nullptr, GetProcessChain(0, 0, 0));
    EXPECT_EQ(2u, log.Count(LOG_ERR, "[ProcessChain] "));
}

TEST(ProcessChain, ASettingNamesTheJsonReturned) {
    xeld_test::TempDir dir;
    const std::string text = R"({"process_chain_info":[{"pid":7,"path":"/bin/seven"}],"other":1})";
    xeld_test::WriteFile(dir / "chain.json", text);
    xeld_test::WriteFile(dir / "broken.json", "{\"process_chain_info\":[");

    setenv("XELD_PROCESS_CHAIN_FILE", (dir / "chain.json").c_str(), 1);
    // Pid 1 is asked for but the file describes pid 7, so a match proves the file replaced the
    // lookup.
    Chain chain(GetProcessChain(1, 0, 0));
    ASSERT_NE(nullptr, chain);
    char *printed = cJSON_PrintUnformatted(chain.get());
    EXPECT_EQ(text, printed);
    free(printed);

    LogCapture log;
    for (const char *name : {"broken.json", "missing.json"}) {
        setenv("XELD_PROCESS_CHAIN_FILE", (dir / name).c_str(), 1);
        // Neither a parse error nor an absent file falls back to the real chain of pid 1.
        EXPECT_EQ(nullptr, GetProcessChain(1, 0, 0)) << name;
    }
    EXPECT_EQ(2u, log.Count(LOG_ERR, "[ProcessChain] "));
    unsetenv("XELD_PROCESS_CHAIN_FILE");
}

}  // namespace
