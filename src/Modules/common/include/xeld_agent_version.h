// The version of the agent the daemon serves: read at start from the agent version file and set by
// the agent bridge on every global configuration. Every access to the text and the numbers takes
// the object's lock; parsing happens before it.
#pragma once

#ifdef __cplusplus
#include <stdint.h>

#include <string>

#include "xeld_export.h"
#include "xeld_lock.h"

class XELD_API AgentVersion {
public:
    static AgentVersion *GetInstance();
    virtual ~AgentVersion();

    // Reads "%d.%d.%d.%d" from the start of text; what follows the fourth number is not looked
    // at. An invalid text sets the numbers to 0; no text leaves them alone.
    static bool TearDownVersionString(const char *text, uint32_t *a, uint32_t *b, uint32_t *c,
                                      uint32_t *d);
    bool SetAgentVersion(const char *text);
    // The first white-space-delimited word of XELDPrefix::GetAgentVersionFilePath().
    bool ReadAgentVersionFromFile();
    bool GetAgentFullVersionString(std::string &out);
    bool GetAgentVersionIntegers(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d);
    void DumpAgentVersion();

    AgentVersion(const AgentVersion &) = delete;
    AgentVersion &operator=(const AgentVersion &) = delete;

private:
    AgentVersion();
    void Store(const char *text, const uint32_t numbers[4]);

    std::string version_;
    uint32_t numbers_[4];
    LockMutex lock_;
};
#endif
