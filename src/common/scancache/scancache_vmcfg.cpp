// Per-guest scan-cache settings: key text (VM id, "/" and the kind as "%2d") -> reference-counted
// setting. Every reference-count change happens under the registry's mutex, which is never held
// together with a cache's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>

#include "scancache_digest.h"
#include "scancache_internal.h"
#include "xeld_alloc.h"
#include "xeld_lock.h"
#include "xeld_log.h"

namespace {

// Never destroyed: scanning threads may still look settings up while the process exits.
struct VmConfigRegistry {
    LockMutex mutex;
    std::map<std::string, scancache_vmconfig_s *> settings;
};

VmConfigRegistry &Registry() {
    static VmConfigRegistry *registry = new VmConfigRegistry();
    return *registry;
}

// The "/%2d" part of the key.
struct KindSuffix {
    char text[16];
    explicit KindSuffix(scancache_type_t type) { snprintf(text, sizeof text, "/%2d", type); }
};

void FreeSetting(scancache_vmconfig_s *setting) {
    free(setting->key);
    free(setting);
}

// Under the registry's mutex.
void DropReference(scancache_vmconfig_s *setting) {
    if (setting && --setting->refcount == 0) FreeSetting(setting);
}

scancache_vmconfig_s *NewSetting(const char *uuid, scancache_type_t type, uint32_t policy_id,
                                 uint32_t tenant_id, const unsigned char *digest) {
    const KindSuffix suffix(type);
    const size_t size = strlen(uuid) + strlen(suffix.text) + 1;
    scancache_vmconfig_s *setting =
        static_cast<scancache_vmconfig_s *>(xeld_calloc(1, sizeof *setting));
    char *key = static_cast<char *>(xeld_calloc(1, size));
    if (!setting || !key) {
        free(setting);
        free(key);
        return nullptr;
    }
    snprintf(key, size, "%s%s", uuid, suffix.text);
    setting->refcount = 1;
    setting->key = key;
    setting->policy_id = policy_id;
    memcpy(setting->id_digest, digest, sizeof setting->id_digest);
    setting->tenant_id = tenant_id;
    return setting;
}

}  // namespace

void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id,
                          uint32_t tenant_id, const char *id) {
    if (!uuid) {
        XELD_LOG(LOG_ERR, "set config without a VM id");
        return;
    }
    if (!id) id = "";
    unsigned char digest[Sha256::kSize];
    Sha256 sha;
    sha.UpdateValue(policy_id);
    sha.UpdateValue(tenant_id);
    sha.Update(id, strlen(id));
    if (!sha.Final(digest)) return;

    scancache_vmconfig_s *setting = NewSetting(uuid, type, policy_id, tenant_id, digest);
    if (!setting) {
        XELD_LOG(LOG_CRIT, "can't alloc vmconfig");
        return;
    }
    XELD_LOG(LOG_NOTICE, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", uuid, type,
             policy_id, tenant_id, KindSuffix(type).text, id);

    VmConfigRegistry &registry = Registry();
    ScopeLock lock(&registry.mutex);
    try {
        scancache_vmconfig_s *&slot = registry.settings[setting->key];
        DropReference(slot);
        slot = setting;
    } catch (const std::bad_alloc &) {
        XELD_LOG(LOG_CRIT, "can't alloc vmconfig");
        FreeSetting(setting);
    }
}

scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type) {
    if (!uuid) return nullptr;
    std::string key;
    try {
        key = std::string(uuid) + KindSuffix(type).text;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    VmConfigRegistry &registry = Registry();
    auto found = registry.settings.find(key);
    if (found == registry.settings.end() || !found->second) return nullptr;
    XELD_LOG(LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, type,
             found->second->policy_id);
    return found->second;
}

scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type) {
    ScopeLock lock(&Registry().mutex);
    scancache_vmconfig_s *setting = scancache_vm_cfg_get_(uuid, type);
    if (setting) setting->refcount++;
    return setting;
}

void scancache_vm_cfg_put(scancache_vmconfig_s *setting) {
    if (!setting) return;
    ScopeLock lock(&Registry().mutex);
    DropReference(setting);
}
