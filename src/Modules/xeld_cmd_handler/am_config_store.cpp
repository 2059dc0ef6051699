// The stored configuration: the agent's pushes written to "amgblcfg.xml" and
// "../guests/<VM id>/amvmcfg.xml" (each through its ".tmp", under its store lock), and their
// replay under the reload lock. Each pushed body is parsed once. The global file never holds a
// secret in plain: when one cannot be enciphered the previous file stays. No line logs a secret or
// a pushed body.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kva_core/crypt.h>
#include <kva_core/util.h>
#include <openssl/crypto.h>
#include <wx/mstream.h>

#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "cmd_handler_hooks.h"
#include "global_config.h"
#include "guest_config.h"
#include "wx_log_switch.h"
#include "xeld_log.h"
#include "xeld_types.h"

using KvaPluginAm::CAmGlobalConfig;
using KvaPluginAm::CAmVmConfig;

namespace {

const char kGlobalFile[] = "amgblcfg.xml";
const char kGlobalTmpFile[] = "amgblcfg.xml.tmp";
const char kGuestsDir[] = "../guests";
const char kCryptoPrefix[] = "$crypto$";
const size_t kPathSize = 512;   // VM paths are cut to 511 characters
const int32_t kDefaultScanRequestTimeout = 570;

// Pushes above this size take their turn under the large-push lock.
const uint32_t kLargePush = 1u << 20;

// One secret attribute of the global configuration: its name in the lines, the object that
// registers it, the value, how a new value is set (marking it present), and whether an empty value
// is stored enciphered too.
struct Secret {
    const char *label;
    KvaCore::XMLObject *owner;
    wxString *value;
    std::function<void(const wxString &)> set;
    bool always;
};

// The secrets in the order they are treated: the proxy passwords in list order, the four keys,
// the hardening password, then the cloud-scan proxy password, which has no setter.
std::vector<Secret> SecretsOf(CAmGlobalConfig &config) {
    std::vector<Secret> secrets;
    for (KvaCore::XMLObject *item : config.proxyConfigurations.Children()) {
        KvaCore::CProxyConfiguration *proxy = dynamic_cast<KvaCore::CProxyConfiguration *>(item);
        if (!proxy) continue;
        secrets.push_back(
            {"psw", proxy, &proxy->password, [proxy](const wxString &v) { proxy->SetPassword(v); }, false});
    }
    typedef void (CAmGlobalConfig::*Setter)(const wxString &);
    const struct {
        const char *label;
        wxString CAmGlobalConfig::*member;
        Setter set;
        bool always;
    } keys[] = {
        {"dbKey", &CAmGlobalConfig::databaseKey, &CAmGlobalConfig::SetDatabaseKey, true},
        {"qelHardcodeDeviceKey", &CAmGlobalConfig::qelHardcodeDeviceKey, &CAmGlobalConfig::SetQELHardcodeDeviceKey,
         true},
        {"qelDeviceKey", &CAmGlobalConfig::qelDeviceKey, &CAmGlobalConfig::SetQELDeviceKey, true},
        {"qelServerKey", &CAmGlobalConfig::qelServerKey, &CAmGlobalConfig::SetQELServerKey, true},
        {"agentHardenPassword", &CAmGlobalConfig::agentHardenPassword, &CAmGlobalConfig::SetAgentHardenPassword,
         false},
    };
    for (const auto &key : keys) {
        const Setter set = key.set;
        secrets.push_back({key.label, &config, &(config.*key.member),
                           [&config, set](const wxString &v) { (config.*set)(v); }, key.always});
    }
    KvaPluginAm::CAmPELKSetting *pelk = &config.pelkSetting;
    secrets.push_back({"proxyPasswd", pelk, &pelk->proxyPasswd,
                       [pelk](const wxString &v) {
                           pelk->proxyPasswd = v;
                           pelk->SetAttributeNull(&pelk->proxyPasswd, false);
                       },
                       false});
    return secrets;
}

// The bytes a memory stream took, wiped there afterwards.
std::string TakeBytes(wxMemoryOutputStream &out) {
    wxStreamBuffer *buffer = out.GetOutputStreamBuffer();
    std::string bytes((const char *)buffer->GetBufferStart(), (size_t)out.GetLength());
    OPENSSL_cleanse(buffer->GetBufferStart(), (size_t)out.GetLength());
    return bytes;
}

// "$crypto$" and the hex text of the value's enciphered UTF-8 bytes; false when the cipher fails.
bool Encipher(const wxString &value, wxString &stored) {
    wxScopedCharBuffer utf8 = value.utf8_str();
    std::vector<char> plain(utf8.data(), utf8.data() + utf8.length());
    OPENSSL_cleanse(utf8.data(), utf8.length());
    wxMemoryOutputStream out;
    if (!KvaCore::Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false,
                                              KvaCore::CRYPT_KEY_SECRETS))
        return false;
    const std::string cipher = TakeBytes(out);
    wxMemoryBuffer bytes;
    bytes.AppendData(cipher.data(), cipher.size());
    stored = wxString(kCryptoPrefix) + KvaCore::toHexString(bytes, false);
    return true;
}

