// xeld-agent: the stand-in agent on the command line, for tests and the demo. Requests go out on
// one connection and each reply is printed as "seq=N result=N length=N", its body on the next line.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "xeld_agent.h"

namespace {

// Command-line front end for the client and the listener. main reads the options into a socket
// path, a VM id and a body, then hands the remaining words to one of three commands. Requests and
// Raw each open one connection and print replies; Listen prints events from the listener's thread
// while the main thread waits for a signal or the wanted count. The exit status is 0 on success, 1
// when a socket, file or reply fails, and 2 for a wrong command line.
int Usage() {
    fprintf(stderr,
            "Usage: xeld-agent [-s socket] [-v vm_id] [-b body | -f file] request CODE...\n"
            "       xeld-agent [-s socket] raw HEX\n"
            "       xeld-agent listen FOLDER [COUNT]\n"
            "  request  sends each CODE on one connection (default socket: ./" XELD_CMD_SOCKET_NAME ")\n"
            "  raw      sends the bytes as they are and prints the replies until the daemon closes\n"
            "  listen   prints the events of the event channels in FOLDER (COUNT of them, or until a signal)\n");
    return 2;
}

void PrintReply(const xeld_agent::Reply &reply) {
    printf("seq=%u result=%d length=%u\n", reply.hdr.seq, reply.hdr.result, reply.hdr.data_len);
    if (!reply.body.empty()) printf("%s\n", reply.body.c_str());
    fflush(stdout);
}

// Turns pairs of hex digits into bytes: "0aff" gives 0x0a and 0xff. Empty text succeeds with no
// bytes. After false, bytes may still hold the pairs before the bad one, so the caller must drop
// it.
bool ParseHex(const char *text, std::string &bytes) {
    const size_t n = strlen(text);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const long value = strtol(pair, &end, 16);
        // strtol stops at the first character it cannot use: for "1g" end points at the 'g', and
        // the text is refused.
        if (*end) return false;
        bytes += (char)value;
    }
    return true;
}

int Requests(const std::string &socket, const std::string &vm, const std::string &body, char **codes, int count) {
    xeld_agent::Client client;
    if (!client.Connect(socket)) {
        fprintf(stderr, "xeld-agent: cannot connect to %s: %s\n", socket.c_str(), strerror(errno));
        return 1;
    }
    // Sends the whole batch before reading anything. Base 0 lets a code be written as 16 or 0x10.
    // The same VM id and body go with every code.
    for (int i = 0; i < count; i++)
        if (!client.Send((int32_t)strtol(codes[i], nullptr, 0), vm, body)) {
            fprintf(stderr, "xeld-agent: cannot send request %s\n", codes[i]);
            return 1;
        }
    // Replies come in the order of the requests, so reply i belongs to codes[i]. A nonzero result
    // in a reply is only printed; the exit status stays 0.
    for (int i = 0; i < count; i++) {
        xeld_agent::Reply reply;
        if (!client.Read(reply)) {
            fprintf(stderr, "xeld-agent: no reply to request %s\n", codes[i]);
            return 1;
        }
        PrintReply(reply);
    }
    return 0;
}

int Raw(const std::string &socket, const char *hex) {
    std::string bytes;
    // The text is parsed before connecting, so bad hex sends nothing.
    if (!ParseHex(hex, bytes)) return Usage();
    xeld_agent::Client client;
    if (!client.Connect(socket)) {
        fprintf(stderr, "xeld-agent: cannot connect to %s: %s\n", socket.c_str(), strerror(errno));
        return 1;
    }
    if (!client.SendRaw(bytes.data(), bytes.size())) return 1;
    xeld_agent::Reply reply;
    while (client.Read(reply)) PrintReply(reply);
    return 0;
}

int Listen(const char *folder, long count) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);   // before the listener's thread inherits the mask

    // Declared before the listener because the callback holds references to them: locals are
    // destroyed in reverse order, so the listener goes first. The counter is atomic as two threads
    // use it.
    std::atomic<long> seen{0};
    std::mutex out;
    xeld_agent::Listener listener;
    const bool started = listener.Start(folder, [&](const xeld_agent::Event &event) {
        std::lock_guard<std::mutex> lock(out);
        // vm_id is copied with a bounded length, since a field filled to its end has no
        // terminator.
        printf("%s seq=%u code=%d vm_id=%s data_len=%u flags=0x%x\n", event.channel.c_str(), event.hdr.seq,
               event.hdr.code, std::string(event.hdr.vm_id, strnlen(event.hdr.vm_id, sizeof event.hdr.vm_id)).c_str(),
               event.hdr.data_len, event.hdr.flags);
        if (!event.body.empty()) printf("%s\n", event.body.c_str());
        fflush(stdout);
        // Counted after the flush, so the main thread cannot see the count reached before the last
        // counted event is printed.
        seen++;
    });
    if (!started) {
        fprintf(stderr, "xeld-agent: cannot listen in %s: %s\n", folder, strerror(errno));
        return 1;
    }
    printf("listening in %s\n", folder);
    fflush(stdout);
    // 100 ms. sigtimedwait fails on timeout, and the loop then looks at the count again.
    const struct timespec turn = {0, 100 * 1000 * 1000};
    while (count <= 0 || seen.load() < count)
        if (sigtimedwait(&stop, nullptr, &turn) > 0) break;
    listener.Stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string socket = XELD_CMD_SOCKET_NAME, vm, body;
    int opt;
    // The leading '+' ends option parsing at the command word, so options must precede it and a
    // later word such as -5 stays an operand.
    while ((opt = getopt(argc, argv, "+s:v:b:f:h")) != -1) {
        switch (opt) {
        case 's':
            socket = optarg;
            break;
        case 'v':
            vm = optarg;
            break;
        case 'b':
            body = optarg;
            break;
        case 'f': {
            std::ifstream in(optarg, std::ios::binary);
            if (!in) {
                fprintf(stderr, "xeld-agent: cannot read %s\n", optarg);
                return 1;
            }
            std::stringstream text;
            text << in.rdbuf();
            body = text.str();
            break;
        }
        default:
            return Usage();
        }
    }
    if (optind >= argc) return Usage();
    const std::string command = argv[optind];
    // For "xeld-agent -v a request 1 2" argc is 6 and optind 3, so the codes start at argv[4] and
    // number 6 - 3 - 1 = 2.
    if (command == "request" && optind + 1 < argc) return Requests(socket, vm, body, argv + optind + 1, argc - optind - 1);
    if (command == "raw" && optind + 2 == argc) return Raw(socket, argv[optind + 1]);
    if (command == "listen" && (optind + 2 == argc || optind + 3 == argc))
        return Listen(argv[optind + 1], optind + 3 == argc ? strtol(argv[optind + 2], nullptr, 10) : 0);
    return Usage();
}
