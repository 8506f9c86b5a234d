// PBKDF2-HMAC-SHA256 (RFC 8018) without heap allocation: the password hash of
// users.h. The inner and outer SHA-256 states after the key block are kept on
// the stack and copied for each iteration, so one iteration costs two
// compressions and no allocation.
//
// Thread-safety: thread-safe (no shared state).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace treestore::detail {

// Writes outSize bytes of key to out. False when iterations is 0 or the
// digest fails. Keys and intermediate state are cleansed before it returns.
bool Pbkdf2HmacSha256(std::string_view password, const uint8_t* salt, size_t saltSize,
                      uint32_t iterations, uint8_t* out, size_t outSize);

}  // namespace treestore::detail
