// xeld-content: the packaging tool of the daemon's content files. It makes the content key (only
// when none exists: files enciphered under a key can be read only with that key) and enciphers or
// deciphers a file with the content manager, under the key file the daemon reads.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

#include "xeld_content_mgr.h"
#include "xeld_log.h"

namespace {

void Usage() {
    fprintf(stderr,
            "Usage: xeld-content [-k key_file] genkey\n"
            "       xeld-content [-k key_file] encrypt <plain file> <content file>\n"
            "       xeld-content [-k key_file] decrypt <content file> <plain file>\n"
            "The key file defaults to content.key in the library directory (%s).\n",
            ContentMgr::GetKeyFilePath().c_str());
}

// Random key and IV array, written to a new file that only its owner can read.
int MakeKey(const std::string &path) {
    unsigned char bytes[ContentMgr::KeyFileSize];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        fprintf(stderr, "no random bytes: %s\n", ERR_error_string(ERR_get_error(), NULL));
        return 1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(bytes, sizeof bytes);
        if (errno == EEXIST) {
            printf("key file %s exists, kept\n", path.c_str());
            return 0;
        }
        fprintf(stderr, "cannot create key file %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    bool written = write(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!written) {
        fprintf(stderr, "cannot write key file %s: %s\n", path.c_str(), strerror(errno));
        unlink(path.c_str());
        return 1;
    }
    printf("key file %s created\n", path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The content manager reports every failure at severity 3, and only those are wanted here.
    xeld_log_mask = 1 << LOG_ERR;
    int option;
    while ((option = getopt(argc, argv, "k:h")) != -1) {
        switch (option) {
        case 'k':
            xeld_content_key_file = optarg;
            break;
        default:
            Usage();
            return 2;
        }
    }
    const int left = argc - optind;
    const std::string command = left > 0 ? argv[optind] : "";
    if (command == "genkey" && left == 1) return MakeKey(ContentMgr::GetKeyFilePath());
    if ((command == "encrypt" || command == "decrypt") && left == 3) {
        const char *in = argv[optind + 1];
        const char *out = argv[optind + 2];
        ContentMgr *content = ContentMgr::GetInstance();
        bool done = command == "encrypt" ? content->EncryptFile(in, out) : content->DecryptFile(in, out);
        if (!done) {
            fprintf(stderr, "%s %s into %s failed\n", command.c_str(), in, out);
            return 1;
        }
        return 0;
    }
    Usage();
    return 2;
}
