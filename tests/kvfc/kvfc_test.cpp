// The filter configuration loader, run as the real program: its command line, its failures before
// the driver, and its requests to the stand-in driver preloaded in front of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kva_ioctl.h"
#include "kvc_pattern_walker.h"
#include "kvc_rule_sets.h"
#include "kvx_layout.h"
#include "kvx/kvx_sample.h"
#include "xeld_run.h"
#include "xeld_test_util.h"

namespace {

using xeld_test::RunResult;
using xeld_test::TempDir;

const std::string kKvfc = XELD_BUILD_BIN_DIR "/kvfc";
const std::string kArgv0 = "/opt/tools/filterctl"; // the help text shows "filterctl"

std::string help_text(const std::string &name) {
    return name + " - Veyra Filter Control\n\n" + name +
           " [-h | -c | -l <file.bin>]\n\n"
           "  -h               print this help\n"
           "  -c               clear configuration\n"
           "  -l               load configuration file\n\n"
           "Example:\n  " +
           name + " -l  /var/opt/kv_agent/config.bin\n";
}

std::string refused_load_error(int rc, const std::string &path, const std::string &errno_text) {
    return "ERROR: ioctl(KVA_IOCTL_SET_FILTER_CONFIG) returned error " + std::to_string(rc) +
           ".\nERROR: driver R12.6.0.5801 didn't accept configuration.\n       The file " + path +
           " could be corrupt.\n       Please reactivate your KV Agent.\n\n" +
           (errno_text.empty() ? "" : "ERROR: " + errno_text + "\n");
}

std::string upgrade_warning(const std::string &file_version) {
    return "WARNING: driver R12.6.0.5801 didn't accept R" + file_version +
           " configuration.\n         It's normal to see this when upgrading KVA.  The KV Agent will\n"
           "         start shortly and configure the driver.\n";
}

const std::string kNoDevice = "ERROR: open /dev/kva failed\nERROR: No such file or directory\n";

// The stand-in driver in front of the loader. An address-sanitizer runtime refuses to start unless
// it is the first library of the process, so in that build it leads the preload list.
std::string preload_setting() {
    std::string list;
    if (std::string(XELD_SANITIZE_MODE).find("address") != std::string::npos) {
        Dl_info info;
        void *init = dlsym(RTLD_DEFAULT, "__asan_init");
        if (init && dladdr(init, &info) && info.dli_fname)
            list = std::string(info.dli_fname) + ":";
    }
    return "LD_PRELOAD=" + list + XELD_BUILD_LIB_DIR "/libkva_driver.so";
}

std::vector<uint8_t> sample_image() {
    auto root = kvx_test::sample_build(kvx_test::SampleOptions());
    int rc = -1;
    std::vector<uint8_t> file = kvx_test::write_image(root.get(), &rc);
    EXPECT_EQ(0, rc);
    return file;
}

// A word of a record that the image reader has turned to host order.
uint32_t word_at(const void *record, size_t offset) {
    uint32_t w;
    memcpy(&w, static_cast<const uint8_t *>(record) + offset, sizeof w);
    return w;
}

void store_be32(std::vector<uint8_t> &file, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file[offset + i] = uint8_t(value >> (24 - 8 * i));
}

class Kvfc : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string path = dir_ / name;
        xeld_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    // A file of the given size that holds no data blocks.
    std::string write_sparse(const std::string &name, off_t size) {
        std::string path = dir_ / name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, size));
        close(fd);
        return path;
    }

    RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {kArgv0};
        argv.insert(argv.end(), args.begin(), args.end());
        return xeld_test::RunProgram(kKvfc, argv, env);
    }

    // Under the stand-in driver, with the answers in env; what the driver received lands in record().
    RunResult run_with_driver(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
        env.push_back(preload_setting());
        env.push_back("KVA_DRIVER_RECORD=" + record_path());
        env.push_back("KVA_DRIVER_STATE=" + state_path());
        return run(args, env);
    }

    std::string record_path() const { return dir_ / "driver.record"; }
    std::string state_path() const { return dir_ / "driver.state"; }

    // The policy compiled by kvc and loaded under the stand-in driver, whose reader accepts the
    // image; the bytes the driver received, which are the file's.
    std::string compile_and_load(const std::string &text) {
        const std::string policy = dir_ / "policy.xml", image = dir_ / "policy.bin";
        xeld_test::WriteFile(policy, text);
        RunResult compiled = xeld_test::RunProgram(std::string(XELD_BUILD_BIN_DIR) + "/kvc",
                                                   {"kvc", "-r", "-c", policy, "-o", image}, {});
        EXPECT_EQ(0, compiled.status) << compiled.err;

        RunResult r = run_with_driver({"-l", image});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("R12.6.0.5801 (5063)\n", r.out);
        std::string line, received;
        record(&line, &received);
        const std::string file = xeld_test::ReadFile(image);
        EXPECT_EQ("SET_FILTER_CONFIG length=" + std::to_string(file.size()) + " reader=0 answer=0", line);
        EXPECT_TRUE(received == file) << "the driver got other bytes";
        return received;
    }

    // The driver's line about the one request of a run, and the image bytes that came with it.
    void record(std::string *line, std::string *image) const {
        std::string text = xeld_test::ReadFile(record_path());
        size_t end = text.find('\n');
        ASSERT_NE(std::string::npos, end) << "no request reached the driver";
        *line = text.substr(0, end);
        *image = text.substr(end + 1);
    }

    TempDir dir_;
};

