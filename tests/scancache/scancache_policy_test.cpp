// Scan-cache policies (glob lists, case folding, replacement while held) and per-guest settings
// (key text, id digest, replacement).
#include <openssl/evp.h>

#include <string>

#include "scancache_fixture.h"
#include "xeld_alloc.h"

namespace scancache_test {
namespace {

// Checks policies and per-guest settings through their set, get, match and put calls. A get hands
// out a held object that must be put back, and replacing the stored one leaves held ones usable.
// PolicyTest clears the policies after each of its tests, so ids can be used again from one test
// to the next. The VmSettings tests have no such reset: a setting stays for later tests, which is
// why each stores its own before it reads. Two tests make allocations fail and show the
// difference: a failed policy loses its predecessor, while a failed setting keeps it.
class PolicyTest : public ::testing::Test {
protected:
    void TearDown() override { internal_scancache_policy_reset_for_test(); }

    // A missing policy is reported but doesn't stop the test: match then returns 0 and put accepts
    // null, so the result is false. The hold is given back before returning, so Match leaves no
    // policy pinned.
    bool Match(uint32_t policy_id, const char *name) {
        scancache_policy_s *policy = scancache_policy_get(kTenant, policy_id);
        EXPECT_NE(nullptr, policy);
        const bool admitted = scancache_policy_match(policy, name) == 1;
        scancache_policy_put(policy);
        return admitted;
    }
};

TEST_F(PolicyTest, IncludeAndExcludeListsMatchLowerCasedNames) {
    // A name is admitted when the include list is empty or one of its patterns matches, and no
    // exclude pattern does. With "*.exe,*.DLL" and "c:*", C:\apps\run.exe is included but then
    // excluded, while readme.txt fails because it matches no include pattern.
    struct Case {
        const char *includes;
        const char *excludes;
        const char *file;
        bool admitted;
    } cases[] = {
        {"", "", "anything at all", true},
        {"", "", "\xff\xfe", true},
        {nullptr, nullptr, "x", true},
        {"*.exe,*.DLL", "c:*", "/opt/lib/crypto.Dll", true},
        {"*.exe,*.DLL", "c:*", "C:\\apps\\run.exe", false},
        {"*.exe,*.DLL", "c:*", "d:\\apps\\RUN.EXE", true},
        {"*.exe,*.DLL", "c:*", "readme.txt", false},
        {"*.exe, *.dll", "", "a.dll", false},  // the blank belongs to the pattern
        {"*.exe, *.dll", "", " a.dll", true},
        {"", "*.tmp", "a.TMP", false},
        {"", "*.tmp", "a.txt", true},
        {"a?c", "", "abc", true},
        {"a?c", "", "abbc", false},
        {"a?c", "", "ac", false},
        {",,*.exe,,", "", "a.exe", true},
        {",,*.exe,,", "", "a.doc", false},
        {"*.exe", "", "\xff.doc", true},  // a name that cannot be lower-cased matches
        {"*.txt", "", "\xc3\x89T\xc3\x89.TXT", true},  // UTF-8 upper case folds too
        {"\xff*,*.txt", "", "b.doc", false},  // the bad pattern is left out, the other stays
        {"\xff*", "", "b.doc", true},         // nothing left: both lists empty
    };
    // Raised before use, so the first case gets policy 101. With an id of its own, no case can
    // pass on lists left by the one before.
    uint32_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.includes ? c.includes : "(none)") + " | " +
                     (c.excludes ? c.excludes : "(none)") + " | " + c.file);
        scancache_policy_set(kTenant, ++id, 60, 0, c.includes, c.excludes);
        EXPECT_EQ(c.admitted, Match(id, c.file));
    }
}

TEST_F(PolicyTest, MatchAndBuildLogTheirSteps) {
    LogCapture log;
    // The second include pattern isn't valid UTF-8, so building the policy logs the conversion
    // error and goes on with the first. Later messages show the lists as given but the single
    // patterns and names in lower case.
    scancache_policy_set(kTenant, 5, 60, 1, "*.EXE,\xff", "tmp*");
    EXPECT_TRUE(log.Contains(
        "policy set tenant=1 policy=5 expiry=60 use_usn=1 includes=*.EXE,\xff excludes=tmp*"));
    EXPECT_TRUE(log.Contains("Can't convert utf8 string to lower cases."));
    EXPECT_TRUE(Match(5, "A.exe"));
    EXPECT_TRUE(log.Contains("get policy tenant_id=1 policy_id=5 -> ok"));
    EXPECT_TRUE(log.Contains("check A.exe against policy includes *.EXE,\xff excludes tmp*"));
    EXPECT_TRUE(log.Contains("filename a.exe matches inclusion item *.exe"));
    // This name matches *.exe as well as tmp*, so it shows that exclusion wins over inclusion.
    EXPECT_FALSE(Match(5, "tmpfile.exe"));
    EXPECT_TRUE(log.Contains("filename tmpfile.exe matches exclusion item tmp*"));
    EXPECT_EQ(nullptr, scancache_policy_get(kTenant, 6));
    EXPECT_TRUE(log.Contains("get policy tenant_id=1 policy_id=6 -> none"));
    EXPECT_EQ(nullptr, scancache_policy_get(2, 5));  // tenant and policy id both make the key
    EXPECT_EQ(0, scancache_policy_match(nullptr, "a.exe"));
    scancache_policy_put(nullptr);
}

