// OpenSSL set-up of the worker. OpenSSL registers no exit handler of its own: it is cleaned up in
// the orderly stop, after the last module is gone.
#include "xeld_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <string>

#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_process.h"

namespace {

void crypto_at_exit_cb(void) { XELD_LOG(LOG_CRIT, "[OSSL] ATEXIT callback executed"); }

}  // namespace

bool crypto_init(bool fips_mode) {
    // This comes first because OpenSSL settles its exit handling at the first initialisation; a
    // later NO_ATEXIT would have no effect.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
    // NO_LOAD_CONFIG keeps the system's default configuration out; the daemon's own file is loaded
    // below.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_atexit(crypto_at_exit_cb);

    const std::string lib_dir = XELDPrefix::GetInstance()->GetLibDir();
    // Set before the configuration is loaded, since providers activated by that file are looked up
    // here.
    OSSL_PROVIDER_set_default_search_path(nullptr, lib_dir.c_str());
    // Joined without a separator, so lib_dir must end with a slash.
    const std::string config = lib_dir + (fips_mode ? "openssl-fips.cnf" : "openssl-default.cnf");
    // A failed load is only logged; in FIPS mode the provider check below decides whether the
    // start goes on.
    if (!OSSL_LIB_CTX_load_config(nullptr, config.c_str()))
        XELD_LOG(LOG_CRIT, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", config.c_str());

    const bool fips_available = OSSL_PROVIDER_available(nullptr, "fips") == 1;
    // The flag is set only once default fetches are restricted to FIPS algorithms, so a failure to
    // enable that also ends in the refusal below.
    if (fips_mode && fips_available && EVP_default_properties_enable_fips(nullptr, 1))
        xeld_fips_mode_on = 1;
    XELD_LOG(LOG_CRIT, "[OSSL] fips_mode=%d", xeld_fips_mode_on);
    XELD_LOG(LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(base)=%d", OSSL_PROVIDER_available(nullptr, "base"));
    XELD_LOG(LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(default)=%d", OSSL_PROVIDER_available(nullptr, "default"));
    XELD_LOG(LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(fips)=%d", fips_available);
    if (fips_mode && !xeld_fips_mode_on) {
        XELD_LOG(LOG_CRIT, "[OSSL] FIPS mode requested, but no FIPS provider is available (%s, provider path %s), exit",
                 config.c_str(), lib_dir.c_str());
        return false;
    }
    return true;
}

// crypto_at_exit_cb runs inside OPENSSL_cleanup, so logging must still be up. OpenSSL cannot be
// initialised again afterwards.
void crypto_term(void) {
    XELD_LOG(LOG_CRIT, "[OSSL] cleanup doing");
    OPENSSL_cleanup();
    XELD_LOG(LOG_CRIT, "[OSSL] cleanup done");
}
