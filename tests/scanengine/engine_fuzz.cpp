// Fuzz target of the stand-in engine's readers of outside input. The first byte picks: 0 a ustar
// archive read, written back and read again (the two readings must agree); 1 a pattern file's
// text; 2 a whole scan of the bytes as a file, with callbacks that clean and delete what is
// found, writing through a plug-in over memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine.h"

namespace {

// Zero until the first input; setup then builds this context once, and every later scan of the
// process runs on it with the patterns it took from a root context that is already gone.
SKHandle scan_context = 0;

// A file in memory. The record's cf_Handle holds the Buffer's own address, so the Buffer must stay
// where it is for the whole scan.
struct Buffer {
    SKIOPlugIn record;
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

Buffer *buffer(int64_t h) { return reinterpret_cast<Buffer *>(static_cast<intptr_t>(h)); }

// With 10 bytes, -4 from SEEK_END lands on 6, while -11 gives -1 and is refused with the position
// untouched. A whence other than SEEK_SET and SEEK_END counts from the current position.
int seek(int64_t h, int64_t offset, int32_t *position, int32_t whence) {
    Buffer *b = buffer(h);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_END ? static_cast<int64_t>(b->bytes.size()) : static_cast<int64_t>(b->position);
    if (base + offset < 0)
        return -1;
    // There is no upper bound: past the end a read returns nothing and a write first fills the gap
    // with zeros.
    b->position = static_cast<size_t>(base + offset);
    *position = static_cast<int32_t>(b->position);
    return 0;
}

int read_op(int64_t h, void *out, int64_t size, int32_t *count) {
    Buffer *b = buffer(h);
    // The comparison comes first because the sizes are unsigned: a position past the end would
    // make the subtraction wrap. With 10 bytes and position 8, a read of 4 gets 2, the next one 0
    // with success.
    size_t n = b->position < b->bytes.size() ? std::min<size_t>(static_cast<size_t>(size), b->bytes.size() - b->position) : 0;
    if (n != 0) memcpy(out, b->bytes.data() + b->position, n);  // an empty buffer's data() is null
    b->position += n;
    *count = static_cast<int32_t>(n);
    return 0;
}

int write_op(int64_t h, const void *in, int64_t length, int32_t *count) {
    Buffer *b = buffer(h);
    // Growing may move the bytes, so data() is taken only afterwards.
    if (b->bytes.size() < b->position + static_cast<size_t>(length))
        b->bytes.resize(b->position + static_cast<size_t>(length));
    if (length != 0) memcpy(b->bytes.data() + b->position, in, static_cast<size_t>(length));
    b->position += static_cast<size_t>(length);
    *count = static_cast<int32_t>(length);
    return 0;
}

int set_size(int64_t h, int64_t size) {
    buffer(h)->bytes.resize(static_cast<size_t>(size));
    return 0;
}

// Empties the buffer with or without a resource, and leaves the position where it was.
int replace(int64_t h, SKResourceHandle *) {
    buffer(h)->bytes.clear();
    return 0;
}

// At scan time a positive status asks for a delete on odd layers and a clean on even ones, so one
// nested input can reach both. At action time negative statuses count too, and returning 1 hands
// back the delete.
int tell_actions(SKHandle, SKPFCB *pfcb, int32_t time, int32_t *action) {
    if (time == SK_TIME_SCAN && pfcb->pf_Status > 0)
        *action = pfcb->pf_Layer % 2 ? SK_ACTION_DELETE : SK_ACTION_CLEAN;
    if (time == SK_TIME_ACTION && pfcb->pf_Status != 0) {
        *action = SK_ACTION_DELETE;
        return 1;
    }
    return 0;
}

void setup() {
    char dir[] = "/tmp/xeld-engine-fuzz-XXXXXX";
    if (mkdtemp(dir) == NULL)
        abort();
    std::string path = std::string(dir) + "/zuk$bel.100";
    FILE *f = fopen(path.c_str(), "w");
    fputs("version 110000\nmajor 1 Trojan\nsig A 5a5a41 Trojan 3 2 0 clean\nsig B 5a5a42 Trojan 3 4 0\n"
          "sig C 5a5a43 Trojan 3 4 0 status=-92\ntype x.com 5 0\n",
          f);
    fclose(f);
    SKHandle root = 0;
    if (SKInit(0, "XEL", 0, &root) != 0 || SKSetPatternPath(root, dir) != 0 ||
        SKReadVirusPattern(root, 0, "zuk$bel.", NULL) != 0 || SKInit(0, "XEL", 0, &scan_context) != 0 ||
        SKReadVirusPattern(scan_context, root, NULL, NULL) != 0 ||
        SKSetProcessFileCallBackFunc(scan_context, tell_actions) != 0 || SKSetDecompressLayer(scan_context, 4) != 0)
        abort();
    // The root can go before the first scan because scan_context has already taken over its
    // patterns.
    SKQuit(root);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (scan_context == 0)
        setup();
    if (size == 0)
        return 0;
    sk::Bytes bytes(data + 1, data + size);
    // The remainder lets each byte value pick a reader: 5, for instance, picks the scan.
    switch (data[0] % 3) {
    case 0: {
        std::vector<sk::TarMember> members, again;
        if (!sk::read_tar(bytes, members))
            return 0;
        // A refused input is an ordinary result, but an archive the engine wrote itself must read
        // back, so a failure here aborts and the fuzzer reports it.
        if (!sk::read_tar(sk::write_tar(members), again) || again.size() != members.size())
            abort();
        for (size_t i = 0; i < members.size(); i++)
            if (again[i].name != members[i].name || again[i].content != members[i].content)
                abort();
        break;
    }
    case 1: {
        sk::Family family;
        std::string error;
        sk::parse_patterns(std::string(bytes.begin(), bytes.end()), "zuk$bel.175", "zuk$bel.", family, error);
        break;
    }
    default: {
        Buffer b;
        // Operations not set below stay null.
        memset(&b.record, 0, sizeof b.record);
        b.bytes = bytes;
        b.record.cf_Size = sizeof(SKIOPlugIn);
        b.record.cf_Handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(&b));
        b.record.cf_Seek = seek;
        b.record.cf_Read = read_op;
        b.record.cf_Write = write_op;
        b.record.cf_SetSize = set_size;
        b.record.cf_Replace = replace;
        SKResourceHandle handle = {-1, -1, &b.record, NULL};
        SKResource resource = {"fuzz", "fuzz", &handle, SK_RESOURCE_PLUGIN};
        SKScanResource(scan_context, &resource, NULL);
        break;
    }
    }
    return 0;
}
