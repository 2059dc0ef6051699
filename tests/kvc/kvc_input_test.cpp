// Filter compiler, policy input through the real program: long lines and a NUL byte in plain
// policies, and encrypted fixtures made here ("Salted__", a 16-byte salt, and AES-256-CBC cipher
// text from the openssl tool with key and IV from PBKDF2-HMAC-SHA512).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kvc_policy_shapes.h"
#include "kvc_test_util.h"

using kvc_test::agent_port;
using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::policy;
using kvc_test::Result;
using kvc_test::run_kvc;
using kvc_test::RunOptions;
using kvc_test::setting;
using testing::HasSubstr;
using testing::StartsWith;
using xeld_test::TempDir;

namespace {

// The password that policies are encrypted with when no key file is set.
const char kDefaultPassword[] = "5e0d1ac4a620828fe8b650b5ebbf7a15ceac2d5b11c47dd991913615b16c812e";
// As long as the default password, 32 bytes once decoded, which is the size a key file must have.
const char kOtherPassword[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Decodes to the 16 bytes that follow the magic in the file. Being fixed, it makes the fixtures
// the same on every run.
const char kSalt[] = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8";

// Two digits make one byte, so "a1a2" gives two bytes. An odd last digit is dropped, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string bytes(const std::string &hex_text) {
    std::string out;
    for (size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out += char(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return out;
}

// The encrypted form of plain, written to path.
void encrypt(const TempDir &dir, const std::string &plain, const std::string &password_hex, const std::string &path) {
    // The ASSERTs below need a void function and return only from this helper. After a failure the
    // calling test goes on and meets a missing or incomplete file.
    std::string password = bytes(password_hex);
    std::string salt = bytes(kSalt);
    // One derivation yields both parts: bytes 0 to 31 are the AES-256 key and bytes 32 to 47 the
    // IV.
    unsigned char key_iv[48];
    // The hash and the 1000 rounds have to match what the compiler uses, or it derives another key
    // and cannot decrypt the fixture.
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                                   int(salt.size()), 1000, EVP_sha512(), sizeof key_iv, key_iv));
    xeld_test::WriteFile(dir / "plain.tmp", plain);
    // Key and IV are passed ready-made, and -nosalt keeps the tool from using a salt of its own:
    // the header is added below. The paths stand in single quotes, so the directory name must not
    // contain one.
    std::string command = "openssl enc -aes-256-cbc -K " + xeld_test::Hex(key_iv, 32) + " -iv " + xeld_test::Hex(key_iv + 32, 16) +
                          " -nosalt -in '" + dir / "plain.tmp" + "' -out '" + dir / "cipher.tmp" + "'";
    ASSERT_EQ(0, system(command.c_str()));
    xeld_test::WriteFile(path, "Salted__" + salt + xeld_test::ReadFile(dir / "cipher.tmp"));
    unlink((dir / "plain.tmp").c_str());
    unlink((dir / "cipher.tmp").c_str());
}

// Several lines, one of them longer than a line read takes at once.
std::string sample_policy() {
    // 500 ports of five digits and 499 commas make a value of 2999 characters on a single line.
    std::string ports = "10000";
    for (int port = 10001; port < 10500; ++port)
        ports += "," + std::to_string(port);
    return policy({setting("TIMEOUTCLOSED", "4321"), setting("managerPort", ports), setting("standbyDestIp", "192.168.7.9"),
                   setting("checkPAWS", "true"), agent_port()});
}

// The last line of each run that stops while the input is being set up. It begins with the
// program's path, so the expected text follows wherever the program was built.
const std::string kBio = kvc_test::kvc_path() + ": error setting up bio\n";

TEST(KvcEncryptedInput, CompilesToTheSameBytesAsItsPlainText) {
    TempDir dir;
    encrypt(dir, sample_policy(), kDefaultPassword, dir / "policy.enc");
    // Without -o the result takes the input's name with the ending .qrf. The plain run below names
    // another output, so neither overwrites the other.
    Result encrypted = run_kvc({"-c", dir / "policy.enc"});
    ASSERT_EQ(0, encrypted.status) << encrypted.err;
    Result plain = compile_raw(dir, sample_policy(), {"-o", dir / "plain.qrf"});
    ASSERT_EQ(0, plain.status) << plain.err;
    std::string a = xeld_test::ReadFile(dir / "policy.qrf");
    // Two empty files would compare equal, so the first is required to hold something.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, xeld_test::ReadFile(dir / "plain.qrf"));
    kvc_test::Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(4321u, file.root()->settings[1]);
}

TEST(KvcEncryptedInput, TheKeyFileSettingReplacesTheDefaultPassword) {
    TempDir dir;
    xeld_test::WriteFile(dir / "key", bytes(kOtherPassword));
    RunOptions with_key;
    with_key.env = {{"KVC_POLICY_KEY_FILE", dir / "key"}};
    encrypt(dir, sample_policy(), kOtherPassword, dir / "other.enc");
    Result r = run_kvc({"-c", dir / "other.enc"}, with_key);
    // The file was encrypted with the other password, so success shows that the key file was used.
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(xeld_test::FileExists(dir / "other.qrf"));

    // 31 bytes, one short of the required size.
    xeld_test::WriteFile(dir / "short-key", bytes(kOtherPassword).substr(0, 31));
    RunOptions short_key;
    short_key.env = {{"KVC_POLICY_KEY_FILE", dir / "short-key"}};
    // The first run already left other.qrf, so this one needs an output name of its own for the
    // check that no file was written.
    Result refused = run_kvc({"-c", dir / "other.enc", "-o", dir / "refused.qrf"}, short_key);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("policy key file " + dir / "short-key" + " must be a regular file of 32 bytes\n" + kBio, refused.err);
    EXPECT_FALSE(xeld_test::FileExists(dir / "refused.qrf"));
}

TEST(KvcEncryptedInput, AWrongPasswordShowsAsAReadErrorWithTheCryptoErrors) {
    TempDir dir;
    // Encrypted with the other password but read with the default one. A wrong key can by chance
    // leave valid padding, about once in 256 tries, but password, salt and text are fixed, so the
    // outcome does not vary between runs.
    encrypt(dir, policy({setting("tcpMssLimit", "1")}), kOtherPassword, dir / "policy.enc");
    Result r = run_kvc({"-c", dir / "policy.enc"});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("Error reading input data:\nerror:"));
    EXPECT_THAT(r.err, HasSubstr("bad decrypt"));
    EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
}