// The plain text of a stored "$crypto$" value; false when it cannot be deciphered.
bool Decipher(const wxString &stored, wxString &value) {
    const wxMemoryBuffer cipher = KvaCore::fromHexString(stored.Mid(sizeof kCryptoPrefix - 1));
    wxMemoryOutputStream out;
    if (cipher.GetDataLen() == 0 ||
        !KvaCore::Crypt_SymmKeyOp(cipher.GetData(), cipher.GetDataLen(), out, false, false,
                                  KvaCore::CRYPT_KEY_SECRETS))
        return false;
    std::string plain = TakeBytes(out);
    value = wxString::FromUTF8(plain.data(), plain.size());
    const bool valid = plain.empty() || !value.empty();
    OPENSSL_cleanse(&plain[0], plain.size());
    return valid;
}

// Every secret set to its stored form; false (each failure logged) when one stays plain.
bool EncipherSecrets(std::vector<Secret> &secrets) {
    bool all = true;
    for (Secret &secret : secrets) {
        if (!secret.always && secret.value->empty()) continue;
        wxString stored;
        if (!Encipher(*secret.value, stored)) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] encrypting %s failed", secret.label);
            all = false;
            continue;
        }
        secret.set(stored);
    }
    return all;
}

// Writes what it is given to a file, so that a document goes to disk without a copy in memory.
class FileOutput : public wxOutputStream {
public:
    explicit FileOutput(FILE *file) : file_(file) {}

protected:
    size_t OnSysWrite(const void *buffer, size_t size) override {
        const size_t n = fwrite(buffer, 1, size, file_);
        if (n != size) m_lasterror = wxSTREAM_WRITE_ERROR;
        return n;
    }

private:
    FILE *file_;
};

// Stored forms replaced by their plain text; a value without the prefix is kept as it is, one
// that cannot be deciphered too (logged).
void DecipherSecrets(CAmGlobalConfig &config) {
    for (Secret &secret : SecretsOf(config)) {
        if (!secret.value->StartsWith(kCryptoPrefix)) continue;
        wxString plain;
        if (!Decipher(*secret.value, plain)) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] could not decrypt %s", secret.label);
            continue;
        }
        secret.set(plain);
    }
}

// Writes path's ".tmp" (made private first when asked) with write, which answers whether every
// byte went, and renames it into place. Failures are logged with the line of the file's kind;
// false when the file was not replaced.
bool StoreFile(const char *tmp, const char *path, const std::function<bool(FILE *)> &write, bool private_file,
               const char *kind) {
    FILE *file = KvaCore::kvFopen(tmp, "w");
    bool written = file != nullptr;
    // A stale ".tmp" from a failed write keeps its mode: set it before the first byte.
    if (written && private_file) written = fchmod(fileno(file), 0600) == 0;
    if (written) written = write(file);
    if (file && fclose(file) != 0) written = false;
    if (!written) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] write am %s cfg (%s) failed", kind, tmp);
        return false;
    }
    if (rename(tmp, path) != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] replace cfg(%s->%s) failed", tmp, path);
        return false;
    }
    return true;
}

// Reads the body; the object model ignores what it does not know, so only a malformed document
// or another root element is refused (logged).
template <class Config>
bool ReadBody(const void *body, uint32_t len, Config &config, const char *what) {
    wxMemoryInputStream in(body ? body : "", body ? len : 0);
    const int rc = config.FromXML(in, nullptr);
    if (rc == 0) return true;
    XELD_LOG(LOG_ERR, "[AMCMDIPC] %s configuration of %u bytes refused: unreadable (%d)", what, len, rc);
    return false;
}

void SetScanRequestTimeout(const CAmGlobalConfig &config) {
    timeoutEpsecScanRequest =
        config.timeoutEpsecScanRequest < 1 ? kDefaultScanRequestTimeout : config.timeoutEpsecScanRequest;
}

// A whole file in memory; false when it cannot be opened or read.
bool ReadFile(const char *path, std::string &bytes) {
    FILE *file = fopen(path, "r");
    if (!file) return false;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

template <class Config>
bool LoadFile(const char *path, Config &config) {
    std::string bytes;
    if (!ReadFile(path, bytes)) return false;
    wxMemoryInputStream in(bytes.data(), bytes.size());
    return config.FromXML(in, nullptr) == 0;
}

void ReplayGlobalConfig() {
    CAmGlobalConfig config;
    if (!LoadFile(kGlobalFile, config)) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] could not load global config");
        return;
    }
    DecipherSecrets(config);
    am_set_global_config(config, nullptr, 0);
    SetScanRequestTimeout(config);
}

void ReplayVmConfigs() {
    DIR *dir = opendir(kGuestsDir);
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string folder = std::string(kGuestsDir) + "/" + entry->d_name + "/";
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string path = folder + "amvmcfg.xml";
        CAmVmConfig config;
        if (!LoadFile(path.c_str(), config)) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] could not load vm config from %s", path.c_str());
            continue;
        }
        const std::string vm = std::string(entry->d_name).substr(0, sizeof(KvAm_VmId) - 1);
        am_set_vm_config(vm.c_str(), config, 0);
    }
    closedir(dir);
}