// The first holder keeps the first policy until it puts it back; the sanitizer build catches a
// policy destroyed too early or never.
TEST_F(PolicyTest, ReplacedPolicyStaysValidWhileHeld) {
    scancache_policy_set(kTenant, kPolicy, 60, 0, "*.exe", "");
    scancache_policy_s *first = scancache_policy_get(kTenant, kPolicy);
    // The table now maps the key to a new policy, and the test's hold is all that keeps the first
    // one alive.
    scancache_policy_set(kTenant, kPolicy, 60, 0, "*.doc", "");
    scancache_policy_s *second = scancache_policy_get(kTenant, kPolicy);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // The first policy is still held, so its memory can't have been reused and the two addresses
    // must differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(1, scancache_policy_match(first, "a.exe"));
    EXPECT_EQ(0, scancache_policy_match(first, "a.doc"));
    scancache_policy_put(first);  // its last holder: destroyed now
    EXPECT_EQ(1, scancache_policy_match(second, "a.doc"));
    EXPECT_EQ(0, scancache_policy_match(second, "a.exe"));
    // This drops just the test's hold; the table still has the policy, so the Match below finds
    // it.
    scancache_policy_put(second);
    EXPECT_TRUE(Match(kPolicy, "b.doc"));
}

// A policy whose build ran out of memory leaves its key mapped to none: the previous policy is
// gone too, and nothing is cached under it.
TEST_F(PolicyTest, PolicyWithoutMemoryLeavesItsKeyMappedToNone) {
    scancache_policy_set(kTenant, kPolicy, 60, 0, "", "");
    ASSERT_TRUE(Match(kPolicy, "a"));
    LogCapture log;
    // The argument is how many allocations succeed before one fails: 0 fails the very first, and
    // -1 below turns failing off again.
    xeld_test_fail_allocation(0);
    scancache_policy_set(kTenant, kPolicy, 60, 0, "*.exe", "");
    // Confirms that a failure was really injected; otherwise the checks below could pass or fail
    // for another reason.
    EXPECT_TRUE(xeld_test_allocation_failed());
    xeld_test_fail_allocation(-1);
    EXPECT_TRUE(log.Contains("Can't create PolicyWrapper object"));
    EXPECT_EQ(nullptr, scancache_policy_get(kTenant, kPolicy));

    // The guest's setting is valid but names a policy that now maps to none, so the add must store
    // nothing and the lookup must miss.
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg");
    const xeld_file_attr_basic a = Attributes();
    scancache_add(kVm, SCANCACHE_TYPE_AM, "a.exe", 10, &a, nullptr, 0, Blob("blob"), 4);
    EXPECT_EQ(0, scancache_get(kVm, SCANCACHE_TYPE_AM, "a.exe", &a, nullptr, 0, nullptr, nullptr));
}

// Works out the expected digest apart from the code under test: SHA-256 over the policy and tenant
// ids, four bytes each in the machine's own byte order, then the id text without its terminator.
// For "cfg" that is 4 + 4 + 3 = 11 bytes.
std::string Digest(uint32_t policy, uint32_t tenant, const std::string &id) {
    std::string input(reinterpret_cast<const char *>(&policy), 4);
    input.append(reinterpret_cast<const char *>(&tenant), 4);
    input += id;
    unsigned char digest[32];
    EXPECT_EQ(1, EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr));
    return std::string(reinterpret_cast<char *>(digest), 32);
}

