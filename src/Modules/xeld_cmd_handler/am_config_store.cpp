// The stored configuration: the agent's pushes written to "amgblcfg.xml" and
// "../guests/<VM id>/amvmcfg.xml" (each through its ".tmp", synced, under its store lock), and
// their replay under the reload lock. Each pushed body is parsed once. The global file never holds
// a secret in plain: when one cannot be enciphered the previous file stays. No line logs a secret
// or a pushed body.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
#include "xeld_open_regular.h"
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

// "$crypto$" and the hex text of the value's enciphered UTF-8 bytes, in UTF-8 (a byte a
// character); false when the cipher fails. The hex text is made a slice at a time into its
// reserved string: whole, its temporaries (the cipher's bytes twice, the hex text twice, at four
// bytes a character) cost a long secret 20 times its size.
bool Encipher(const wxString &value, std::string &stored) {
    wxScopedCharBuffer utf8 = value.utf8_str();
    std::vector<char> plain(utf8.data(), utf8.data() + utf8.length());
    OPENSSL_cleanse(utf8.data(), utf8.length());
    wxMemoryOutputStream out;
    if (!KvaCore::Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false,
                                              KvaCore::CRYPT_KEY_SECRETS))
        return false;
    std::vector<char>().swap(plain);
    const char *cipher = (const char *)out.GetOutputStreamBuffer()->GetBufferStart();
    const size_t length = (size_t)out.GetLength();
    const size_t kSlice = 4096;
    stored.clear();
    stored.reserve(sizeof kCryptoPrefix - 1 + 2 * length);
    stored = kCryptoPrefix;
    for (size_t at = 0; at < length; at += kSlice) {
        wxMemoryBuffer bytes;
        bytes.AppendData(cipher + at, std::min(kSlice, length - at));
        stored += KvaCore::toHexString(bytes, false).utf8_str().data();
    }
    OPENSSL_cleanse(out.GetOutputStreamBuffer()->GetBufferStart(), length);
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

// The secrets to store enciphered, each made present (its plain value stays in place): the writer
// asks StoredForm for each one's stored form as it writes it, so that only one exists at a time.
struct SecretTexts {
    std::unordered_map<const wxString *, const Secret *> enciphered;   // by member
    bool failed = false;
};

void MarkSecretsPresent(const std::vector<Secret> &secrets, SecretTexts &texts) {
    texts.enciphered.reserve(secrets.size());
    for (const Secret &secret : secrets) {
        if (!secret.always && secret.value->empty()) continue;
        secret.owner->SetAttributeNull(secret.value, false);
        texts.enciphered.emplace(secret.value, &secret);
    }
}

// The writer's text for a present text attribute: a secret's stored form, or its own value.
int StoredForm(const KvaCore::XMLObject *, const wxString *member, std::string *text, void *user) {
    SecretTexts &texts = *static_cast<SecretTexts *>(user);
    const auto found = texts.enciphered.find(member);
    if (found != texts.enciphered.end()) {
        const Secret *secret = found->second;
        if (!Encipher(*member, *text)) {
            // The writing goes on, so that every secret that cannot be enciphered is named; the
            // file is not used.
            XELD_LOG(LOG_ERR, "[AMCMDIPC] encrypting %s failed", secret->label);
            texts.failed = true;
            text->clear();
            return 1;
        }
        return 1;
    }
    return 0;
}

// At least the stored form's size: each enciphered secret is "$crypto$" and two hex digits for
// every byte (a character is one byte at least).
size_t LeastStoredSize(const std::vector<Secret> &secrets) {
    size_t least = 0;
    for (const Secret &secret : secrets)
        if (secret.always || !secret.value->empty()) least += sizeof kCryptoPrefix - 1 + 2 * secret.value->length();
    return least;
}

