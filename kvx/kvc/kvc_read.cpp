// Filter compiler: the policy through the XML reader. The input is read by length, in large blocks
// straight into the reader's own buffer, and a block is never smaller than what the reader still
// holds unparsed: a token that spans blocks (a long attribute value, a long line) is rescanned a
// bounded number of times, so the parse stays linear in the policy's size. The text may have come
// out of the decrypting stream: what the reader has parsed is wiped after each block, and its
// memory is wiped when it gives it back.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kvc.h"

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kLargestBlock = size_t(1) << 30; // the reader takes block sizes as int
// What the reader is asked to hold at once: the unparsed bytes, the next block and the few bytes it
// keeps before them (kBlock covers those). Its sizes are ints that it doubles, so within 1 GiB a
// buffer it does not give is memory that failed, and past it a token too long, which says so.
constexpr size_t kReaderMost = size_t(1) << 30;

// The reader's memory, each block with its size in front so that it can be wiped when released.
struct alignas(max_align_t) WipedHeader {
    size_t size;
};

void *wiped_malloc(size_t size) {
    if (size > SIZE_MAX - sizeof(WipedHeader))
        return nullptr;
    auto *h = static_cast<WipedHeader *>(malloc(sizeof(WipedHeader) + size));
    if (!h)
        return nullptr;
    h->size = size;
    return h + 1;
}

void wiped_free(void *block) {
    if (!block)
        return;
    WipedHeader *h = static_cast<WipedHeader *>(block) - 1;
    OPENSSL_cleanse(block, h->size);
    free(h);
}

// Always a new block, so that the old one is wiped rather than left behind by a moving realloc.
void *wiped_realloc(void *block, size_t size) {
    if (!block)
        return wiped_malloc(size);
    void *moved = wiped_malloc(size);
    if (!moved)
        return nullptr;
    size_t had = (static_cast<WipedHeader *>(block) - 1)->size;
    memcpy(moved, block, std::min(had, size));
    wiped_free(block);
    return moved;
}

const XML_Memory_Handling_Suite wiped_memory = {wiped_malloc, wiped_realloc, wiped_free};

[[noreturn]] void out_of_memory() {
    fprintf(stderr, "memory allocation failur\n");
    kvc_exit(1);
}

[[noreturn]] void token_too_long(pinfo *p) {
    errf(p, "XML token longer than %zu bytes: more than the reader can hold", kReaderMost - kBlock);
    kvc_exit(1);
}

[[noreturn]] void read_error() {
    fprintf(stderr, "Error reading input data:\n");
    const char *data = nullptr;
    int flags = 0;
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        fprintf(stderr, "%s ", ERR_error_string(e, nullptr));
        if (data && *data && (flags & ERR_TXT_STRING))
            fprintf(stderr, " [%s]\n", data);
        else
            fprintf(stderr, "\n");
    }
    kvc_exit(1);
}

// The end of the input came with an error of the stream: one the crypto library queued (a wrong
// password shows as a bad final block), a failed cipher, or a failed read of the file.
bool stream_failed(BIO *in) {
    if (ERR_peek_error() != 0)
        return true;
    BIO *cipher = BIO_find_type(in, BIO_TYPE_CIPHER);
    if (cipher && BIO_get_cipher_status(cipher) == 0)
        return true;
    BIO *file = BIO_find_type(in, BIO_TYPE_FILE);
    FILE *fp = nullptr;
    return file && BIO_get_fp(file, &fp) == 1 && fp && ferror(fp);
}

// Up to size bytes into to; fewer only where the input ends or the stream fails (*ended).
size_t read_block(BIO *in, char *to, size_t size, bool *ended) {
    size_t got = 0;
    while (got < size) {
        int n = BIO_read(in, to + got, int(size - got));
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0 || !BIO_should_retry(in)) {
            *ended = true;
            break;
        }
    }
    return got;
}

// What the reader holds unparsed after a successful call, at most what it could hold: its
// position is then that of its last event, where the token it could not finish starts.
size_t unparsed(XML_Parser parser, uint64_t fed, size_t most) {
    XML_Index at = XML_GetCurrentByteIndex(parser);
    if (at < 0 || uint64_t(at) > fed)
        return most;
    return size_t(std::min<uint64_t>(fed - uint64_t(at), most));
}

void report_syntax_error(pinfo *p) {
    errf(p, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(p->parser)));
}

} // namespace

void read_policy(pinfo *p, BIO *in) {
    p->parser = XML_ParserCreate_MM(nullptr, &wiped_memory, nullptr);
    if (!p->parser)
        out_of_memory();
    XML_SetUserData(p->parser, p);
    XML_SetElementHandler(p->parser, start, end);
    XML_SetCharacterDataHandler(p->parser, text);
    ERR_clear_error();

    uint64_t fed = 0;    // bytes given to the reader
    size_t held = 0;     // of those, the unparsed ones, just before where the next block goes
    char *data_end = nullptr;
    // A failed reader keeps its error and is not called again: each call would count the lines
    // before the error once more into the line that the reporters print.
    bool failed = false;
    bool ended = false;
    size_t size = kBlock;
    while (!ended) {
        if (held >= kReaderMost - kBlock)
            token_too_long(p);
        size = std::min(size, kReaderMost - kBlock - held);
        char *block = static_cast<char *>(XML_GetBuffer(p->parser, int(size)));
        if (!block)
            out_of_memory();
        size_t n = read_block(in, block, size, &ended);
        if (n == 0)
            break;
        if (failed) {
            // Each further block, and the end, gets the kept error, as the reader would give it.
            report_syntax_error(p);
            OPENSSL_cleanse(block, n);
            continue;
        }
        fed += n;
        data_end = block + n;
        if (XML_ParseBuffer(p->parser, int(n), 0) == XML_STATUS_ERROR) {
            report_syntax_error(p);
            failed = true;
            size = kBlock;
            continue;
        }
        size_t now_held = unparsed(p->parser, fed, held + n);
        OPENSSL_cleanse(block - held, held + n - now_held);
        held = now_held;
        size = std::clamp(held, kBlock, kLargestBlock);
    }
    if (stream_failed(in))
        read_error();
    if (failed || XML_ParseBuffer(p->parser, 0, 1) == XML_STATUS_ERROR)
        report_syntax_error(p);
    if (!failed && data_end)
        OPENSSL_cleanse(data_end - held, held);
}
