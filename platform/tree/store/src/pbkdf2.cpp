#include "pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

// OpenSSL 3 declares the low-level SHA256_CTX calls deprecated in favour of
// EVP. EVP's HMAC duplicates heap contexts on every iteration, which made the
// password hash (hundreds of thousands of iterations) spend much of its time in
// malloc and free; a SHA256_CTX is a plain struct that copies on the stack.
// Only this file uses them, so only this file silences the deprecation (push
// and pop: a unity build compiles it together with other sources).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace treestore::detail {

namespace {
constexpr size_t kBlock = SHA256_CBLOCK;
constexpr size_t kDigest = SHA256_DIGEST_LENGTH;

// Erases everything it holds when it goes, whichever way the derivation ends.
struct State {
  SHA256_CTX inner, outer, work;
  uint8_t pad[kBlock];
  uint8_t u[kDigest], t[kDigest];
  ~State() { OPENSSL_cleanse(this, sizeof *this); }
};

// One HMAC step from the keyed states: out = H(outer || H(inner || data)).
bool Mac(State& s, const uint8_t* data, size_t size, const uint8_t* more, size_t moreSize,
         uint8_t* out) {
  s.work = s.inner;
  bool ok = SHA256_Update(&s.work, data, size) == 1;
  if (moreSize) ok &= SHA256_Update(&s.work, more, moreSize) == 1;
  ok &= SHA256_Final(out, &s.work) == 1;
  s.work = s.outer;
  ok &= SHA256_Update(&s.work, out, kDigest) == 1;
  ok &= SHA256_Final(out, &s.work) == 1;
  return ok;
}
}  // namespace

bool Pbkdf2HmacSha256(std::string_view password, const uint8_t* salt, size_t saltSize,
                      uint32_t iterations, uint8_t* out, size_t outSize) {
  if (iterations == 0) return false;
  State s;
  // HMAC's key block: a key longer than the block is replaced by its digest.
  std::memset(s.pad, 0, kBlock);
  if (password.size() > kBlock) {
    if (!SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), s.pad))
      return false;
  } else if (!password.empty()) {
    std::memcpy(s.pad, password.data(), password.size());
  }
  for (uint8_t& b : s.pad) b ^= 0x36;
  bool ok = SHA256_Init(&s.inner) == 1 && SHA256_Update(&s.inner, s.pad, kBlock) == 1;
  for (uint8_t& b : s.pad) b ^= 0x36 ^ 0x5c;
  ok = ok && SHA256_Init(&s.outer) == 1 && SHA256_Update(&s.outer, s.pad, kBlock) == 1;
  if (!ok) return false;
  for (uint32_t block = 1; outSize; ++block) {
    const uint8_t index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                              uint8_t(block)};
    ok &= Mac(s, salt, saltSize, index, sizeof index, s.u);
    std::memcpy(s.t, s.u, kDigest);
    for (uint32_t i = 1; i < iterations; ++i) {
      ok &= Mac(s, s.u, kDigest, nullptr, 0, s.u);
      for (size_t k = 0; k < kDigest; ++k) s.t[k] ^= s.u[k];
    }
    size_t n = std::min(outSize, kDigest);
    std::memcpy(out, s.t, n);
    out += n;
    outSize -= n;
  }
  return ok;
}

}  // namespace treestore::detail

#pragma GCC diagnostic pop
