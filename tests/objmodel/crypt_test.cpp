// The agent core's secret-attribute cipher with its key file, and its hex conversion.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kva_core/crypt.h>
#include <kva_core/util.h>

#include "objmodel_util.h"
#include "xeld_test_util.h"

namespace fs = std::filesystem;

namespace {

class CryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = temp.path();
        // The key file is only named here, not created, so a test that seals without calling
        // WriteKeyFile relies on the cipher making the key on first use.
        keyPath = dir + "/secrets.key";
        KvaCore::Crypt_SetKeyFilePath(keyPath.c_str());
    }
    void TearDown() override {
        // The path is set through a free function and would outlast the fixture, so null drops the
        // override before the temporary directory goes away.
        KvaCore::Crypt_SetKeyFilePath(nullptr);
    }

    // Returns an empty string on failure. That cannot be mistaken for a result, because even an
    // empty text seals to 28 bytes.
    static std::string Seal(const std::string &plain) {
        wxMemoryOutputStream out;
        // The cleansing call wipes the buffer it is given, so it gets a copy and the caller's text
        // stays usable for later comparison.
        std::string bytes = plain;
        if (!KvaCore::Crypt_SymmKeyOp_and_Cleanse(&bytes[0], bytes.size(), out, true, false, 2))
            return "";
        std::string sealed(out.GetLength(), '\0');
        out.CopyTo(&sealed[0], sealed.size());
        return sealed;
    }
    // On failure *plain is left as it was; only a successful call replaces it.
    static bool Open(const std::string &sealed, std::string *plain) {
        wxMemoryOutputStream out;
        if (!KvaCore::Crypt_SymmKeyOp(sealed.data(), sealed.size(), out, false, false, 2))
            return false;
        plain->assign(out.GetLength(), '\0');
        // Zero bytes is a valid result, since a sealed empty text opens to nothing. The copy is
        // skipped, but the call still returns true.
        if (!plain->empty())
            out.CopyTo(&(*plain)[0], plain->size());
        return true;
    }
    void WriteKeyFile(size_t size, mode_t mode) {
        std::ofstream(keyPath, std::ios::binary) << std::string(size, 'k');
        // The stream is a temporary that closes at the end of the statement above, so the bytes
        // are on file before the mode changes. chmod sets the exact mode, whereas a mode given at
        // creation would be cut by the umask.
        ASSERT_EQ(0, chmod(keyPath.c_str(), mode));
    }

    xeld_test::TempDir temp;
    std::string dir;
    std::string keyPath;
};

}  // namespace

TEST_F(CryptTest, RoundTripWithAFreshIvPerText) {
    for (const std::string &plain : {std::string("p@ss w\xc3\xb6rd"), std::string()}) {
        const std::string sealed = Seal(plain);
        // 12 bytes stand before the cipher text and 16 after it, which adds 28: the 10-byte
        // password gives 38, the empty text 28.
        ASSERT_EQ(12 + plain.size() + 16, sealed.size());
        EXPECT_NE(sealed, Seal(plain));
        std::string opened;
        ASSERT_TRUE(Open(sealed, &opened));
        EXPECT_EQ(plain, opened);
    }
}

TEST_F(CryptTest, CleanseWipesTheInputWhateverTheResult) {
    char secret[] = "hunter2";
    wxMemoryOutputStream out;
    ASSERT_TRUE(KvaCore::Crypt_SymmKeyOp_and_Cleanse(secret, 7, out, true, false, 2));
    EXPECT_EQ(std::string(7, '\0'), std::string(secret, 7));

    // Selector 1 has no key, so this call fails, and the input must still be wiped.
    char refused[] = "hunter2";
    EXPECT_FALSE(KvaCore::Crypt_SymmKeyOp_and_Cleanse(refused, 7, out, true, false, 1));
    EXPECT_EQ(std::string(7, '\0'), std::string(refused, 7));
}

