// The agent version singleton and the parser of the agent version file's text.
#include "xeld_agent_version.h"

#include <stdio.h>

#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"

// Built on first use and never destroyed: threads still running while the process exits (the
// log writer, an agent connection when the stop watchdog ends the process) may still use it.
AgentVersion *AgentVersion::GetInstance() {
    static AgentVersion *instance = new AgentVersion();
    return instance;
}

AgentVersion::AgentVersion() : version_("0.0.0.0"), numbers_{0, 0, 0, 0} {}

AgentVersion::~AgentVersion() {}

bool AgentVersion::TearDownVersionString(const char *text, uint32_t *a, uint32_t *b, uint32_t *c,
                                         uint32_t *d) {
    if (!text || !*text) {
        XELD_LOG(LOG_ERR, "Invalid agent version string format: empty string");
        return false;
    }
    if (sscanf(text, "%u.%u.%u.%u", a, b, c, d) == 4) return true;
    XELD_LOG(LOG_ERR, "Inavlid agent version string format: %s", text);
    *a = *b = *c = *d = 0;
    return false;
}

void AgentVersion::Store(const char *text, const uint32_t numbers[4]) {
    ScopeLock guard(&lock_);
    version_ = text;
    for (int i = 0; i < 4; i++) numbers_[i] = numbers[i];
}

bool AgentVersion::SetAgentVersion(const char *text) {
    uint32_t n[4];
    if (!TearDownVersionString(text, &n[0], &n[1], &n[2], &n[3])) return false;
    Store(text, n);
    return true;
}

bool AgentVersion::ReadAgentVersionFromFile() {
    std::string path = XELDPrefix::GetInstance()->GetAgentVersionFilePath();
    FILE *f = xeld_fopen_regular(path.c_str(), "r", nullptr);  // a FIFO there hung the start
    if (!f) return false;
    // The agent writes the text followed by a NUL byte; %s keeps it, the C text ends there.
    char word[256] = "";
    int got = fscanf(f, "%255s", word);
    fclose(f);
    if (got != 1 || !word[0]) return false;
    return SetAgentVersion(word);
}

bool AgentVersion::GetAgentFullVersionString(std::string &out) {
    ScopeLock guard(&lock_);
    out = version_;
    return true;
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
    ScopeLock guard(&lock_);
    *a = numbers_[0];
    *b = numbers_[1];
    *c = numbers_[2];
    *d = numbers_[3];
    return true;
}

void AgentVersion::DumpAgentVersion() {
    std::string version;
    GetAgentFullVersionString(version);
    XELD_LOG(LOG_NOTICE, "Agent Version is %s", version.c_str());
}
