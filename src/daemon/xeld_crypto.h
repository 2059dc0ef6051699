// OpenSSL set-up and clean-up of the worker.
#pragma once

// Libraries, exit callback, provider path and configuration file ("openssl-fips.cnf" or
// "openssl-default.cnf" in the library directory). False only when FIPS mode is asked for and no
// FIPS provider is available: every digest and cipher would fail later.
bool crypto_init(bool fips_mode);
void crypto_term(void);