TEST_F(Kvfc, CommandLineCasesGiveTheirTextsAndStatus) {
    const std::string help = help_text("filterctl");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{}, 1, "", help},
        {{"-h"}, 0, help, ""},
        {{"-h", "-c", "ignored"}, 0, help, ""},
        {{"-ll"}, 1, "", help},
        {{"-"}, 1, "", help},
        {{"h"}, 1, "", help},
        {{""}, 1, "", help},
        {{"-x"}, 255, "", "ERROR: unknown option -x; try -h\n"},
        {{"-l"}, 255, "", "ERROR: need to specify a file to load\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
        RunResult r = run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
    // Words after an option's own are ignored: the run is the one without them.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-l", "absent.kvx"},
                                                 std::vector<std::string>{"-c"}}) {
        SCOPED_TRACE(args[0] + " with an extra word");
        std::vector<std::string> extra = args;
        extra.push_back("extra");
        const RunResult plain = run(args), with_extra = run(extra);
        EXPECT_EQ(plain.status, with_extra.status);
        EXPECT_EQ(plain.out, with_extra.out);
        EXPECT_EQ(plain.err, with_extra.err);
    }
}

TEST_F(Kvfc, ProgramNameIsTheBaseNameOfTheFirstWord) {
    for (const std::string &argv0 : {std::string("kvfc"), std::string("/usr/sbin/kvfc"), std::string("sbin/kvfc/")}) {
        RunResult r = xeld_test::RunProgram(kKvfc, {argv0, "-h"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(help_text("kvfc"), r.out) << argv0;
    }
}

TEST_F(Kvfc, FileFailuresEndInTheirErrorBeforeTheDriver) {
    std::vector<uint8_t> image = sample_image();
    const std::string missing = dir_ / "missing.bin";
    const std::string small = write("small.bin", std::vector<uint8_t>(image.begin(), image.begin() + 4343));
    // Larger than the request's 32-bit length field: refused, not handed over cut short.
    const std::string large = write_sparse("large.bin", off_t(1) << 32);
    // A FIFO without a writer would block a plain open for good; neither it nor a folder has an
    // image to map.
    const std::string fifo = dir_ / "fifo.bin";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string folder = dir_ / "folder.bin";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    struct Case {
        std::string path, err;
    };
    const Case cases[] = {
        {missing, "ERROR: open " + missing + " failed\nERROR: No such file or directory\n"},
        {small, "ERROR: " + small + " seems too small, 4343 bytes\n"},
        {large, "ERROR: " + large + " is too large, 4294967296 bytes (at most 4294967295)\n"},
        {fifo, "ERROR: " + fifo + " is not a regular file\n"},
        {folder, "ERROR: " + folder + " is not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RunResult r = run_with_driver({"-l", c.path});
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
    EXPECT_FALSE(xeld_test::FileExists(record_path()));
}

TEST_F(Kvfc, WithoutTheDriverTheDeviceOpenFails) {
    if (xeld_test::FileExists(KVA_DEVICE_PATH))
        GTEST_SKIP() << KVA_DEVICE_PATH << " exists on this machine";
    const std::string path = write("config.bin", sample_image());
    RunResult load = run({"-l", path});
    EXPECT_EQ(255, load.status);
    EXPECT_EQ("R12.6.0.5801 (5063)\n", load.out);
    EXPECT_EQ(kNoDevice, load.err);

    RunResult clear = run({"-c"});
    EXPECT_EQ(255, clear.status);
    EXPECT_EQ("", clear.out);
    EXPECT_EQ(kNoDevice, clear.err);

    // The largest file the length field carries passes the size check and is mapped.
    const std::string largest = write_sparse("largest.bin", off_t(UINT32_MAX));
    RunResult r = run({"-l", largest});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("config revision 0 (expected 5063)\n", r.out);
    EXPECT_EQ(kNoDevice, r.err);
}

TEST_F(Kvfc, LoadHandsTheWholeFileToTheDriverWhoseReaderAcceptsIt) {
    const std::vector<uint8_t> image = sample_image();
    const std::string path = write("config.bin", image);
    RunResult r = run_with_driver({"-l", path});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("R12.6.0.5801 (5063)\n", r.out);
    EXPECT_EQ("", r.err);

    std::string line, received;
    ASSERT_NO_FATAL_FAILURE(record(&line, &received));
    EXPECT_EQ("SET_FILTER_CONFIG length=" + std::to_string(image.size()) + " reader=0 answer=0", line);
    EXPECT_TRUE(received == std::string(image.begin(), image.end())) << "the driver got other bytes";
}

TEST_F(Kvfc, ImageCompiledByKvcLoadsIntoTheDriver) {
    compile_and_load("<fset>\n<SystemSetting name=\"tcpMssLimit\" value=\"5\"/>\n"
                     "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n</fset>\n");
}

TEST_F(Kvfc, ImageWithPacketRulesListsInterfacesAndContextsLoadsIntoTheDriver) {
    const std::string received = compile_and_load(
        "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
        "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n"
        "<InterfaceConfig interface=\"2\" DenyFragmentedPackets=\"true\"/>\n"
        "<context id=\"1\" name=\"web\">\n</context>\n<PacketEngine>\n"
        "<PortList id=\"1\" items=\"80,443\"/>\n<IpList id=\"2\" items=\"10.0.0.0/8,fe80::1\"/>\n"
        "<PacketFilter id=\"7\" priority=\"4\" filterAction=\"3\" protocol=\"6\" context=\"web\">"
        "<SourceInfo ipListId=\"2\"/><DestInfo portListId=\"1\" ip=\"10.1.0.1\"/></PacketFilter>\n"
        "<PacketFilter id=\"8\" filterAction=\"1\"><DestInfo ipFrom=\"1.1.1.1\" ipTo=\"1.1.1.9\"/></PacketFilter>\n"
        "</PacketEngine>\n</fset>\n");
    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const kvx_packet_filter *pf = image.root()->packet_filter;
    // The two rules and ten built-in ones: the agent's pair, address resolution's, name resolution
    // without its answers (UDP stateful inspection is not switched off), DHCP's and path-MTU's.
    ASSERT_EQ(12, pf->rule_count);
    // Sorted: the priority-4 rule first, ahead of the built-in rules of equal rank that were added
    // after it. Its number, context and destination port ranges.
    const uint8_t *rules = reinterpret_cast<const uint8_t *>(pf->rules);
    EXPECT_EQ(7u, word_at(rules, 4));
    EXPECT_EQ(1u, word_at(rules, 28));
    EXPECT_EQ(2u, word_at(rules, 76 + 20));
    EXPECT_EQ(8u, word_at(rules + 11 * KVX_PACKET_RULE_SIZE, 4));
    EXPECT_EQ(2 + 6, pf->port_count);
    EXPECT_EQ(3, pf->ip_mask_count);
    EXPECT_EQ(1, pf->ip_range_count);
    EXPECT_EQ(3, pf->interface_count);
    EXPECT_EQ(2, image.root()->tables->context_count);
}

// Log rules of a policy and of a preset, the built-in rules and a port bypass in the micro tables:
// all in the image the driver's reader takes.
TEST_F(Kvfc, ImageWithLogRulesBuiltinRulesAndMicroTablesLoadsIntoTheDriver) {
    const std::string received = compile_and_load(
        "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
        "<SystemSetting name=\"logRules\" value=\"1\"/>\n<PacketEngine>\n"
        "<LoggingPolicy id=\"7\" priority=\"9\" protocol=\"6\"><Field name=\"DestPort\" from=\"80\" to=\"90\"/>"
        "</LoggingPolicy>\n"
        "<PacketFilter id=\"3\" priority=\"4\" filterAction=\"4\" frameType=\"2048\" protocol=\"6\" "
        "packetDirection=\"1\"><DestInfo ports=\"1000\"/></PacketFilter>\n"
        "</PacketEngine>\n</fset>\n");
    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const kvx_root *root = image.root();
    ASSERT_EQ(2, root->log_rule_count);
    const kvx_log_rule &own = root->log_rules[0], &preset = root->log_rules[1];
    EXPECT_EQ(7, own.number);
    EXPECT_EQ(4u, own.slot_count); // protocol, port, and the automatic kinds 18 and 19
    EXPECT_EQ(11, own.slots[1].kind);
    const kvx_port_range &range = root->packet_filter->ports[own.slots[1].value.u32[0]];
    EXPECT_EQ(80, range.low);
    EXPECT_EQ(90, range.high);
    EXPECT_EQ(100, preset.number);
    EXPECT_EQ(13u, preset.slot_count);

    const kvx_packet_filter *pf = root->packet_filter;
    ASSERT_EQ(12, pf->rule_count); // the bypass rule and the agent's, ARP's, DNS's, DHCP's and ICMP's
    EXPECT_EQ(3, pf->rules[0].number);
    for (int32_t i = 1; i < pf->rule_count; ++i)
        EXPECT_TRUE(pf->rules[i].flag_bits & KVC_RULE_BUILTIN) << i;

    EXPECT_EQ(1, root->micro_table_count);
    const uint32_t *tcp_ports = root->micro_in + 8;
    for (uint32_t w = 0; w < 2048; ++w)
        EXPECT_EQ(w == 1000 / 32 ? 1u << (1000 % 32) : 0u, tcp_ports[w]) << w;
}

// Payload filters with rules and control flow, and a context with code: the driver's reader takes
// the image, whose instructions, filter definitions and pattern sets are the compiled ones.
TEST_F(Kvfc, ImageWithPayloadFiltersAndContextCodeLoadsIntoTheDriver) {
    const std::string received = compile_and_load(
        "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
        "<context id=\"4\" name=\"session\">\nloadimm r1 7\n</context>\n"
        "<filter id=\"20\" name=\"admin\" context=\"session\" log=\"drop\">\n"
        "<rule pat=\"GET /admin\">\n<if> eq r1 7 <then/> drop \"admin\" <else/> log \"seen\" </if>\n</rule>\n"
        "<bwd pat=\"denied\\d\\d\">\nstartcount\n</bwd>\n<counter>\ndrop \"twice\"\n</counter>\n"
        "</filter>\n</fset>\n");
    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const kvx_tables *t = image.root()->tables;

    ASSERT_EQ(2, t->context_count);
    EXPECT_EQ(1u, t->contexts[1].code);
    ASSERT_EQ(2, t->filter_count);
    const kvx_filter_def &f = t->filters[1];
    EXPECT_EQ(20u, f.id);
    EXPECT_EQ(1u, f.context);
    EXPECT_EQ(0x0800, f.flags);
    EXPECT_STREQ("admin", t->strings + t->instructions[3].operand1); // the context's last BREAK

    // The context's code, then the rule's if with its jump resolved past the else branch.
    const std::vector<uint16_t> opcodes = {0x01, 0x15, 0x01, 0x01, 0x02, 0x00, 0x41, 0x33, 0x00, 0x40,
                                           0x37, 0x00, 0x01, 0x01, 0x31, 0x01, 0x01, 0x33, 0x01, 0x01};
    ASSERT_EQ(int32_t(opcodes.size()), t->instruction_count);
    for (size_t i = 0; i < opcodes.size(); ++i)
        EXPECT_EQ(opcodes[i], t->instructions[i].opcode) << "instruction " << i;
    EXPECT_EQ(10u, t->instructions[6].operand1); // false: to the else branch
    EXPECT_EQ(12u, t->instructions[9].operand1); // the then branch jumps past the if

    ASSERT_EQ(2, t->pattern_set_count);
    std::vector<uint32_t> forward, backward;
    const std::string request = "get /admin", answer = "denied42";
    kvc_test::PatternWalker(t->pattern_sets[0])
        .walk(reinterpret_cast<const uint8_t *>(request.data()), request.size(),
              [&forward](size_t, const kvx_rule &rule) { forward.push_back(rule.code); });
    kvc_test::PatternWalker(t->pattern_sets[1])
        .walk(reinterpret_cast<const uint8_t *>(answer.data()), answer.size(),
              [&backward](size_t, const kvx_rule &rule) { backward.push_back(rule.counter); });
    EXPECT_EQ(std::vector<uint32_t>{4}, forward);
    // The counted rule's trailing classes took counter 1 and its startcount counter 2, whose
    // cell leads to the counter rule.
    ASSERT_EQ(std::vector<uint32_t>{1}, backward);
    const kvx_pattern_set &set = t->pattern_sets[1];
    EXPECT_EQ(2u, set.language_counters);
    ASSERT_LE(2u, set.counter_max);
    EXPECT_EQ(17u, set.match_rules[set.counters[2]].code);
}

// One policy with every element kind of the compiler, application types and type definitions
// among them: two compiles give the same bytes, the driver's reader takes the image, and the
// forward rule of the inbound type lands in tag 6 and marks the type's first rule.
TEST_F(Kvfc, PolicyOfEveryElementKindCompilesAlikeTwiceAndLoadsIntoTheDriver) {
    const std::string received =
        compile_and_load(xeld_test::ReadFile(XELD_SOURCE_DIR "/tests/kvc/fuzz_seeds/every-element.xml"));
    const std::string again = dir_ / "again.bin";
    RunResult compiled = xeld_test::RunProgram(std::string(XELD_BUILD_BIN_DIR) + "/kvc",
                                               {"kvc", "-r", "-c", dir_ / "policy.xml", "-o", again}, {});
    ASSERT_EQ(0, compiled.status) << compiled.err;
    EXPECT_TRUE(received == xeld_test::ReadFile(again)) << "a second compile gave other bytes";

    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const kvx_root *root = image.root();
    const kvx_tables *t = root->tables;
    EXPECT_EQ(4, t->apptype_count);
    // The inbound type's port and dynamic port, two other types' UDP and ICMP rules, two SSL targets.
    ASSERT_EQ(8, t->conntype_rule_count);
    const kvx_conntype_rule &web = t->conntype_rules[0];
    EXPECT_EQ(80u, web.port_low);
    EXPECT_EQ(1, web.apptype);
    EXPECT_EQ(0x2000 | 0x4000 | 0x0400 | 0x0200, web.flags); // TCP, inbound, patterns both ways
    EXPECT_NE(0u, web.fwd_code);
    EXPECT_NE(0u, web.bwd_code);
    EXPECT_EQ((std::vector<uint32_t>{9, 65537}), std::vector<uint32_t>(t->dynports, t->dynports + t->dynport_count));
    EXPECT_EQ(3, t->string_search_count); // a dstring has none
    EXPECT_EQ(1, t->bpreg_table_count);
    EXPECT_EQ(1, t->munch_table_count);
    EXPECT_LT(100, t->type_entry_count);
    EXPECT_LT(0, root->log_rule_count);
    EXPECT_LT(1, root->packet_filter->rule_count);

    ASSERT_LE(7, t->pattern_set_count);
    std::vector<uint32_t> forward;
    const std::string request = "GET /admin";
    kvc_test::PatternWalker(t->pattern_sets[6])
        .walk(reinterpret_cast<const uint8_t *>(request.data()), request.size(),
              [&forward](size_t, const kvx_rule &rule) { forward.push_back(rule.code); });
    EXPECT_EQ(1u, forward.size());
    EXPECT_EQ(0u, t->pattern_sets[0].state_count);
}

// Pattern sets of three tags built by the compiler's own step: the driver's reader takes the
// image whole, and the sets it received find the planted patterns.
TEST_F(Kvfc, PatternSetsOfTheCompilerLoadIntoTheDriver) {
    const std::vector<std::vector<std::string>> patterns = {
        {"GET /admin", "cmd.exe", "x"}, {"password=", "Set-Cookie"}, {"/etc/passwd", "../.."}};
    kvc_test::RuleSets sets;
    for (size_t tag = 0; tag < patterns.size(); ++tag)
        for (size_t r = 0; r < patterns[tag].size(); ++r)
            sets.add(int(tag), patterns[tag][r]).code = uint32_t(100 * tag + r);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sets.build();
    testing::internal::GetCapturedStdout();
    std::string stats = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, stats.find("tag 2: rules=2 ")) << stats;
    const std::vector<uint8_t> image = sets.write();
    ASSERT_FALSE(image.empty());
    const std::string path = write("patterns.bin", image);

    RunResult r = run_with_driver({"-l", path});
    EXPECT_EQ(0, r.status) << r.err;
    std::string line, received;
    ASSERT_NO_FATAL_FAILURE(record(&line, &received));
    EXPECT_EQ("SET_FILTER_CONFIG length=" + std::to_string(image.size()) + " reader=0 answer=0", line);
    kvc_test::ReadBack loaded(std::vector<uint8_t>(received.begin(), received.end()));
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(3, loaded.tables()->pattern_set_count);
    for (size_t tag = 0; tag < patterns.size(); ++tag) {
        std::string text = "..";
        for (const std::string &p : patterns[tag])
            text += p + " | ";
        std::vector<uint32_t> found;
        kvc_test::PatternWalker(loaded.tables()->pattern_sets[tag])
            .walk(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                  [&found](size_t, const kvx_rule &rule) { found.push_back(rule.code); });
        std::vector<uint32_t> expected;
        for (size_t r = 0; r < patterns[tag].size(); ++r)
            expected.push_back(uint32_t(100 * tag + r));
        if (tag == 0)
            expected.insert(expected.begin() + 1, 2); // the x inside cmd.exe comes first
        EXPECT_EQ(expected, found) << "tag " << tag;
    }
}

TEST_F(Kvfc, RefusedLoadIsAnErrorAfterAMatchingHeaderAndAWarningAfterAForeignOne) {
    const std::vector<uint8_t> image = sample_image();
    std::vector<uint8_t> damaged = image;
    damaged[KVX_SCRAMBLED_START + 100] ^= 0x40;
    std::vector<uint8_t> other_version = image;
    store_be32(other_version, 12, 5);
    std::vector<uint8_t> other_revision = image;
    store_be32(other_revision, 0, 0xfffffffe);
    const std::vector<uint8_t> root_only(image.begin(), image.begin() + KVX_ROOT_SIZE);

    const std::string matching = "R12.6.0.5801 (5063)\n";
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        std::string answer; // KVA_DRIVER_SET_RESULT; empty: the stand-in's reader decides
        int status;
        std::string out;
        std::string err; // "%s" stands for the file's path
        std::string driver_line;
    };
    const Case cases[] = {
        {"driver error", image, "-5", 255, matching, refused_load_error(5, "%s", "Input/output error"),
         "reader=0 answer=-5"},
        {"driver's own code", image, "7", 255, matching, refused_load_error(7, "%s", ""), "reader=0 answer=7"},
        {"damaged section", damaged, "", 255, matching, refused_load_error(22, "%s", "Invalid argument"),
         "reader=-1 answer=-22"},
        {"root record only", root_only, "", 255, matching, refused_load_error(22, "%s", "Invalid argument"),
         "reader=-28 answer=-22"},
        {"other version", other_version, "", 0, "config revision 5063 (expected 5063)\n",
         upgrade_warning("12.5.0.5801"), "reader=-1 answer=-22"},
        {"other revision", other_revision, "", 0, "config revision -2 (expected 5063)\n",
         upgrade_warning("12.6.0.5801"), "reader=-1 answer=-22"},
        {"other version accepted", other_version, "0", 0, "config revision 5063 (expected 5063)\n", "",
         "reader=-1 answer=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(std::string(c.name) + ".bin", c.file);
        unlink(record_path().c_str());
        std::vector<std::string> env;
        if (!c.answer.empty())
            env.push_back("KVA_DRIVER_SET_RESULT=" + c.answer);
        RunResult r = run_with_driver({"-l", path}, env);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        std::string err = c.err;
        size_t at = err.find("%s");
        if (at != std::string::npos)
            err.replace(at, 2, path);
        EXPECT_EQ(err, r.err);

        std::string line, received;
        ASSERT_NO_FATAL_FAILURE(record(&line, &received));
        EXPECT_EQ("SET_FILTER_CONFIG length=" + std::to_string(c.file.size()) + " " + c.driver_line, line);
        EXPECT_TRUE(received == std::string(c.file.begin(), c.file.end())) << "the driver got other bytes";
    }
}

TEST_F(Kvfc, ClearSucceedsOnZeroAndNotConfiguredAndFailsOtherwise) {
    struct Case {
        std::string answer; // KVA_DRIVER_CLR_RESULT; empty: unset
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"", 0, "success.\n", ""},
        {"-10017", 0, "success.\n", ""},
        {"-22", 255, "", "ERROR: ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=22\nERROR: Invalid argument\n"},
        {"3", 255, "", "ERROR: ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        unlink(record_path().c_str());
        std::vector<std::string> env;
        if (!c.answer.empty())
            env.push_back("KVA_DRIVER_CLR_RESULT=" + c.answer);
        RunResult r = run_with_driver({"-c", "ignored"}, env);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        std::string line, received;
        ASSERT_NO_FATAL_FAILURE(record(&line, &received));
        EXPECT_EQ("CLR_FILTER_CONFIG record=zero answer=" + (c.answer.empty() ? "0" : c.answer), line);
        EXPECT_EQ("", received);
    }
}

// The stand-in's state file says what the driver holds after each request it took: the counts of
// the last image the reader accepted, as the records hold them, and nothing after a clear; a
// request the driver refused leaves it as it was.
TEST_F(Kvfc, StateFileShowsWhatTheDriverHoldsAfterEachRequestItTook) {
    const std::string received = compile_and_load(
        "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<PacketEngine>\n"
        "<IpList id=\"2\" items=\"10.0.0.0/8,fe80::1\"/>\n"
        "<PacketFilter id=\"7\" priority=\"4\" filterAction=\"3\" protocol=\"6\"><SourceInfo ipListId=\"2\"/>"
        "<DestInfo ipFrom=\"1.1.1.1\" ipTo=\"1.1.1.9\" ports=\"80\"/></PacketFilter>\n"
        "<LoggingPolicy id=\"8\" protocol=\"6\"><Field name=\"DestPort\" from=\"80\" to=\"90\"/></LoggingPolicy>\n"
        "</PacketEngine>\n<conType ctype=\"7\" port=\"80\" tcp=\"1\"><type name=\"w:req\"><string pat=\"GET\"/>"
        "<byte/></type></conType>\n<filter id=\"20\" ctype=\"7\"><rule pat=\"GET /admin\">drop \"admin\"</rule>"
        "<rule pat=\"passwd\">lex w:req</rule></filter>\n</fset>\n");
    kvx_test::AlignedImage image(reinterpret_cast<const uint8_t *>(received.data()), received.size());
    ASSERT_EQ(KVX_OK, kvx_read_filters(image.size(), image.data()));
    const kvx_root *root = image.root();
    const kvx_packet_filter *pf = root->packet_filter;
    const kvx_tables *t = root->tables;
    int sets = 0, states = 0;
    for (int i = 0; i < KVX_PATTERN_SETS; ++i) {
        sets += t->pattern_sets[i].state_count > 0;
        states += int(t->pattern_sets[i].state_count);
    }
    ASSERT_EQ(1, sets);
    ASSERT_LT(0, t->type_entry_count);
    auto line = [](const char *name, long long value) { return std::string(name) + ": " + std::to_string(value) + "\n"; };
    const std::string loaded = line("image bytes", (long long)received.size()) + line("micro tables", root->micro_table_count) +
                               line("log rules", root->log_rule_count) + line("packet rules", pf->rule_count) +
                               line("interfaces", pf->interface_count) + line("port ranges", pf->port_count) +
                               line("address ranges", pf->ip_range_count) + line("address masks", pf->ip_mask_count) +
                               line("pattern sets", sets) + line("pattern states", states) +
                               line("filter definitions", t->filter_count) + line("instructions", t->instruction_count) +
                               line("application types", t->apptype_count) +
                               line("connection-type rules", t->conntype_rule_count) +
                               line("type-table entries", t->type_entry_count);
    EXPECT_EQ(loaded, xeld_test::ReadFile(state_path()));

    std::vector<uint8_t> damaged(received.begin(), received.end());
    damaged[KVX_SCRAMBLED_START + 100] ^= 0x40;
    std::vector<uint8_t> other_version(received.begin(), received.end());
    store_be32(other_version, 12, 5);
    const std::string damaged_path = write("damaged.bin", damaged), other_path = write("other.bin", other_version);
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        int status;
        std::string state; // after the request
    };
    const Case cases[] = {
        {"refused load", {"-l", damaged_path}, {}, 255, loaded},
        {"refused clear", {"-c"}, {"KVA_DRIVER_CLR_RESULT=-5"}, 255, loaded},
        {"clear", {"-c"}, {}, 0, "no configuration\n"},
        {"clear of nothing", {"-c"}, {"KVA_DRIVER_CLR_RESULT=-10017"}, 0, "no configuration\n"},
        {"load the reader refused but the driver took", {"-l", other_path}, {"KVA_DRIVER_SET_RESULT=0"}, 0,
         "image bytes: " + std::to_string(received.size()) + "\nreader: -1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_with_driver(c.args, c.env);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.state, xeld_test::ReadFile(state_path()));
    }
}

} // namespace
