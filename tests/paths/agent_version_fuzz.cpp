// Fuzz target: the agent version text, as the agent version file and a configuration carry it.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "xeld_agent_version.h"
#include "xeld_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xeld_log_mask = 0;  // rejected texts would log a line each
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    AgentVersion *version = AgentVersion::GetInstance();
    if (version->SetAgentVersion(text.c_str())) {
        std::string stored;
        version->GetAgentFullVersionString(stored);
        if (stored != text.c_str()) __builtin_trap();
    }
    return 0;
}