TEST(KvcEncryptedInput, AShortHeaderOrAnotherMagicStopsBeforeTheCompile) {
    // The header is 24 bytes. The first case has 8 + 15 = 23 and the second none, so both fail on
    // length. The other two are long enough and fail on the magic, which shows that the length is
    // judged first.
    struct Case {
        std::string contents;
        std::string err;
    } cases[] = {
        {"Salted__" + std::string(15, 's'), "Error reading salt from encrypted input file" + kBio},
        {"", "Error reading salt from encrypted input file" + kBio},
        {"Salted_X" + std::string(40, 's'), "Error reading salt from encrypted input file - invalid magic number" + kBio},
        {policy({setting("tcpMssLimit", "1")}), "Error reading salt from encrypted input file - invalid magic number" + kBio},
    };
    // A directory for each case, so that a file left by one could not hide or fake the result of
    // another.
    for (const Case &c : cases) {
        TempDir dir;
        xeld_test::WriteFile(dir / "policy.enc", c.contents);
        Result r = run_kvc({"-c", dir / "policy.enc"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
}

// Policies of 4 MB read whole whatever their shape, encrypted as plain: the reading goes in
// blocks, and a line, an attribute value or a run of text can span many of them.
TEST(KvcPolicyInput, LargePoliciesOfEitherShapeAreReadWhole) {
    struct Case {
        const char *shape;
        std::string text;
    } cases[] = {
        {"one line", kvc_shapes::one_line_policy(4 << 20)},
        {"one element per line", kvc_shapes::many_line_policy(4 << 20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shape);
        TempDir dir;
        Result plain = compile_raw(dir, c.text, {"-o", dir / "plain.qrf"});
        ASSERT_EQ(0, plain.status) << plain.err;
        Compiled file(dir / "plain.qrf");
        ASSERT_TRUE(file.ok());
        // The expected value and its slot come from the header that also generates the text, so
        // they have to change together.
        EXPECT_EQ(kvc_shapes::kLastMssLimit, file.root()->settings[kvc_shapes::kMssLimitSlot]);

        encrypt(dir, c.text, kDefaultPassword, dir / "policy.enc");
        Result encrypted = run_kvc({"-c", dir / "policy.enc"});
        ASSERT_EQ(0, encrypted.status) << encrypted.err;
        // Compared as a bool, so a mismatch does not print two whole files.
        EXPECT_TRUE(xeld_test::ReadFile(dir / "plain.qrf") == xeld_test::ReadFile(dir / "policy.qrf"));
    }
}

// A NUL is no character of an XML document: it is malformed input, not the end of a line.
TEST(KvcPolicyInput, ANulByteIsAnXmlSyntaxError) {
    TempDir dir;
    // An output from an earlier run, which the failed compile has to leave as it was.
    xeld_test::WriteFile(dir / "policy.qrf", "older");
    // The NUL is added as a counted string, because in a plain literal it would end the text
    // there. It falls on the third line, the one the error names.
    std::string text = "<fset>\n" + agent_port() + "\n" + setting("tcpMssLimit", "5") + std::string(1, '\0') +
                       setting("tcpMssLimit", "7") + "\n</fset>\n";
    Result r = compile_raw(dir, text);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("3: error: XML syntax error: not well-formed (invalid token)\n"));
    EXPECT_THAT(r.err, HasSubstr("2 errors during parsing\n"));
    EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
}

} // namespace
