// Per-guest scan-cache settings: key text (VM id, "/" and the kind as "%2d") -> reference-counted
// setting. Readers share the registry's lock and writers hold it alone; it is never held together
// with a cache's mutex. Reference counts change atomically: the registry's own reference is dropped
// only under its write lock, so a reader that finds a setting under the read lock always finds it
// alive, and the last put, wherever it happens, frees it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <string_view>

#include "scancache_borrow.h"
#include "scancache_digest.h"
#include "scancache_internal.h"
#include "xeld_alloc.h"
#include "xeld_lock.h"
#include "xeld_log.h"

namespace {

// Never destroyed: scanning threads may still look settings up while the process exits. Looked up
// by a view of the key, so that a lookup allocates nothing.
struct VmConfigRegistry {
    LockRW lock;
    std::map<std::string, scancache_vmconfig_s *, std::less<>> settings;
    uint64_t generation = 0;  // moves with every change, under the write lock; read atomically
};

VmConfigRegistry &Registry() {
    static VmConfigRegistry *registry = new VmConfigRegistry();
    return *registry;
}

// The "/%2d" part of the key; the kinds in use are written without the formatter.
struct KindSuffix {
    char text[16];
    explicit KindSuffix(scancache_type_t type) {
        if (type >= 0 && type <= 9) {
            const char digits[] = {'/', ' ', static_cast<char>('0' + type), '\0'};
            memcpy(text, digits, sizeof digits);
        } else {
            snprintf(text, sizeof text, "/%2d", type);
        }
    }
};

// The key text of a VM id and kind, in place when it is short.
class SettingKey {
public:
    SettingKey(const char *uuid, scancache_type_t type) {
        const KindSuffix suffix(type);
        const size_t uuid_size = strlen(uuid), suffix_size = strlen(suffix.text);
        if (uuid_size + suffix_size < sizeof short_) {
            memcpy(short_, uuid, uuid_size);
            memcpy(short_ + uuid_size, suffix.text, suffix_size);
            view_ = std::string_view(short_, uuid_size + suffix_size);
        } else {
            long_ = std::string(uuid) + suffix.text;  // may throw std::bad_alloc
            view_ = long_;
        }
    }
    std::string_view view() const { return view_; }

private:
    char short_[128];
    std::string long_;
    std::string_view view_;
};

void FreeSetting(scancache_vmconfig_s *setting) {
    free(setting->key);
    free(setting);
}

void DropReference(scancache_vmconfig_s *setting) {
    if (setting && __atomic_sub_fetch(&setting->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        FreeSetting(setting);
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
    ScopeRWLock lock(&registry.lock, ScopeRWLock::kWrite);
    try {
        scancache_vmconfig_s *&slot = registry.settings[setting->key];
        DropReference(slot);
        slot = setting;
        __atomic_add_fetch(&registry.generation, 1, __ATOMIC_RELEASE);
    } catch (const std::bad_alloc &) {
        XELD_LOG(LOG_CRIT, "can't alloc vmconfig");
        FreeSetting(setting);
    }
}

scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type) {
    if (!uuid) return nullptr;
    VmConfigRegistry &registry = Registry();
    decltype(registry.settings)::iterator found;
    try {
        const SettingKey key(uuid, type);
        found = registry.settings.find(key.view());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (found == registry.settings.end() || !found->second) return nullptr;
    XELD_LOG(LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, type,
             found->second->policy_id);
    return found->second;
}

scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type) {
    ScopeRWLock lock(&Registry().lock, ScopeRWLock::kRead);
    scancache_vmconfig_s *setting = scancache_vm_cfg_get_(uuid, type);
    if (setting) __atomic_add_fetch(&setting->refcount, 1, __ATOMIC_RELAXED);
    return setting;
}

void scancache_vm_cfg_put(scancache_vmconfig_s *setting) { DropReference(setting); }

namespace {

// A borrowed setting's key; a VM id of sizeof uuid characters or more is not borrowed.
struct BorrowKey {
    int32_t type;
    uint32_t size;
    char uuid[120];
    bool operator==(const BorrowKey &other) const {
        return type == other.type && size == other.size && memcmp(uuid, other.uuid, size) == 0;
    }
};

uint64_t NoResets() { return 0; }

typedef Borrowed<scancache_vmconfig_s, BorrowKey, scancache_vm_cfg_put, NoResets> BorrowedSettings;

}  // namespace

scancache_vmconfig_s *scancache_vm_cfg_borrow(const char *uuid, scancache_type_t type, bool *owned) {
    *owned = false;
    BorrowKey key;
    const size_t size = uuid ? strlen(uuid) : sizeof key.uuid;
    if (size >= sizeof key.uuid) {
        scancache_vmconfig_s *setting = scancache_vm_cfg_get(uuid, type);
        *owned = setting != nullptr;
        return setting;
    }
    key.type = type;
    key.size = static_cast<uint32_t>(size);
    memcpy(key.uuid, uuid, size);
    static thread_local BorrowedSettings mine __attribute__((tls_model("initial-exec")));
    const uint64_t generation = __atomic_load_n(&Registry().generation, __ATOMIC_ACQUIRE);
    scancache_vmconfig_s *setting = mine.Find(generation, 0, key);
    if (setting) {
        XELD_LOG(LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, type, setting->policy_id);
        return setting;
    }
    setting = scancache_vm_cfg_get(uuid, type);
    if (setting) mine.Keep(key, setting);
    return setting;
}
