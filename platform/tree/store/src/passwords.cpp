/*
 * Hashes passwords into self-describing records, checks passwords against them, and stores them as
 * values of an attribute on the user's entry. A record carries its own iteration count, salt and
 * key, so verification needs nothing but the record and the password. Login resolves the name,
 * loads the record, then derives the key again and compares. Only verification passes through the
 * password gate and may be refused there with kBusy; hashing a new password runs at once.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "pbkdf2.h"

#include "treestore/entries.h"
#include "treestore/password_gate.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore {

namespace {
constexpr uint8_t kMagic[4] = {'P', 'B', 'K', '2'};
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;

int Derive(std::string_view password, const uint8_t* salt, size_t saltSize, uint32_t iterations,
           uint8_t* key, size_t keySize) {
  return detail::Pbkdf2HmacSha256(password, salt, saltSize, iterations, key, keySize) ? kOk
                                                                                  : kNoMemory;
}
}  // namespace

// Record layout: 4 bytes of magic, 4 of iterations, a salt size byte, the salt, a key size byte,
// the key. With a 16 byte salt and a 32 byte key that is 4+4+1+16+1+32 = 58 bytes.
// VerifyPasswordRecord reads the same offsets.
int HashPassword(std::string_view password, uint32_t iterations, std::vector<uint8_t>* record) {
  if (password.empty()) return kInvalidParameter;
  if (iterations < kMinPasswordIterations || iterations > kMaxPasswordIterations)
    return kInvalidParameter;
  uint8_t salt[kSaltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) return kNoMemory;
  uint8_t key[kKeySize];
  if (int st = Derive(password, salt, sizeof salt, iterations, key, sizeof key)) return st;
  std::vector<uint8_t> r(kMagic, kMagic + 4);
  // Low byte first: 200000 is written as 40 0D 03 00.
  for (int i = 0; i < 4; ++i) r.push_back(uint8_t(iterations >> (8 * i)));
  r.push_back(uint8_t(kSaltSize));
  r.insert(r.end(), salt, salt + kSaltSize);
  r.push_back(uint8_t(kKeySize));
  r.insert(r.end(), key, key + kKeySize);
  OPENSSL_cleanse(key, sizeof key);
  *record = std::move(r);
  return kOk;
}

// The record is checked in full before any slow work, and each size is tested before the bytes it
// covers are read. The smallest size of 10 covers the fixed fields: 9 bytes up to the salt size,
// and the key size.
int VerifyPasswordRecord(std::string_view password, const uint8_t* rec, size_t size) {
  if (!rec || size < 10 || std::memcmp(rec, kMagic, 4) != 0) return kInconsistent;
  uint32_t iterations = uint32_t(rec[4]) | uint32_t(rec[5]) << 8 | uint32_t(rec[6]) << 16 |
                        uint32_t(rec[7]) << 24;
  // The count comes from stored data, so the limit also bounds how long a damaged record can keep
  // a core busy.
  if (iterations < kMinPasswordIterations || iterations > kMaxPasswordIterations)
    return kInconsistent;
  size_t saltSize = rec[8];
  // Makes sure that the key size byte after the salt lies inside the record.
  if (saltSize == 0 || 9 + saltSize + 1 > size) return kInconsistent;
  const uint8_t* salt = rec + 9;
  size_t keySize = rec[9 + saltSize];
  const uint8_t* stored = rec + 10 + saltSize;
  // The cap of 64 is the size of the key buffer below. The key must end exactly at the record's
  // end: with a 16 byte salt it starts at 26, and 26+32 = 58.
  if (keySize == 0 || keySize > 64 || 10 + saltSize + keySize != size) return kInconsistent;
  // Comes after the layout checks, so a damaged record is reported as such even for an empty
  // password.
  if (password.empty()) return kFailedAuthentication;
  uint8_t key[64];
  // The slow part waits for a slot, so a flood of logins leaves cores free.
  if (int st = RunPasswordCheck(
          [&] { return Derive(password, salt, saltSize, iterations, key, keySize); }))
    return st;
  // Compares in a time that does not depend on where the bytes differ.
  int diff = CRYPTO_memcmp(key, stored, keySize);
  OPENSSL_cleanse(key, sizeof key);
  return diff == 0 ? kOk : kFailedAuthentication;
}

int Users::attribute(uint32_t* id) {
  int st = Schema(store_).findByName(false, kPasswordHashAttribute, id);
  return st == kNoSuchEntry ? kNoSuchAttribute : st;
}

// The attribute and the entry are looked up before the slow derivation, so a call that must fail
// does so early. An existing value is overwritten in place; otherwise one is inserted.
int Users::setPassword(uint32_t entry, std::string_view password, uint32_t iterations) {
  uint32_t attr;
  if (int st = attribute(&attr)) return st;
  EntryRecord e;
  if (int st = Entries(store_).get(entry, &e)) return st;
  std::vector<uint8_t> record;
  if (int st = HashPassword(password, iterations, &record)) return st;
  ValueRecord v;
  Values values(store_);
  int st = values.firstOf(entry, attr, &v);
  if (st == kOk) return values.setData(v.id, record.data(), record.size());
  if (st != kNoSuchAttribute) return st;
  v = ValueRecord{};
  v.entry = entry;
  v.attr = attr;
  v.data = std::move(record);
  return values.insert(&v);
}

// An entry without a password, or a schema without the attribute, fails like a wrong password. An
// entry id that does not exist keeps its own status.
int Users::passwordRecord(uint32_t entry, std::vector<uint8_t>* record) {
  uint32_t attr;
  int st = attribute(&attr);
  if (st == kNoSuchAttribute) return kFailedAuthentication;
  if (st) return st;
  EntryRecord e;
  if ((st = Entries(store_).get(entry, &e))) return st;
  ValueRecord v;
  st = Values(store_).firstOf(entry, attr, &v);
  if (st == kNoSuchAttribute) return kFailedAuthentication;
  if (st) return st;
  *record = std::move(v.data);
  return kOk;
}

int Users::verifyPassword(uint32_t entry, std::string_view password) {
  std::vector<uint8_t> record;
  if (int st = passwordRecord(entry, &record)) return st;
  return VerifyPasswordRecord(password, record.data(), record.size());
}

int Users::login(std::u16string_view dn, std::string_view password, uint32_t* entry) {
  uint32_t id;
  // An unknown name fails like a wrong password, so a caller cannot tell
  // which names exist.
  if (int st = Entries(store_).resolve(dn, &id))
    return st == kNoSuchEntry || st == kIllegalName ? kFailedAuthentication : st;
  if (int st = verifyPassword(id, password)) return st;
  *entry = id;
  return kOk;
}

}  // namespace treestore
