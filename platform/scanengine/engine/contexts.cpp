// Contexts of the stand-in engine and everything kept in them: settings, callbacks, extension
// tables; the engine-wide settings; the version and telemetry calls. Handles are never reused,
// so a quit handle stays unknown; a context lives on while a call that found it still runs.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <unordered_map>

#include "engine.h"

namespace sk {
namespace {

// Every call looks its context up, and scans on many threads each make and quit a private context:
// the table is split by handle into shards with a lock each, so those calls rarely meet.
struct Shard {
    // Guards the map alone; what a context holds is guarded by its own mutex. No function here
    // holds a shard lock and a context lock together, so the two cannot deadlock.
    std::mutex mutex;
    std::unordered_map<SKHandle, std::shared_ptr<Context>> contexts;
};
// Handles are handed out in sequence, so neighbours fall into different shards: handle 63 goes to
// shard 63, 64 to shard 0 and 65 to shard 1.
constexpr size_t kShards = 64;
Shard shards[kShards];
// Starts at 1 because handle 0 stands for the engine-wide settings, and in SKInit for no parent.
std::atomic<SKHandle> next_handle{1};

// The unsigned cast keeps the index within the table even for a negative handle: -1 gives 63.
Shard &shard_of(SKHandle handle) { return shards[static_cast<uint64_t>(handle) % kShards]; }

// The settings behind context 0 (only the identifier settings are engine-wide).
std::mutex engine_mutex;
Settings engine_settings;

// Process-wide counters, outside any context and its lock, hence atomic.
std::atomic<int64_t> scans{0}, detections{0};
std::atomic<int32_t> service_threads{0};

bool valid_index(int32_t index, int32_t count) { return index >= 0 && index < count; }

// Runs change on the settings of a context (0: the engine-wide ones) under their lock.
template <typename Change>
int with_settings(SKHandle handle, bool engine_wide_allowed, Change change) {
    // The code returned by change becomes the result of the call. It runs with a non-recursive
    // mutex held, so it must not come back here for the same context.
    if (handle == 0) {
        if (!engine_wide_allowed)
            return SK_RC_BAD_CONTEXT;
        std::lock_guard<std::mutex> lock(engine_mutex);
        return change(engine_settings);
    }
    // This reference keeps the context alive when another thread quits its handle before change
    // has finished.
    auto c = find_context(handle);
    if (!c)
        return SK_RC_BAD_CONTEXT;
    std::lock_guard<std::mutex> lock(c->mutex);
    // Getters pass through here as well, so a read can also make the private copy when the
    // settings are shared at that moment.
    return change(c->own_settings());
}

int copy_text(const std::string &text, char *buffer, int32_t size) {
    // The size must leave room for the terminating null: "abcd" needs 5, and with 4 the call fails
    // and the buffer stays untouched. Text is not cut short to fit.
    if (buffer == NULL || size <= 0 || text.size() >= static_cast<size_t>(size))
        return SK_RC_BAD_PARAMETER;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return SK_RC_OK;
}

// The rest of a call on slot index of a table of count slots (flags, limits, paths, extension
// tables): its chosen failure, the index check, then change under the settings' lock.
template <typename Change>
int on_slot(Call &call, SKHandle context, int32_t index, int32_t count, Change change) {
    // The order decides which error wins: an injected failure first, then a bad index, then an
    // unknown context. Since change runs last, it can use index on its table without another
    // check.
    if (int rc = call.injected())
        return call.done(rc);
    if (!valid_index(index, count))
        return call.done(SK_RC_BAD_PARAMETER);
    // Passing false refuses context 0, as slot tables belong to real contexts.
    return call.done(with_settings(context, false, change));
}

// A setting of one value (the layers, the action) within [low, high].
int set_value(const char *name, SKHandle context, int32_t value, int32_t low, int32_t high, int32_t Settings::*field) {
    Call call(name);
    call.ctx(context).num("value", value);
    if (int rc = call.injected())
        return call.done(rc);
    // Both bounds are allowed values. The check comes before the context lookup, so a value out of
    // range on an unknown context gives SK_RC_BAD_PARAMETER.
    if (value < low || value > high)
        return call.done(SK_RC_BAD_PARAMETER);
    return call.done(with_settings(context, false, [&](Settings &s) {
        s.*field = value;
        return SK_RC_OK;
    }));
}

int get_value(const char *name, SKHandle context, int32_t *value, int32_t Settings::*field) {
    Call call(name);
    call.ctx(context);
    if (int rc = call.injected())
        return call.done(rc);
    if (value == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    return call.done(with_settings(context, false, [&](Settings &s) {
        *value = s.*field;
        return SK_RC_OK;
    }));
}

// A setting that is one slot of a table of the settings (the flags, the limits).
template <typename T, size_t N>
int set_slot(const char *name, const char *key, SKHandle context, int32_t slot, T value,
             std::array<T, N> Settings::*field) {
    Call call(name);
    call.ctx(context).num(key, slot).num("value", value);
    // The slot count N is deduced from the array member itself, so the index check follows the
    // table when its size changes.
    return on_slot(call, context, slot, static_cast<int32_t>(N), [&](Settings &s) {
        (s.*field)[slot] = value;
        return SK_RC_OK;
    });
}

template <typename T, size_t N>
int get_slot(const char *name, const char *key, SKHandle context, int32_t slot, T *value,
             std::array<T, N> Settings::*field) {
    Call call(name);
    call.ctx(context).num(key, slot);
    return on_slot(call, context, slot, static_cast<int32_t>(N), [&](Settings &s) {
        // Tested inside the change, so here an unknown context is reported before a null value
        // pointer, the reverse of get_value.
        if (value == NULL)
            return SK_RC_BAD_PARAMETER;
        *value = (s.*field)[slot];
        return SK_RC_OK;
    });
}

// The four callback setters: a context keeps one of each (NULL removes it).
template <typename Callback>
int set_callback(const char *name, SKHandle context, Callback callback, Callback Settings::*field) {
    Call call(name);
    call.ctx(context).hex("callback", reinterpret_cast<uintptr_t>(callback));
    if (int rc = call.injected())
        return call.done(rc);
    return call.done(with_settings(context, false, [&](Settings &s) {
        // The pointer is stored as given and replaces the previous one. Snapshots taken earlier
        // share the older settings object, so they still see the earlier callback.
        s.*field = callback;
        return SK_RC_OK;
    }));
}

}  // namespace

// These defaults reach a context made without a parent, and the engine-wide settings. A child
// takes its parent's current flags instead, even where the parent has cleared these two.
Settings::Settings() {
    flags[SK_FLAG_PROCESS_ALL_FILES] = 1;
    flags[SK_FLAG_PROCESS_ALL_FILES_IN_ARC] = 1;
}

// Copy on write; the caller must hold the context's mutex. With a snapshot or a child sharing the
// object the count is 2 or more, so the change goes to a new copy and the others keep the old
// values. Once the count is 1, changes are made in place. A parent and child with separate mutexes
// may both see 2 and both copy, which costs a copy but loses no change.
Settings &Context::own_settings() {
    // Others take a reference only under the mutex, so a count of 1 stays 1 while it is held.
    if (settings.use_count() > 1)
        settings = std::make_shared<Settings>(*settings);
    return *settings;
}

// The reference is copied under the shard lock, so the context cannot be destroyed between lookup
// and use. An unknown or quit handle gives null.
std::shared_ptr<Context> find_context(SKHandle handle) {
    Shard &shard = shard_of(handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.contexts.find(handle);
    return found != shard.contexts.end() ? found->second : nullptr;
}

// Settings and patterns are taken under one lock, so they belong to the same moment. Sharing the
// settings pointer avoids a copy here, as a later setter makes its own through own_settings. When
// the handle is unknown, out is left as it was.
bool snapshot(SKHandle handle, Snapshot &out) {
    auto c = find_context(handle);
    if (!c)
        return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    out.settings = c->settings;
    out.patterns = c->patterns;
    return true;
}

// The shared opening of a call that works on a snapshot. The snapshot is filled only when the
// result is SK_RC_OK.
int begin(Call &call, SKHandle context, Snapshot &s) {
    if (int rc = call.injected())
        return rc;
    return snapshot(context, s) ? SK_RC_OK : SK_RC_BAD_CONTEXT;
}

void count_scan(bool detected) {
    scans++;
    if (detected)
        detections++;
}

}  // namespace sk

using namespace sk;

extern "C" {

int SKInit(int32_t reserved, const char *product, SKHandle parent, SKHandle *context) {
    Call call("SKInit");
    call.num("parent", parent).text("product", product);
    (void)reserved;
    if (int rc = call.injected())
        return call.done(rc);
    if (product == NULL || *product == '\0' || context == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    auto c = std::make_shared<Context>();
    if (parent != 0) {
        auto p = find_context(parent);
        if (!p)
            return call.done(SK_RC_BAD_CONTEXT);
        // The child shares the parent's settings object until one of them goes through
        // own_settings, after which changes on one side do not reach the other. The lock ends with
        // this block, before the shard lock is taken. Patterns are not taken over.
        std::lock_guard<std::mutex> lock(p->mutex);
        c->settings = p->settings;
    } else {
        c->settings = std::make_shared<Settings>();
    }
    c->handle = next_handle++;
    Shard &shard = shard_of(c->handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The context becomes visible to other threads here, so its settings and handle must be set
    // before this line.
    shard.contexts[c->handle] = c;
    *context = c->handle;
    return call.ctx(c->handle).done(SK_RC_OK);
}

int SKQuit(SKHandle context) {
    Call call("SKQuit");
    call.ctx(context);
    if (int rc = call.injected())
        return call.done(rc);
    std::shared_ptr<Context> gone;  // released after the table lock
    {
        Shard &shard = shard_of(context);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto found = shard.contexts.find(context);
        if (found != shard.contexts.end()) {
            // Moving the reference out leaves an empty pointer for erase, so the context, if this
            // was its last reference, is destroyed after the lock is gone and other handles of the
            // shard do not wait for it.
            gone.swap(found->second);
            shard.contexts.erase(found);
        }
    }
    // A second quit of the same handle finds nothing and returns SK_RC_BAD_CONTEXT, as does handle
    // 0.
    return call.done(gone ? SK_RC_OK : SK_RC_BAD_CONTEXT);
}

int SKGetVersion(uint32_t *major, uint32_t *minor, uint32_t *third, uint32_t *build) {
    Call call("SKGetVersion");
    if (int rc = call.injected())
        return call.done(rc);
    if (major == NULL || minor == NULL || third == NULL || build == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    auto words = version();
    *major = words[0];
    *minor = words[1];
    *third = words[2];
    *build = words[3];
    return call.num("major", *major).num("minor", *minor).num("third", *third).num("build", *build).done(SK_RC_OK);
}

int SKSetConfig(SKHandle context, uint32_t id, int32_t value) {
    Call call("SKSetConfig");
    call.ctx(context).hex("id", id).num("value", value);
    if (int rc = call.injected())
        return call.done(rc);
    // Passing true lets context 0 reach the engine-wide settings. The identifier is not checked
    // against a list: any value is stored, and a later one replaces it.
    return call.done(with_settings(context, true, [&](Settings &s) {
        s.config[id] = value;
        return SK_RC_OK;
    }));
}

int SKGetConfig(SKHandle context, uint32_t id, int32_t *value) {
    Call call("SKGetConfig");
    call.ctx(context).hex("id", id);
    if (int rc = call.injected())
        return call.done(rc);
    if (value == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    int rc = with_settings(context, true, [&](Settings &s) {
        // Looked up with find so that reading does not add an entry. An identifier that was not
        // set reads as 0 with SK_RC_OK, the same as one set to 0.
        auto found = s.config.find(id);
        *value = found != s.config.end() ? found->second : 0;
        return SK_RC_OK;
    });
    // On failure the caller's value was not written and may be uninitialised, so it is logged only
    // after success.
    if (rc == SK_RC_OK)
        call.num("value", *value);
    return call.done(rc);
}

int SKSetConfigEx(SKHandle context, uint32_t id, void *value, int32_t size) {
    Call call("SKSetConfigEx");
    call.ctx(context).hex("id", id).num("size", size);
    if (int rc = call.injected())
        return call.done(rc);
    // The platform information and the rule exclusions are copied into the settings, so the caller
    // may release them after the call. Other identifiers keep just the pointer.
    if (id == SK_CFG_PLATFORM_INFO) {
        const SKPlatformInfo *info = static_cast<const SKPlatformInfo *>(value);
        // The structure's own size field is tested, not the size argument, and it must match
        // exactly.
        if (info == NULL || info->pi_Size != sizeof(SKPlatformInfo))
            return call.done(SK_RC_BAD_PARAMETER);
        call.num("platform", info->pi_Platform);
        return call.done(with_settings(context, true, [&](Settings &s) {
            s.platform = *info;
            s.has_platform = true;
            return SK_RC_OK;
        }));
    }
    if (id == SK_CFG_RULE_EXCLUSION) {
        const char *rule = static_cast<const char *>(value);
        call.text("value", rule);
        // SKGetConfigEx joins the rules with semicolons, so a rule holding one would read back as
        // two.
        if (rule == NULL || *rule == '\0' || strchr(rule, ';') != NULL)
            return call.done(SK_RC_BAD_PARAMETER);
        return call.done(with_settings(context, true, [&](Settings &s) {
            // Rules add up over calls, and a rule given twice is kept twice.
            s.rule_exclusions.push_back(rule);
            return SK_RC_OK;
        }));
    }
    call.hex("value", reinterpret_cast<uintptr_t>(value));
    return call.done(with_settings(context, true, [&](Settings &s) {
        // Only the address is kept, so what it points to must outlive its use through these
        // settings. The size is logged but not stored.
        s.config_ex[id] = value;
        return SK_RC_OK;
    }));
}

int SKGetConfigEx(SKHandle context, uint32_t id, void *value, int32_t size) {
    Call call("SKGetConfigEx");
    call.ctx(context).hex("id", id).num("size", size);
    if (int rc = call.injected())
        return call.done(rc);
    if (value == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    return call.done(with_settings(context, true, [&](Settings &s) {
        if (id == SK_CFG_PLATFORM_INFO) {
            SKPlatformInfo *info = static_cast<SKPlatformInfo *>(value);
            // The caller fills in pi_Size before the call. A larger size is accepted here, while
            // the setter wants an exact match; the copy below then overwrites the field with the
            // stored one.
            if (info->pi_Size < sizeof(SKPlatformInfo))
                return SK_RC_BAD_PARAMETER;
            if (!s.has_platform)
                return SK_RC_NOT_FOUND;
            *info = s.platform;
            return SK_RC_OK;
        }
        if (id == SK_CFG_RULE_EXCLUSION) {
            std::string joined;
            // Rules "a" and "b" give "a;b", which needs a size of 4. With no rules the result is
            // an empty string, not an error.
            for (const std::string &rule : s.rule_exclusions)
                joined += (joined.empty() ? "" : ";") + rule;
            return copy_text(joined, static_cast<char *>(value), size);
        }
        // For other identifiers value must point to a void *, which receives the stored pointer,
        // or NULL when none was set.
        auto found = s.config_ex.find(id);
        *static_cast<void **>(value) = found != s.config_ex.end() ? found->second : NULL;
        return SK_RC_OK;
    }));
}

int SKSetFlag(SKHandle context, int32_t flag, int32_t value) {
    return set_slot("SKSetFlag", "flag", context, flag, value, &Settings::flags);
}

int SKGetFlag(SKHandle context, int32_t flag, int32_t *value) {
    return get_slot("SKGetFlag", "flag", context, flag, value, &Settings::flags);
}

// The decompress layer acts on scans; the engine takes 1 to 20 only.
int SKSetDecompressLayer(SKHandle context, int32_t layers) {
    return set_value("SKSetDecompressLayer", context, layers, 1, SK_MAX_DECOMPRESS_LAYER, &Settings::decompress_layer);
}
int SKGetDecompressLayer(SKHandle context, int32_t *layers) {
    return get_value("SKGetDecompressLayer", context, layers, &Settings::decompress_layer);
}
int SKSetOleEmbedLayer(SKHandle context, int32_t layers) {
    return set_value("SKSetOleEmbedLayer", context, layers, 0, SK_MAX_DECOMPRESS_LAYER, &Settings::ole_layer);
}
int SKGetOleEmbedLayer(SKHandle context, int32_t *layers) {
    return get_value("SKGetOleEmbedLayer", context, layers, &Settings::ole_layer);
}

int SKSetLimit(SKHandle context, int32_t limit, int64_t value) {
    return set_slot("SKSetLimit", "limit", context, limit, value, &Settings::limits);
}

int SKGetLimit(SKHandle context, int32_t limit, int64_t *value) {
    return get_slot("SKGetLimit", "limit", context, limit, value, &Settings::limits);
}

int SKSetPath(SKHandle context, int32_t path, const char *value) {
    Call call("SKSetPath");
    call.ctx(context).num("path", path).text("value", value);
    return on_slot(call, context, path, SK_PATH_COUNT, [&](Settings &s) {
        // The longest path accepted has 4095 bytes. NULL is allowed and empties the slot.
        if (value != NULL && strlen(value) >= 4096)
            return SK_RC_BAD_PARAMETER;
        s.paths[path] = value != NULL ? value : "";
        return SK_RC_OK;
    });
}

int SKGetPath(SKHandle context, int32_t path, char *buffer, int32_t size) {
    Call call("SKGetPath");
    call.ctx(context).num("path", path);
    return on_slot(call, context, path, SK_PATH_COUNT,
                   [&](Settings &s) { return copy_text(s.paths[path], buffer, size); });
}

int SKSetAction(SKHandle context, int32_t action) {
    // The bounds span the whole type, so no action value is refused here.
    return set_value("SKSetAction", context, action, INT32_MIN, INT32_MAX, &Settings::action);
}

int SKGetAction(SKHandle context, int32_t *action) {
    return get_value("SKGetAction", context, action, &Settings::action);
}

int SKClearExtTable(SKHandle context, int32_t table) {
    Call call("SKClearExtTable");
    call.ctx(context).num("table", table);
    return on_slot(call, context, table, SK_EXT_COUNT, [&](Settings &s) {
        s.extensions[table].clear();
        return SK_RC_OK;
    });
}

int SKAddExtTable(SKHandle context, int32_t table, const char *extension) {
    Call call("SKAddExtTable");
    call.ctx(context).num("table", table).text("value", extension);
    // One leading dot is dropped and the rest lowered, so ".EXE" and "exe" become the same entry.
    // NULL and "." both end up empty and are refused below.
    std::string ext = extension == NULL ? "" : extension[0] == '.' ? extension + 1 : extension;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return tolower(ch); });
    return on_slot(call, context, table, SK_EXT_COUNT, [&](Settings &s) {
        // The semicolon separates entries in the text of SKGetExtTable, so it cannot be part of
        // one.
        if (ext.empty() || ext.size() > 63 || ext.find(';') != std::string::npos)
            return SK_RC_BAD_PARAMETER;
        auto &entries = s.extensions[table];
        // An entry already in the table is not added again, and the call still succeeds.
        if (std::find(entries.begin(), entries.end(), ext) == entries.end())
            entries.push_back(ext);
        return SK_RC_OK;
    });
}

int SKGetExtTable(SKHandle context, int32_t table, char *buffer, int32_t size) {
    Call call("SKGetExtTable");
    call.ctx(context).num("table", table);
    return on_slot(call, context, table, SK_EXT_COUNT, [&](Settings &s) {
        // Each entry stands between two semicolons: exe and dll give ";exe;dll;", 9 characters
        // that need a size of 10. An empty table gives an empty string rather than a lone
        // semicolon.
        std::string text = s.extensions[table].empty() ? "" : ";";
        for (const std::string &ext : s.extensions[table])
            text += ext + ";";
        return copy_text(text, buffer, size);
    });
}

int SKSetProcessFileCallBackFunc(SKHandle context, SKProcessFileCallBack callback) {
    return set_callback("SKSetProcessFileCallBackFunc", context, callback, &Settings::process_file);
}
int SKSetPreExtractArchFunc(SKHandle context, SKPreExtractArchFunc callback) {
    return set_callback("SKSetPreExtractArchFunc", context, callback, &Settings::pre_extract);
}
int SKSetPostExtractArchFunc(SKHandle context, SKPostExtractArchFunc callback) {
    return set_callback("SKSetPostExtractArchFunc", context, callback, &Settings::post_extract);
}
int SKSetOleEmbedCallBackFunc(SKHandle context, SKOleEmbedCallBackFunc callback) {
    return set_callback("SKSetOleEmbedCallBackFunc", context, callback, &Settings::ole_embed);
}

int SKStartService(int32_t threads) {
    Call call("SKStartService");
    call.num("threads", threads);
    if (int rc = call.injected())
        return call.done(rc);
    if (threads < 1)
        return call.done(SK_RC_BAD_PARAMETER);
    // The count is only recorded, for the telemetry text; no thread is started here.
    service_threads = threads;
    // Success reports the thread count, which is at least 1, instead of SK_RC_OK.
    return call.done(threads);
}

int SKStopService(int32_t timeout) {
    Call call("SKStopService");
    call.num("timeout", timeout);
    if (int rc = call.injected())
        return call.done(rc);
    // There are no threads to wait for, so timeout is just logged, and stopping a service that was
    // not started succeeds too.
    service_threads = 0;
    return call.done(SK_RC_OK);
}

int SKGetGenericData(int32_t kind, int32_t reserved, SKGenericData *data) {
    Call call("SKGetGenericData");
    call.num("kind", kind);
    (void)reserved;
    if (int rc = call.injected())
        return call.done(rc);
    if (data == NULL || (kind != SK_GENERIC_METRICS && kind != SK_GENERIC_TELEMETRY))
        return call.done(SK_RC_BAD_PARAMETER);
    // Large enough for the longest text: the metrics take 24 fixed characters plus two numbers of
    // at most 20 each, 65 bytes with the null.
    char text[128];
    if (kind == SK_GENERIC_METRICS)
        snprintf(text, sizeof text, "{\"scans\":%lld,\"detections\":%lld}", static_cast<long long>(scans.load()),
                 static_cast<long long>(detections.load()));
    else
        snprintf(text, sizeof text, "{\"service_threads\":%d}", service_threads.load());
    // The length is set before the buffer is tested, so a call that fails for a missing or small
    // buffer still tells the caller what is needed. For {"scans":0,"detections":0} it is 26, and
    // the capacity must be at least 27.
    data->gd_Length = static_cast<int32_t>(strlen(text));
    if (data->gd_Buffer == NULL || data->gd_Capacity <= data->gd_Length)
        return call.done(SK_RC_BAD_PARAMETER);
    // The extra byte is the terminating null, which gd_Length does not count.
    memcpy(data->gd_Buffer, text, data->gd_Length + 1);
    return call.text("text", text).done(SK_RC_OK);
}

}  // extern "C"
