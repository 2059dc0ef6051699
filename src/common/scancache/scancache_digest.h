// SHA-256 of the scan cache's keys and setting ids: a digest fed piece by piece, each step's
// failure remembered, so that a caller checks once at the end. A thread works one digest at a
// time: the digests of a thread share its context, and after the thread's end has run each has
// one of its own.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>

class Sha256 {
public:
    static constexpr size_t kSize = 32;

    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void Update(const void *data, size_t size);
    // Integers go in in the machine's byte order.
    template <typename T>
    void UpdateValue(const T &value) {
        Update(&value, sizeof value);
    }
    // Writes kSize bytes; false when any step failed (out is then not to be used).
    bool Final(unsigned char *out);

private:
    EVP_MD_CTX *ctx_;
    bool owned_;   // a context of its own, freed with the digest
    bool ok_;
};

// Lower-case hexadecimal, each byte as two digits followed by a blank (the log lines' form).
// Returns a g_malloc'ed text.
char *scancache_hex(const void *data, size_t size);
