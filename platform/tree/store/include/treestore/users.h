// Passwords of directory users.
//
// A password is kept only as a salted hash in the entry's "Password Hash"
// value: PBKDF2-HMAC-SHA256 with a random 16-byte salt and the iteration count
// stored beside it (record: "PBK2", count as 4 bytes little endian, salt
// length, salt, key length, key). Verification recomputes the key with the
// stored salt and count and compares in constant time.
//
// Thread-safety: HashPassword and VerifyPasswordRecord are thread-safe. Users
// is as Store (one thread at a time per Store).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "treestore/store.h"

namespace treestore {

inline constexpr char16_t kPasswordHashAttribute[] = u"Password Hash";
inline constexpr uint32_t kDefaultPasswordIterations = 210000;
inline constexpr uint32_t kMinPasswordIterations = 1000;
inline constexpr uint32_t kMaxPasswordIterations = 10000000;

// Builds a hash record. An empty password gives kInvalidParameter.
int HashPassword(std::string_view password, uint32_t iterations, std::vector<uint8_t>* record);
// 0 when the password matches, kFailedAuthentication when not, kInconsistent
// for a damaged record (a count outside the limits above included).
int VerifyPasswordRecord(std::string_view password, const uint8_t* record, size_t size);

class Users {
 public:
  explicit Users(Store& store) : store_(store) {}

  // Replaces the entry's password hash. The schema must define "Password Hash".
  int setPassword(uint32_t entry, std::string_view password,
                  uint32_t iterations = kDefaultPasswordIterations);
  // 0 on a match; kFailedAuthentication for a wrong password or an entry
  // without a password; kNoSuchEntry for a missing entry.
  int verifyPassword(uint32_t entry, std::string_view password);
  // The entry's stored hash record, for a caller that verifies it with
  // VerifyPasswordRecord after letting go of the store (the hash is slow on
  // purpose). kFailedAuthentication for an entry without a password;
  // kNoSuchEntry for a missing entry.
  int passwordRecord(uint32_t entry, std::vector<uint8_t>* record);
  // Resolves the dotted name and verifies the password; *entry on success.
  // An unknown name gives kFailedAuthentication, as a wrong password does.
  int login(std::u16string_view dn, std::string_view password, uint32_t* entry);

 private:
  int attribute(uint32_t* id);
  Store& store_;
};

}  // namespace treestore
