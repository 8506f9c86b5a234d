/*
 * Checks what the sample tree contains and how passwords are hashed, stored and verified. The
 * first group of tests runs on a store that the fixture seeds before each one, then reads it back
 * through logins, name resolution, attribute values and reverse references, comparing the results
 * with the entry IDs that seeding reported. The second group needs no store: it goes from finished
 * hash records down to the key derivation beneath them. There, fixed keys, a second implementation
 * and hand-built records each pin the result from a different side, so a change to the derivation
 * or to the record layout shows up even if hashing and verifying still agree with each other.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "pbkdf2.h"
#include "treestore/check.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/syntax.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

constexpr uint32_t kFastIterations = 1000;  // the minimum; keeps the tests quick

class SeedTest : public StoreTest {
 protected:
  // The base set-up must run first, because seeding dereferences store_. A failed ASSERT here
  // makes GoogleTest skip the test body, so the tests can rely on seeded_ being filled.
  void SetUp() override {
    StoreTest::SetUp();
    SeedOptions o;
    o.adminPassword = "s3cret-admin";
    o.userPassword = "user-pass";
    o.passwordIterations = kFastIterations;
    ASSERT_EQ(SeedSampleTree(*store_, o, &seeded_), kOk);
  }
  // Uses EXPECT because ASSERT works only in functions that return void. After a failed lookup the
  // test is marked as failed but carries on.
  uint32_t Attr(const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByName(false, name, &id), kOk);
    return id;
  }
  // Entry IDs named by an entry's typed-name values of one attribute.
  std::vector<uint32_t> Named(uint32_t entry, const char16_t* attr) {
    std::vector<uint32_t> out;
    ValueRecord v;
    Values values(*store_);
    // The same record is both the position to continue from and the place for the next value. The
    // loop ends at the first status other than kOk, so an entry without such values gives an empty
    // list.
    for (int st = values.firstOf(entry, Attr(attr), &v); st == kOk; st = values.next(v, &v)) {
      uint32_t a, b, id;
      EXPECT_EQ(DecodeTypedName(v.data.data(), v.data.size(), &a, &b, &id), kOk);
      out.push_back(id);
    }
    return out;
  }
  SeedResult seeded_;
};

TEST_F(SeedTest, AdministratorLogsInAndWrongPasswordsDoNot) {
  Users users(*store_);
  uint32_t id = 0;
  ASSERT_EQ(users.login(u"CN=admin.O=org.T=TULVANE_TREE", "s3cret-admin", &id), kOk);
  EXPECT_EQ(id, seeded_.admin);
  // The first case differs from the real password only in the case of one letter, and the third
  // gives a valid password to the wrong user. All five must return the same status, so a caller
  // can't tell an unknown name or an entry without a password from a wrong password.
  struct Case {
    const char16_t* dn;
    const char* password;
  } refused[] = {
      {u"CN=admin.O=org.T=TULVANE_TREE", "s3cret-Admin"},
      {u"CN=admin.O=org.T=TULVANE_TREE", ""},
      {u"CN=user.O=org.T=TULVANE_TREE", "s3cret-admin"},
      {u"CN=nobody.O=org.T=TULVANE_TREE", "s3cret-admin"},  // unknown names fail alike
      {u"CN=SERVER.O=org.T=TULVANE_TREE", "anything"},      // no password at all
  };
  for (const Case& c : refused)
    EXPECT_EQ(users.login(c.dn, c.password, &id), kFailedAuthentication) << c.password;
  // A name without the CN=, O= and T= types must reach the same kind of login as the typed form.
  EXPECT_EQ(users.login(u"user.org.TULVANE_TREE", "user-pass", &id), kOk);

  // The password is only stored hashed.
  ValueRecord v;
  ASSERT_EQ(Values(*store_).firstOf(seeded_.admin, Attr(kPasswordHashAttribute), &v), kOk);
  std::string stored(v.data.begin(), v.data.end());
  // Searches for the start of the password only, so a partly readable copy would be caught too.
  // std::string::find also looks past zero bytes in the record.
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // A new password replaces the old one.
  ASSERT_EQ(users.setPassword(seeded_.admin, "changed", kFastIterations), kOk);
  EXPECT_EQ(users.verifyPassword(seeded_.admin, "s3cret-admin"), kFailedAuthentication);
  EXPECT_EQ(users.verifyPassword(seeded_.admin, "changed"), kOk);
}

TEST_F(SeedTest, TreeHoldsRolesGroupsAndServer) {
  Entries entries(*store_);
  uint32_t id = 0;
  ASSERT_EQ(entries.resolve(u"CN=SERVER.O=org.T=TULVANE_TREE", &id), kOk);
  EXPECT_EQ(id, seeded_.server);

  // The pseudo-server entry names the tree root; partition 4 is rooted there.
  ValueRecord root;
  ASSERT_EQ(Values(*store_).firstOf(store_->pseudoServerId(), kAttrRootReference, &root), kOk);
  uint32_t rootId = 0;
  ASSERT_EQ(DecodeU32(root.data.data(), root.data.size(), &rootId), kOk);
  EXPECT_EQ(rootId, seeded_.treeRoot);

  // Every role task is in the administrator role; the operator role holds two.
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsContent").size(), std::size(kRoleTasks));
  EXPECT_EQ(Named(seeded_.operatorRole, u"rbsContent").size(), 2u);
  // Membership is kept on both sides: the role names its member in rbsMember, and the member names
  // the role in rbsAssignedRoles2. The operator role names the group, not the user.
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsMember"), std::vector<uint32_t>{seeded_.admin});
  EXPECT_EQ(Named(seeded_.operatorRole, u"rbsMember"), std::vector<uint32_t>{seeded_.group});
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsTrusteeOf"),
            std::vector<uint32_t>{seeded_.organisation});
  EXPECT_EQ(Named(seeded_.admin, u"rbsAssignedRoles2"), std::vector<uint32_t>{seeded_.adminRole});
  EXPECT_EQ(Named(seeded_.group, u"rbsAssignedRoles2"),
            std::vector<uint32_t>{seeded_.operatorRole});

  // The group is named by the user's membership and by the operator role.
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(entries.referencesTo(seeded_.group, &refs), kOk);
  std::vector<std::pair<uint32_t, uint32_t>> from;
  for (const auto& r : refs) from.emplace_back(r.source, r.attr);
  // Both lists are sorted, so the test depends neither on the order of the references nor on how
  // IDs were assigned. The comparison is exact: an additional reference to the group fails it as
  // well as a missing one.
  std::sort(from.begin(), from.end());
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {seeded_.user, Attr(u"Group Membership")}, {seeded_.operatorRole, Attr(u"rbsMember")}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(from, want);

  // Starts at -1 so that the 0 expected below must have been written by the check.
  int found = -1;
  EXPECT_EQ(CheckStore(*store_, nullptr, &found), kOk);
  EXPECT_EQ(found, 0);
}

// The seeded classes that the schema tools find by nickname.
TEST_F(SeedTest, SeededClassesCarryTheirNicknames) {
  ASSERT_EQ(SeedSchema(*store_), kOk);
  Schema schema(*store_);
  struct Case {
    const char16_t* name;
    int32_t nickname;
  } cases[] = {{u"Top", 143}, {u"Unknown", 144}, {u"Partition", 135}, {u"Domain", 200}};
  for (const Case& c : cases) {
    uint32_t byName = 0, byNickname = 0;
    // The ASSERTs stop the test on a failed lookup; otherwise two IDs still at 0 would compare as
    // equal.
    ASSERT_EQ(schema.findByName(true, c.name, &byName), kOk);
    ASSERT_EQ(schema.findByNickname(c.nickname, &byNickname), kOk) << c.nickname;
    EXPECT_EQ(byName, byNickname) << c.nickname;
  }
}

TEST_F(SeedTest, SeedingTwiceOrWithoutPasswordChangesNothing) {
  SeedOptions o;
  o.adminPassword = "x";
  o.passwordIterations = kFastIterations;
  EXPECT_EQ(SeedSampleTree(*store_, o, nullptr), kEntryExists);
  SeedOptions noPassword;
  // The new tree name rules out a clash with the seeded tree, which leaves the missing password as
  // the reason for the refusal. The lookup below then shows that no root was left behind.
  noPassword.treeName = u"OTHER";
  EXPECT_EQ(SeedSampleTree(*store_, noPassword, nullptr), kInvalidParameter);
  uint32_t id;
  EXPECT_EQ(Entries(*store_).resolve(u"T=OTHER", &id), kNoSuchEntry);
  EXPECT_EQ(SeedSchema(*store_), kOk);  // idempotent
}

TEST(Passwords, HashRecordsAreSaltedAndDamageIsReported) {
  std::vector<uint8_t> a, b;
  ASSERT_EQ(HashPassword("pw", kFastIterations, &a), kOk);
  ASSERT_EQ(HashPassword("pw", kFastIterations, &b), kOk);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(VerifyPasswordRecord("pw", a.data(), a.size()), kOk);
  EXPECT_EQ(VerifyPasswordRecord("pW", a.data(), a.size()), kFailedAuthentication);
  EXPECT_EQ(HashPassword("", kFastIterations, &a), kInvalidParameter);
  EXPECT_EQ(HashPassword("pw", 10, &a), kInvalidParameter);

  // Copies the good record b and changes one byte, so each case has a single defect. The iteration
  // count is little-endian in bytes 4 to 7, with 1000 stored as E8 03 00 00. Clearing byte 5
  // leaves 232, below the minimum, and FF in byte 7 makes 4278191080.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> r = b;
    r[at] = v;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
  } damaged[] = {
      {"bad magic", with(0, 'X')},
      {"iteration count too small", with(5, 0)},
      {"iteration count too large", with(7, 0xFF)},
      {"salt longer than record", with(8, 200)},
      {"cut short", std::vector<uint8_t>(b.begin(), b.end() - 1)},
      {"empty", {}},
  };
  // The password is the right one, so the status must tell a damaged record from a failed login.
  for (const Case& c : damaged)
    EXPECT_EQ(VerifyPasswordRecord("pw", c.rec.data(), c.rec.size()), kInconsistent) << c.what;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Takes two digits per byte, so "120f" gives 0x12 and 0x0F. A single digit left at the end would
  // be ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Derived(std::string_view password, std::string_view salt, uint32_t iterations,
                             size_t size) {
  std::vector<uint8_t> key(size);
  EXPECT_TRUE(detail::Pbkdf2HmacSha256(password, reinterpret_cast<const uint8_t*>(salt.data()),
                                       salt.size(), iterations, key.data(), key.size()));
  return key;
}

// Published PBKDF2-HMAC-SHA256 vectors (RFC 7914 and the widely used
// SHA-256 counterparts of RFC 6070), and passwords longer than the SHA-256
// block, which HMAC hashes first (checked with an independent HMAC).
TEST(Passwords, DerivationGivesKnownKeys) {
  using namespace std::string_view_literals;
  // One byte more than the 64-byte block of SHA-256, the shortest password that HMAC hashes first.
  // The table also uses its first 64 bytes, which HMAC takes as they are.
  const std::string longer(65, 'x');
  const std::string longest = [] {
    std::string s;
    for (int c = 32; c < 132; ++c) s += char(c);
    return s;
  }();
  // The sv suffix keeps the zero bytes inside a password or salt; a plain literal would be cut at
  // the first one.
  struct Case {
    std::string_view password, salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "123aa5d32538a49b580cf4efbb015b19701fe849"},
      {"password", "salt", 2, "ae3ed01bcaed36d0127214ce927bf676eb795a40"},
      {"password", "salt", 4096, "c5a8d7bd23421ca27bade96b69dc26b246219fed"},
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5a8d7bd23421ca27bade96b69dc26b246219fed01ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {"pass\0word"sv, "sa\0lt"sv, 4096, "89b69d0516f829893c696226650a8687"},
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {std::string_view(longer).substr(0, 64), "salt", 2,
       "dd8fa7b308feaa9333ea55e991da1d5c56a362ad7223189930e314c831c53427"},  // a block: kept
      {longer, "salt", 2, "b5a1700563b197a9ddfcdd1e02aa3bb0882203a3246ba1811de32290e7df8f7a"},
      {longest, "long password salt", 1000,
       "9ba1507b0a164e3a25ed32962949d1cbbc8c11be628c8dc49352c837a62b6b77"
       "4972c3b7791393ee6498095c622d3d3f00146b1edd5acae0a272c00feeeaefc9"},
  };
  for (const Case& c : cases) {
    // The expected key sets the length to derive: 40 digits ask for 20 bytes, part of one 32-byte
    // hash block, and 80 digits ask for 40 bytes, which need a second block.
    std::vector<uint8_t> want = FromHex(c.key);
    EXPECT_EQ(Derived(c.password, c.salt, c.iterations, want.size()), want)
        << c.password.size() << "-byte password, " << c.iterations << " iterations, "
        << want.size() << "-byte key";
  }
  uint8_t key[32];
  // An iteration count of zero must be refused.
  EXPECT_FALSE(detail::Pbkdf2HmacSha256("pw", key, 4, 0, key, sizeof key));
}

// Any password, salt, count and key length derive what OpenSSL's own PBKDF2
// derives (a fixed seed: the same table every run).
TEST(Passwords, DerivationMatchesOpenSsl) {
  // The standard fixes the output of mt19937 but not that of its distributions, so the ranges
  // below use a plain remainder.
  std::mt19937 random(20261218);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(random());
    return s;
  };
  for (int i = 0; i < 60; ++i) {
    // Passwords of 0 to 199 bytes fall on both sides of the 64-byte block, and keys of 1 to 130
    // bytes need up to five hash blocks. Separate statements keep the order of the draws fixed.
    std::string password = bytes(random() % 200);
    std::string salt = bytes(1 + random() % 100);
    uint32_t iterations = 1 + random() % 40;
    size_t size = 1 + random() % 130;
    std::vector<uint8_t> want(size);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                                reinterpret_cast<const uint8_t*>(salt.data()), int(salt.size()),
                                int(iterations), EVP_sha256(), int(size), want.data()),
              1);
    EXPECT_EQ(Derived(password, salt, iterations, size), want)
        << "case " << i << ": " << password.size() << "-byte password, " << salt.size()
        << "-byte salt, " << iterations << " iterations, " << size << "-byte key";
  }
}

// Records stored before keep verifying: the record format and its key are
// unchanged.
TEST(Passwords, StoredRecordsVerify) {
  // Builds a record by hand: four magic bytes, the count, the salt size, the salt as ascending
  // bytes, the key size and the key. A 16-byte salt and a 32-byte key give 9 + 16 + 1 + 32 = 58
  // bytes. Calling HashPassword instead would let a format change go unnoticed.
  auto record = [](uint8_t saltFrom, size_t saltSize, const char* key) {
    std::vector<uint8_t> r = {'P', 'B', 'K', '2', 0xE8, 0x03, 0, 0, uint8_t(saltSize)};  // 1000
    for (size_t i = 0; i < saltSize; ++i) r.push_back(uint8_t(saltFrom + i));
    std::vector<uint8_t> k = FromHex(key);
    r.push_back(uint8_t(k.size()));
    r.insert(r.end(), k.begin(), k.end());
    return r;
  };
  // At 70 bytes this password is longer than the hash block, so stored records cover that path
  // too.
  const std::string seventy = [] {
    std::string s;
    for (int i = 0; i < 7; ++i) s += "0123456789";
    return s;
  }();
  struct Case {
    std::string password;
    std::vector<uint8_t> rec;
  } cases[] = {
      {"correct horse",
       record(0, 16, "c914cc4f06cc6e8f46d157e3a1b5aa7abceebb17bb0444cd4c4ac16ca2ae9864")},
      {seventy, record(16, 24,
                       "7461cc29ea388c2cacc9ec59ab7e63b455833dd19ada288d3656a73d42391e6a"
                       "3e62fe14a353d210dd59b45446d597ef311fcc931f52b6bd936afd114313df24")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyPasswordRecord(c.password, c.rec.data(), c.rec.size()), kOk)
        << c.password.size();
    // One more character must fail as a wrong password, which also shows that the long password
    // isn't cut off at the block size.
    EXPECT_EQ(VerifyPasswordRecord(c.password + "!", c.rec.data(), c.rec.size()),
              kFailedAuthentication)
        << c.password.size();
  }
}

}  // namespace
}  // namespace treestore::test
