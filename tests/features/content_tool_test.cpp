// The packaging tool xeld-content, run as a program: key creation, and files it enciphers that the
// content manager reads (and the other way round).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "features_fixture.h"
#include "xeld_run.h"

using xeld_test::FileExists;
using xeld_test::ReadFile;
using xeld_test::WriteFile;

namespace {

// The tool under the fixture's XELD_ROOT, from the working directory; out and err together.
xeld_test::RunResult Tool(const std::string &args) {
    std::vector<std::string> argv = {"xeld-content"};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    xeld_test::RunResult run = xeld_test::RunProgram(std::string(XELD_BUILD_BIN_DIR) + "/xeld-content", argv);
    run.out += run.err;
    return run;
}

class ContentToolTest : public xeld_test::InstallRootTest {};

}  // namespace

TEST_F(ContentToolTest, GenkeyMakesAnOwnerOnlyKeyOnceAndKeepsIt) {
    unlink(key_file_.c_str());
    xeld_test::RunResult made = Tool("genkey");
    ASSERT_EQ(0, made.status) << made.out;
    EXPECT_NE(std::string::npos, made.out.find("key file " + key_file_ + " created"));
    struct stat st;
    ASSERT_EQ(0, stat(key_file_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(ContentMgr::KeyFileSize, st.st_size);
    const std::string key = ReadFile(key_file_);

    xeld_test::RunResult again = Tool("genkey");
    EXPECT_EQ(0, again.status);
    EXPECT_NE(std::string::npos, again.out.find("exists, kept"));
    EXPECT_EQ(key, ReadFile(key_file_));

    // Two keys made apart differ: they come from random bytes.
    EXPECT_EQ(0, Tool("-k other.key genkey").status);
    EXPECT_NE(key, ReadFile("other.key"));
}

TEST_F(ContentToolTest, EnciphersWhatTheContentManagerReadsAndBack) {
    const std::string plain = "<map><p><f name='CORE'/></p></map>\n";
    WriteFile("mapping.xml", plain);
    ASSERT_EQ(0, Tool("encrypt mapping.xml mapping.cfg").status);
    EXPECT_EQ(plain.size(), ReadFile("mapping.cfg").size());
    ASSERT_TRUE(ContentMgr::GetInstance()->DecryptFile("mapping.cfg", "in-process.xml"));
    EXPECT_EQ(plain, ReadFile("in-process.xml"));

    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("mapping.xml", "in-process.cfg"));
    ASSERT_EQ(0, Tool("decrypt in-process.cfg back.xml").status);
    EXPECT_EQ(plain, ReadFile("back.xml"));
}

// The output is written beside its name and renamed into place: a write that fails (here at the
// file size limit) leaves the previous file whole and no temporary, where it used to leave a feature
// map cut short; a link or a device at the output's name is refused, its target untouched.
TEST_F(ContentToolTest, OutputReplacedOnlyWhole) {
    WriteFile("plain", std::string(8192, 'p'));
    WriteFile("map.cfg", "previous map");
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG instead
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    xeld_test::RunResult cut = Tool("encrypt plain map.cfg");
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(1, cut.status) << cut.out;
    EXPECT_NE(std::string::npos, cut.out.find("Write output file map.cfg")) << cut.out;
    EXPECT_EQ("previous map", ReadFile("map.cfg"));
    std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir("."), closedir);
    for (const dirent *entry; (entry = readdir(folder.get()));)
        EXPECT_NE(0, strncmp(entry->d_name, "map.cfg.", 8)) << entry->d_name;

    ASSERT_EQ(0, Tool("encrypt plain map.cfg").status);
    struct stat st;
    ASSERT_EQ(0, stat("map.cfg", &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(8192, st.st_size);

    WriteFile("target", "not to be touched");
    ASSERT_EQ(0, symlink("target", "linked.cfg"));
    ASSERT_EQ(0, symlink("/dev/null", "device.cfg"));
    for (const char *name : {"linked.cfg", "device.cfg"}) {
        xeld_test::RunResult run = Tool(std::string("encrypt plain ") + name);
        EXPECT_EQ(1, run.status) << name;
        EXPECT_NE(std::string::npos, run.out.find(std::string("Output file ") + name + " is not a regular file"))
            << run.out;
        ASSERT_EQ(0, lstat(name, &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    EXPECT_EQ("not to be touched", ReadFile("target"));
}

TEST_F(ContentToolTest, KeyFileOption) {
    xeld_test::WriteKeyFile("mine.key", xeld_test::SampleKey(9));
    WriteFile("plain", "text under another key");
    ASSERT_EQ(0, Tool("-k mine.key encrypt plain a.cfg").status);
    ASSERT_EQ(0, Tool("encrypt plain b.cfg").status);
    EXPECT_NE(ReadFile("a.cfg"), ReadFile("b.cfg"));
    ASSERT_EQ(0, Tool("-k mine.key decrypt a.cfg a.txt").status);
    EXPECT_EQ("text under another key", ReadFile("a.txt"));
}

TEST_F(ContentToolTest, FailuresAndUsage) {
    struct Case {
        std::string args;
        int status;
        const char *text;
    };
    WriteFile("plain", "x");
    xeld_test::WriteKeyFile("open.key", xeld_test::SampleKey(), 0644);
    const Case cases[] = {
        {"encrypt absent out", 1, "Open input file absent failed"},
        {"-k open.key encrypt plain out", 1, "is open to others than its owner"},
        {"-k absent.key decrypt plain out", 1, "Open content key file absent.key failed"},
        {"", 2, "Usage: xeld-content"},
        {"encrypt plain", 2, "Usage: xeld-content"},
        {"genkey extra", 2, "Usage: xeld-content"},
        {"-x genkey", 2, "Usage: xeld-content"},
    };
    for (const Case &c : cases) {
        xeld_test::RunResult run = Tool(c.args);
        EXPECT_EQ(c.status, run.status) << c.args << "\n" << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.text)) << c.args << "\n" << run.out;
    }
    EXPECT_FALSE(FileExists("out"));
}