// The record written with its secrets in their stored forms; afterwards each secret has its plain
// value and its mark back, as the reading left them, for the modules.
void StoreGlobalConfig(CAmGlobalConfig &config) {
    std::vector<Secret> secrets = SecretsOf(config);
    std::vector<wxString> plain;
    for (const Secret &secret : secrets) plain.push_back(*secret.value);
    if (!EncipherSecrets(secrets)) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] %s not replaced: a secret could not be enciphered", kGlobalFile);
    } else {
        StoreFile(kGlobalTmpFile, kGlobalFile,
                  [&config](FILE *file) {
                      FileOutput out(file);
                      return config.ToXML(out, 0, false);
                  },
                  true, "global");
    }
    for (size_t i = 0; i < secrets.size(); i++) {
        Secret &secret = secrets[i];
        secret.value->swap(plain[i]);
        // A freshly read record marks present exactly what it read.
        secret.owner->SetAttributeNull(secret.value, !secret.owner->AttributeWasParsed(secret.value));
    }
}

// The large-push lock for a body above 1 MiB, none for a smaller one. Past waiting for good: once
// the stop has begun a waiting push is refused (*refused) before it is parsed, so that queued
// pushes do not hold the stop one after the other. Tries rather than a timed lock: the
// thread sanitizer does not see a lock taken by pthread_mutex_clocklock.
std::unique_lock<std::mutex> TakeTurn(uint32_t len, const char *what, bool *refused) {
    *refused = false;
    if (len <= kLargePush) return std::unique_lock<std::mutex>();
    std::unique_lock<std::mutex> turn(amLargePushLock, std::try_to_lock);
    if (!turn.owns_lock())
        XELD_LOG(LOG_DEBUG, "[AMCMDIPC] %s configuration of %u bytes waits its turn", what, len);
    while (!turn.owns_lock()) {
        if (am_cmd_handler_stop.load() != 0) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] %s configuration of %u bytes refused: the bridge is stopping", what, len);
            *refused = true;
            return turn;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        turn.try_lock();
    }
    return turn;
}

// A ".tmp" whose store was cut short (a crash between its open and its rename) is never used and
// would stay for good.
void RemoveStaleFile(const char *path) {
    if (unlink(path) == 0) XELD_LOG(LOG_WARNING, "[AMCMDIPC] removed %s left by an interrupted store", path);
}

}  // namespace

int32_t am_store_global_config(const void *body, uint32_t len, wxString &reply) {
    bool refused;
    const std::unique_lock<std::mutex> turn = TakeTurn(len, "global", &refused);
    if (refused) return -1;
    CAmGlobalConfig config;
    if (!ReadBody(body, len, config, "global")) return -1;
    {
        std::lock_guard<std::mutex> storing(amGlobalStoreLock);
        StoreGlobalConfig(config);
    }
    int update = 0;
    const int32_t rc = am_set_global_config(config, &update, 1);
    if (update) reply = "UpdateComponent";
    SetScanRequestTimeout(config);
    return rc;
}

int32_t am_store_vm_config(const char *vm, const void *body, uint32_t len) {
    // Empty, "." and ".." name no guest folder of their own, nor does a name with a slash.
    if (!vm[0] || strchr(vm, '/') || strcmp(vm, ".") == 0 || strcmp(vm, "..") == 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] vm configuration refused: the VM id [%s] names no guest folder", vm);
        return -1;
    }
    bool refused;
    const std::unique_lock<std::mutex> turn = TakeTurn(len, "vm", &refused);
    if (refused) return -1;
    CAmVmConfig config;
    if (!ReadBody(body, len, config, "vm")) return -1;
    char path[kPathSize], tmp[kPathSize];
    snprintf(path, sizeof path, "%s/%s/amvmcfg.xml", kGuestsDir, vm);
    snprintf(tmp, sizeof tmp, "%s/%s/amvmcfg.xml.tmp", kGuestsDir, vm);
    {
        std::lock_guard<std::mutex> storing(amVmStoreLock);
        StoreFile(tmp, path, [body, len](FILE *file) { return !body || !len || fwrite(body, 1, len, file) == len; },
                  false, "vm");
    }
    return am_set_vm_config(vm, config, 1);
}

void am_remove_stale_store_files() {
    RemoveStaleFile(kGlobalTmpFile);
    DIR *dir = opendir(kGuestsDir);
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string tmp = std::string(kGuestsDir) + "/" + entry->d_name + "/amvmcfg.xml.tmp";
        RemoveStaleFile(tmp.c_str());
    }
    closedir(dir);
}

int kvam_reload() {
    std::lock_guard<std::mutex> replaying(amReloadLock);
    WxLogOff quiet;
    ReplayGlobalConfig();
    ReplayVmConfigs();
    return 0;
}