// Writes what it is given to a file, so that a document goes to disk without a copy in memory.
// Past cap bytes in all nothing more is written and the stream fails, marked over.
class FileOutput : public wxOutputStream {
public:
    explicit FileOutput(FILE *file, uint64_t cap = UINT64_MAX) : file_(file), cap_(cap) {}
    bool Over() const { return over_; }

protected:
    size_t OnSysWrite(const void *buffer, size_t size) override {
        if (size > cap_ - written_) {
            over_ = true;
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        const size_t n = fwrite(buffer, 1, size, file_);
        written_ += n;
        if (n != size) m_lasterror = wxSTREAM_WRITE_ERROR;
        return n;
    }

private:
    FILE *file_;
    uint64_t cap_;
    uint64_t written_ = 0;
    bool over_ = false;
};

// Reads a file through its descriptor (not closed here), so that a stored file goes into the
// reader without a whole copy beside the reader's own.
class FdInput : public wxInputStream {
public:
    FdInput(int fd, off_t size) : fd_(fd), size_(size) {}
    wxFileOffset GetLength() const override { return size_; }

protected:
    size_t OnSysRead(void *buffer, size_t size) override {
        ssize_t n;
        do n = read(fd_, buffer, size);
        while (n < 0 && errno == EINTR);
        if (n <= 0) m_lasterror = n == 0 ? wxSTREAM_EOF : wxSTREAM_READ_ERROR;
        return n > 0 ? (size_t)n : 0;
    }

private:
    int fd_;
    off_t size_;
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

// How a store's write went.
enum class Written { kAll, kFailed, kOverCap, kNotEnciphered };

// A rename is on disk only once its folder is: without this a crash just after a push could
// leave the previous file, or none, on some file systems. Failures are logged; the file was
// replaced all the same.
void SyncFolderOf(const char *path) {
    std::string folder(path);
    const int fd = open(dirname(&folder[0]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || cmd_handler_store_steps.sync(fd) != 0)
        XELD_LOG(LOG_ERR, "[AMCMDIPC] syncing the folder of %s failed: %s", path, strerror(errno));
    if (fd >= 0) close(fd);
}

// Writes path's ".tmp" (made private first when asked) with write, synced to disk before it is
// renamed into place, so that the stored file is the previous one or the new one whole, never a
// part. Failures are logged with the line of the file's kind; a write over its cap or without a
// secret's stored form leaves nothing behind and no line (the caller says why). Gives how the write went; kAll only when the file was
// replaced.
Written StoreFile(const char *tmp, const char *path, const std::function<Written(FILE *)> &write, bool private_file,
                  const char *kind) {
    FILE *file = KvaCore::kvFopen(tmp, "w");
    Written written = file != nullptr ? Written::kAll : Written::kFailed;
    // A stale ".tmp" from a failed write keeps its mode: set it before the first byte.
    if (written == Written::kAll && private_file && fchmod(fileno(file), 0600) != 0) written = Written::kFailed;
    if (written == Written::kAll) written = write(file);
    if (written == Written::kAll && (fflush(file) != 0 || cmd_handler_store_steps.sync(fileno(file)) != 0)) written = Written::kFailed;
    if (file && fclose(file) != 0 && written == Written::kAll) written = Written::kFailed;
    if (written == Written::kOverCap || written == Written::kNotEnciphered) {
        unlink(tmp);
        return written;
    }
    if (written != Written::kAll) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] write am %s cfg (%s) failed", kind, tmp);
        return written;
    }
    if (cmd_handler_store_steps.rename(tmp, path) != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] replace cfg(%s->%s) failed", tmp, path);
        return Written::kFailed;
    }
    SyncFolderOf(path);
    return Written::kAll;
}

// Reads the body; the object model ignores what it does not know, so only a malformed document
// or another root element is refused (logged).
template <class Config>
bool ReadBody(const void *body, uint32_t len, Config &config, const char *what) {
    wxMemoryInputStream in(body ? body : "", body ? len : 0);
    const int rc = config.FromXML(in, nullptr);
    if (rc == 0) return true;
    // The reader's own warning went nowhere (wx logging is off during a request): its reason goes
    // in this line.
    XELD_LOG(LOG_ERR, "[AMCMDIPC] %s configuration of %u bytes refused: unreadable (%d): %s", what, len, rc,
             KvaCore::XMLObject::LastReadError());
    return false;
}

void SetScanRequestTimeout(const CAmGlobalConfig &config) {
    timeoutEpsecScanRequest =
        config.timeoutEpsecScanRequest < 1 ? kDefaultScanRequestTimeout : config.timeoutEpsecScanRequest;
}

// A stored file read into config through its descriptor. A file that cannot be opened is false
// without a line (the caller's line follows); a FIFO would hang the start and a folder reads as
// nothing, so the open does not wait and anything but a regular file is refused with a line, as
// is a file over the cap of a push (its objects would cost many times its size). The file is this
// daemon's own writing of a push it took: only that cap bounds its read, since the stored form
// of an accepted push may hold more elements than the push did; a file it cannot read is named
// with the reader's reason (wx logging is off during a replay).
template <class Config>
bool LoadFile(const char *path, Config &config) {
    struct stat st;
    int not_regular = 0;
    const int fd = xeld_open_regular(path, O_RDONLY, 0, &st, &not_regular);
    if (fd < 0) {
        if (not_regular) XELD_LOG(LOG_ERR, "[AMCMDIPC] %s is not a regular file: not loaded", path);
        return false;
    }
    bool loaded = false;
    if (st.st_size > (off_t)kMaxConfigLen) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] %s holds %lld bytes, over the limit of %u: not loaded", path,
                 (long long)st.st_size, kMaxConfigLen);
    } else {
        FdInput in(fd, st.st_size);
        const int rc = config.FromStoredXML(in);
        loaded = rc == 0;
        if (!loaded)
            XELD_LOG(LOG_ERR, "[AMCMDIPC] %s is unreadable (%d): %s", path, rc, KvaCore::XMLObject::LastReadError());
    }
    close(fd);
    return loaded;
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
// value and its mark back, as the reading left them, for the modules. False (logged) when the
// stored form would be over the cap of a push: deciphered whole at every start, it would cost the
// replay many times the cap (secrets grow to "$crypto$" and hex, defaults are written out).
bool StoreGlobalConfig(CAmGlobalConfig &config) {
    std::vector<Secret> secrets = SecretsOf(config);
    // Secrets too long for the cap are not enciphered first: that alone would cost many times it.
    bool over = LeastStoredSize(secrets) > kMaxConfigLen;
    if (!over) {
        SecretTexts texts;
        MarkSecretsPresent(secrets, texts);
        const Written written = StoreFile(kGlobalTmpFile, kGlobalFile,
                                          [&config, &texts](FILE *file) {
                                              FileOutput out(file, kMaxConfigLen);
                                              const bool all = config.ToXML(out, StoredForm, &texts);
                                              if (texts.failed) return Written::kNotEnciphered;
                                              if (all) return Written::kAll;
                                              return out.Over() ? Written::kOverCap : Written::kFailed;
                                          },
                                          true, "global");
        over = written == Written::kOverCap;
        if (written == Written::kNotEnciphered)
            XELD_LOG(LOG_ERR, "[AMCMDIPC] %s not replaced: a secret could not be enciphered", kGlobalFile);
        // A freshly read record marks present exactly what it read.
        for (const Secret &secret : secrets)
            secret.owner->SetAttributeNull(secret.value, !secret.owner->AttributeWasParsed(secret.value));
    }
    if (over) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] global configuration refused: stored, it would be over the limit of %u bytes",
                 kMaxConfigLen);
        return false;
    }
    return true;
}