// The key text is the guest, a slash and the kind padded to two places, so kind 1 gives "abc/ 1"
// and kind 12 "abc/12". Policy, tenant and id don't show in the key; rows that change one of them
// keep the key and differ in the digest. A null id adds no bytes to the digest.
TEST(VmSettings, KeyTextAndIdDigest) {
    struct Case {
        const char *uuid;
        scancache_type_t kind;
        uint32_t policy, tenant;
        const char *id;
        const char *key;
    } cases[] = {
        {"abc", 1, 7, 3, "cfg", "abc/ 1"},
        {"abc", 12, 7, 3, "cfg", "abc/12"},
        {"abc", 1, 8, 3, "cfg", "abc/ 1"},
        {"abc", 1, 7, 4, "cfg", "abc/ 1"},
        {"abc", 1, 7, 3, "cfh", "abc/ 1"},
        {"0000-0000-0000", 3, 0, 0, "", "0000-0000-0000/ 3"},
        {"0000-0000-0000", 3, 0, 0, nullptr, "0000-0000-0000/ 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        scancache_vm_cfg_set(c.uuid, c.kind, c.policy, c.tenant, c.id);
        scancache_vmconfig_s *setting = scancache_vm_cfg_get(c.uuid, c.kind);
        ASSERT_NE(nullptr, setting);
        EXPECT_STREQ(c.key, setting->key);
        EXPECT_EQ(c.policy, setting->policy_id);
        EXPECT_EQ(c.tenant, setting->tenant_id);
        const std::string digest(reinterpret_cast<char *>(setting->id_digest), 32);
        EXPECT_EQ(Digest(c.policy, c.tenant, c.id ? c.id : ""), digest);
        EXPECT_TRUE(log.Contains(std::string("set config for <") + c.uuid + "> type " +
                                 std::to_string(c.kind)));
        EXPECT_TRUE(log.Contains("get config for <" + std::string(c.uuid) + "> type " +
                                 std::to_string(c.kind) +
                                 " -> policy=" + std::to_string(c.policy)));
        scancache_vm_cfg_put(setting);
    }
    LogCapture log;
    scancache_vm_cfg_set("abc", 1, 7, 3, "cfg");
    EXPECT_TRUE(log.Contains("set config for <abc> type 1 policy=7 tenant=3 id=/ 1->cfg\n"));
    // A guest never set, a known guest with a kind never set (the rows above use 1 and 12 for
    // "abc") and a null guest all give null, and put accepts that null.
    EXPECT_EQ(nullptr, scancache_vm_cfg_get("never-set", 1));
    EXPECT_EQ(nullptr, scancache_vm_cfg_get("abc", 2));
    EXPECT_EQ(nullptr, scancache_vm_cfg_get(nullptr, 1));
    scancache_vm_cfg_put(nullptr);
}

TEST(VmSettings, ReplacedSettingStaysValidWhileHeld) {
    scancache_vm_cfg_set("vm", 0, 1, 1, "one");
    scancache_vmconfig_s *first = scancache_vm_cfg_get("vm", 0);
    scancache_vm_cfg_set("vm", 0, 2, 1, "two");
    scancache_vmconfig_s *second = scancache_vm_cfg_get("vm", 0);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Read after the replacement: the held setting keeps its old policy id and its key text, and
    // isn't updated in place.
    EXPECT_EQ(1u, first->policy_id);
    EXPECT_EQ(2u, second->policy_id);
    EXPECT_STREQ("vm/ 0", first->key);
    scancache_vm_cfg_put(first);
    scancache_vm_cfg_put(second);
}

TEST(VmSettings, SettingWithoutMemoryKeepsThePreviousOne) {
    scancache_vm_cfg_set("vm", 0, 1, 1, "one");
    LogCapture log;
    // Round 0 fails the record itself; round 1 lets the record through and fails its key text, so
    // a half-built setting must be dropped as well.
    for (int successes = 0; successes < 2; successes++) {  // the record, then its key text
        xeld_test_fail_allocation(successes);
        scancache_vm_cfg_set("vm", 0, 2, 1, "two");
        EXPECT_TRUE(xeld_test_allocation_failed());
        // Turned off before the lookup, so that nothing after the failed set can run out of
        // memory.
        xeld_test_fail_allocation(-1);
        EXPECT_TRUE(log.Contains("can't alloc vmconfig"));
        scancache_vmconfig_s *setting = scancache_vm_cfg_get("vm", 0);
        ASSERT_NE(nullptr, setting);
        // Policy 1 rather than 2: the failed set left the earlier setting in place, in both
        // rounds.
        EXPECT_EQ(1u, setting->policy_id);
        scancache_vm_cfg_put(setting);
    }
    EXPECT_TRUE(log.Contains("can't alloc vmconfig"));
}

}  // namespace
}  // namespace scancache_test