TEST_F(CryptTest, ChangedOrShortCipherTextIsRefused) {
    const std::string sealed = Seal("database key");
    ASSERT_FALSE(sealed.empty());
    std::string opened;
    // The 12-byte text seals to 40 bytes, so the offsets are 0 and 11 (both ends of the leading
    // part), 12 and 23 (both ends of the cipher text) and 39 (last byte of the tail).
    for (size_t at : {size_t(0), size_t(11), size_t(12), sealed.size() - 17, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[at] ^= 0x01;
        WxLogCapture log;
        EXPECT_FALSE(Open(changed, &opened)) << at;
        EXPECT_NE(std::string::npos, log.All().find("refused")) << log.All();
    }
    // 27 is one byte short of 12 + 16, the least a sealed text can hold.
    EXPECT_FALSE(Open(sealed.substr(0, 27), &opened));
    EXPECT_FALSE(Open("", &opened));
}

TEST_F(CryptTest, AnotherKeyCannotOpenIt) {
    const std::string sealed = Seal("qel server key");
    KvaCore::Crypt_SetKeyFilePath((dir + "/other.key").c_str());
    std::string opened;
    EXPECT_FALSE(Open(sealed, &opened));
}

TEST_F(CryptTest, MissingKeyFileIsCreatedPrivateUnderTheInstallRoot) {
    KvaCore::Crypt_SetKeyFilePath(nullptr);
    // The override is dropped first; otherwise the path from SetUp would be reported instead of
    // the one built from XELD_ROOT.
    ASSERT_EQ(0, setenv("XELD_ROOT", dir.c_str(), 1));
    const std::string expected = dir + "/opt/kv_agent/lib/kva_core.key";
    EXPECT_EQ(wxString(expected), KvaCore::Crypt_GetKeyFilePath());

    {
        WxLogCapture log;  // no library directory yet: the key cannot be made
        EXPECT_TRUE(Seal("x").empty());
        EXPECT_NE(std::string::npos, log.All().find(expected)) << log.All();
    }
    fs::create_directories(dir + "/opt/kv_agent/lib");
    const std::string sealed = Seal("x");
    ASSERT_FALSE(sealed.empty());
    struct stat st;
    ASSERT_EQ(0, stat(expected.c_str(), &st));
    // The mask keeps the setuid, setgid and sticky bits too, so they must be clear as well.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    std::string opened;
    ASSERT_TRUE(Open(sealed, &opened));  // the created key is the one used afterwards
    EXPECT_EQ("x", opened);
}

TEST_F(CryptTest, ConcurrentFirstUsesShareOneNewKey) {
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    // The vector has its final size before any thread starts, and each thread writes only its own
    // element, so no lock is needed.
    for (std::string &out : sealed)
        threads.emplace_back([&out] { out = Seal("proxy password"); });
    for (std::thread &t : threads)
        t.join();
    for (const std::string &one : sealed) {
        std::string opened;
        // Every text must open with the key now on file. A thread that had sealed with a different
        // key, or had failed and left its element empty, would show up here.
        ASSERT_TRUE(Open(one, &opened));
        EXPECT_EQ("proxy password", opened);
    }
}

TEST_F(CryptTest, KeyFilesOfTheWrongSizeOrOpenToOthersAreRefused) {
    struct Case {
        size_t size;
        mode_t mode;
        const char *cause;
    } cases[] = {
        {31, 0600, "holds 31 bytes"},
        {33, 0600, "holds 33 bytes"},
        {0, 0600, "holds 0 bytes"},
        {32, 0644, "open to group or others"},
        {32, 0620, "open to group or others"},
    };
    // Each case breaks one rule only: the wrong sizes have mode 0600, and the wrong modes have the
    // accepted 32 bytes. The logged cause therefore points to a single check.
    for (const Case &c : cases) {
        WriteKeyFile(c.size, c.mode);
        WxLogCapture log;
        EXPECT_TRUE(Seal("x").empty()) << c.cause;
        EXPECT_NE(std::string::npos, log.All().find(c.cause)) << log.All();
        EXPECT_NE(std::string::npos, log.All().find(keyPath)) << log.All();
    }
    // After five refusals a good file at the same path works, so a refusal must not be remembered.
    WriteKeyFile(32, 0600);
    EXPECT_FALSE(Seal("x").empty());
}

TEST_F(CryptTest, OnlyTheSecretsSelectorHasAKey) {
    char text[] = "x";
    wxMemoryOutputStream out;
    EXPECT_FALSE(KvaCore::Crypt_SymmKeyOp(text, 1, out, true, false, 1));
    EXPECT_TRUE(KvaCore::Crypt_SymmKeyOp(text, 1, out, true, false, KvaCore::CRYPT_KEY_SECRETS));
}

TEST(HexText, ConvertsBothWaysAndRefusesOddOrForeignText) {
    wxMemoryBuffer bytes;
    // 0x00 and 0x0f need their leading zero digit, while 0xa5 and 0xff are negative where char is
    // signed and must still give two digits each.
    for (unsigned char b : {0x00, 0x0f, 0xa5, 0xff})
        bytes.AppendByte(static_cast<char>(b));
    EXPECT_EQ(wxString("000fa5ff"), KvaCore::toHexString(bytes, false));
    EXPECT_EQ(wxString("000FA5FF"), KvaCore::toHexString(bytes, true));

    struct Case {
        const wchar_t *text;
        std::string bytes;
    } cases[] = {
        {L"000fa5ff", std::string("\x00\x0f\xa5\xff", 4)},
        {L"000FA5fF", std::string("\x00\x0f\xa5\xff", 4)},
        {L"", ""},
        {L"abc", ""},
        {L"0", ""},
        {L"zz", ""},
        {L"0g", ""},
        {L"12 4", ""},
        {L"\u00e91", ""},
    };
    // Refused text yields an empty buffer, the same as empty text does. "12 4" and the accented
    // case have an even length, so they are refused for their characters, not their count.
    for (const Case &c : cases) {
        const wxMemoryBuffer got = KvaCore::fromHexString(c.text);
        // Both strings are built with an explicit length because the expected bytes start with a
        // zero, which would end a C string at once.
        EXPECT_EQ(c.bytes, std::string(static_cast<const char *>(got.GetData()), got.GetDataLen()))
            << wxString(c.text);
    }
}