// The parse turn for a push of any size: a push under 1 MiB parsed beside a large one would
// still add its own copies (63 pushes of 1 MiB at once cost 16 times the bodies' budget). Past
// waiting for good: once the stop has begun a waiting push is refused (*refused) before it is
// parsed, so that queued pushes do not hold the stop one after the other.
struct Turn {
    bool held = false;
    ~Turn() {
        if (held) amParseTurn.Give();
    }
};

void TakeTurn(Turn &turn, uint32_t len, const char *what, bool *refused) {
    if (amParseTurn.Busy())
        XELD_LOG(LOG_DEBUG, "[AMCMDIPC] %s configuration of %u bytes waits its turn", what, len);
    turn.held = amParseTurn.Take();
    *refused = !turn.held;
    if (*refused)
        XELD_LOG(LOG_ERR, "[AMCMDIPC] %s configuration of %u bytes refused: the bridge is stopping", what, len);
}

// A ".tmp" whose store was cut short (a crash between its open and its rename) is never used and
// would stay for good.
void RemoveStaleFile(const char *path) {
    if (unlink(path) == 0) XELD_LOG(LOG_WARNING, "[AMCMDIPC] removed %s left by an interrupted store", path);
}

}  // namespace

cmd_store_steps cmd_handler_store_steps = {fsync, rename};

int32_t am_store_global_config(const void *body, uint32_t len, wxString &reply) {
    Turn turn;
    bool refused;
    TakeTurn(turn, len, "global", &refused);
    if (refused) return -1;
    CAmGlobalConfig config;
    if (!ReadBody(body, len, config, "global")) return -1;
    {
        std::lock_guard<std::mutex> storing(amGlobalStoreLock);
        if (!StoreGlobalConfig(config)) return -1;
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
    Turn turn;
    bool refused;
    TakeTurn(turn, len, "vm", &refused);
    if (refused) return -1;
    CAmVmConfig config;
    if (!ReadBody(body, len, config, "vm")) return -1;
    char path[kPathSize], tmp[kPathSize];
    snprintf(path, sizeof path, "%s/%s/amvmcfg.xml", kGuestsDir, vm);
    snprintf(tmp, sizeof tmp, "%s/%s/amvmcfg.xml.tmp", kGuestsDir, vm);
    {
        std::lock_guard<std::mutex> storing(amVmStoreLock);
        StoreFile(tmp, path,
                  [body, len](FILE *file) {
                      return !body || !len || fwrite(body, 1, len, file) == len ? Written::kAll : Written::kFailed;
                  },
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

// The replay is a parse like a push's and takes its turn, before the reload lock (see ParseTurn);
// a replay asked for during the stop is left out.
int kvam_reload() {
    {
        Turn turn;
        turn.held = amParseTurn.Take();
        if (!turn.held) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] reload all config left out: the bridge is stopping");
            return 0;
        }
        std::lock_guard<std::mutex> replaying(amReloadLock);
        WxLogOff quiet;
        ReplayGlobalConfig();
        ReplayVmConfigs();
    }
    // What the parses of the stored files (up to 32 MiB each) freed goes back to the system, as
    // after a large push.
    malloc_trim(0);
    return 0;
}

bool ParseTurn::Take() {
    const pthread_t self = pthread_self();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (held_ && pthread_equal(owner_, self)) {
            depth_++;
            return true;
        }
    }
    if (turn_.Take(1, nullptr) == Taken::kStopped) return false;
    std::lock_guard<std::mutex> hold(lock_);
    held_ = true;
    owner_ = self;
    depth_ = 1;
    return true;
}

void ParseTurn::Give() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (--depth_ > 0) return;
        held_ = false;
    }
    turn_.Give(1);
}

bool ParseTurn::Busy() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (held_ && !pthread_equal(owner_, pthread_self())) return true;
    }
    return turn_.AnyWaiting();
}
