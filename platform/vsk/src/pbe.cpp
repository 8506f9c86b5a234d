// PKCS#12 pbeWithSHAAnd3-KeyTripleDES-CBC: key and IV from the PKCS#12 key
// derivation with SHA-1, then DES-EDE3-CBC with PKCS#7 padding. Both parts
// are in OpenSSL's default provider, so the legacy provider is not needed.
// Output: "VPB1", iteration count (big-endian), 16-byte random salt, ciphertext.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "handles.h"
#include "vsk/vsk.h"

namespace {

constexpr unsigned char kMagic[4] = {'V', 'P', 'B', '1'};
// The salt fills the header from offset 8 up to 24, so this size and VSKX_PBE_HEADER_SIZE must
// change together.
constexpr int kSaltSize = 16;
// Upper bound on a stored iteration count, so damaged input cannot make
// decryption spin for hours.
constexpr uint32_t kMaxIterations = 1u << 22;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Writes the highest byte first whatever the host's byte order: 2048 (0x800) becomes 00 00 08 00.
void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Each byte is widened before its shift, because a plain byte would be promoted to signed int,
// where a high byte of 0x80 or more does not fit after shifting by 24.
uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The handle is checked first, so an unknown context is reported as such even when other arguments
// are bad. The state is fetched only to prove that the context exists. A null input is refused
// even with length 0.
int CheckCall(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm,
              const char* passphrase, const void* input, void* output,
              const uint32_t* outputLength) {
  vsk::ContextState state;
  if (!vsk::GetContext(session, context, &state)) return VSKX_ERR_BAD_HANDLE;
  if (algorithm == nullptr || passphrase == nullptr || input == nullptr || output == nullptr ||
      outputLength == nullptr ||
      !vsk::SameOid(algorithm->oid, VSKX_OID_PBE_SHA1_3DES, sizeof VSKX_OID_PBE_SHA1_3DES))
    return VSKX_ERR_BAD_ARGUMENT;
  return 0;
}

// Runs DES-EDE3-CBC over in -> out; *outLength is the bytes produced.
int Crypt(bool encrypt, const char* passphrase, const unsigned char* salt, uint32_t iterations,
          const unsigned char* in, uint32_t inLength, unsigned char* out, int* outLength) {
  // Triple DES takes three 8-byte keys, and CBC an IV of one 8-byte block.
  unsigned char key[24];
  unsigned char iv[8];
  int passLength = static_cast<int>(std::strlen(passphrase));
  // Key and IV come from the same password, salt and count; only the ID constant makes the two
  // results differ.
  if (PKCS12_key_gen_asc(passphrase, passLength, const_cast<unsigned char*>(salt), kSaltSize,
                         PKCS12_KEY_ID, static_cast<int>(iterations), sizeof key, key,
                         EVP_sha1()) != 1 ||
      PKCS12_key_gen_asc(passphrase, passLength, const_cast<unsigned char*>(salt), kSaltSize,
                         PKCS12_IV_ID, static_cast<int>(iterations), sizeof iv, iv,
                         EVP_sha1()) != 1)
    return VSKX_ERR_CRYPTO;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // result holds the error of the step about to be tried and becomes 0 only after the last one, so
  // any failed call falls through to the cleanup with the right code.
  int result = VSKX_ERR_NO_MEMORY;
  int done = 0;
  int last = 0;
  if (ctx) {
    result = encrypt ? VSKX_ERR_CRYPTO : VSKX_ERR_DECRYPT;
    // Final writes behind the bytes that Update produced. When encrypting it adds the padding,
    // when decrypting it checks and removes it, so this is where a wrong password usually shows.
    if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out, &done, in, static_cast<int>(inLength)) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out + done, &last) == 1) {
      *outLength = done + last;
      result = 0;
    }
  }
  // A plain memset before the end of the function could be optimised away, leaving key material on
  // the stack.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return result;
}

}  // namespace

extern "C" {

int VSKX_pbeEncrypt(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm,
                    const char* passphrase, const void* input, uint32_t inputLength,
                    void* output, uint32_t* outputLength) {
  int rc = CheckCall(session, context, algorithm, passphrase, input, output, outputLength);
  if (rc != 0) return rc;
  // Padding always adds 1 to 8 bytes: 5 input bytes need 24 + 8 = 32, and 8 need 24 + 16 = 40. The
  // 64-bit sum cannot wrap for inputs near 4 GiB.
  uint64_t needed = VSKX_PBE_HEADER_SIZE + (uint64_t{inputLength} / 8 + 1) * 8;
  // The second bound keeps the lengths within the int that OpenSSL's calls take.
  if (needed > *outputLength || needed > 0x7fffffff) return VSKX_ERR_BUFFER_TOO_SMALL;
  auto* out = static_cast<unsigned char*>(output);
  std::memcpy(out, kMagic, 4);
  Put32(out + 4, VSKX_PBE_ITERATIONS);
  // The salt is drawn straight into the header, and Crypt reads it from there, so the stored salt
  // is the one the key came from.
  if (RAND_bytes(out + 8, kSaltSize) != 1) return VSKX_ERR_CRYPTO;
  int length = 0;
  rc = Crypt(true, passphrase, out + 8, VSKX_PBE_ITERATIONS,
             static_cast<const unsigned char*>(input), inputLength, out + VSKX_PBE_HEADER_SIZE,
             &length);
  if (rc != 0) return rc;
  *outputLength = VSKX_PBE_HEADER_SIZE + static_cast<uint32_t>(length);
  return 0;
}

// When Crypt fails, the output buffer may already have been written to, while *outputLength keeps
// the caller's value.
int VSKX_pbeDecrypt(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm,
                    const char* passphrase, const void* input, uint32_t inputLength,
                    void* output, uint32_t* outputLength) {
  int rc = CheckCall(session, context, algorithm, passphrase, input, output, outputLength);
  if (rc != 0) return rc;
  const auto* in = static_cast<const unsigned char*>(input);
  // The smallest valid input is the header and one block, 32 bytes. The length test must come
  // first: it keeps the subtraction from wrapping and the reads of magic, count and salt inside
  // the input.
  if (inputLength < VSKX_PBE_HEADER_SIZE + 8 || (inputLength - VSKX_PBE_HEADER_SIZE) % 8 != 0 ||
      std::memcmp(in, kMagic, 4) != 0)
    return VSKX_ERR_DECRYPT;
  uint32_t iterations = Get32(in + 4);
  // The count is read from the input, so it is limited before any key derivation runs. Raising
  // VSKX_PBE_ITERATIONS would also make data sealed with the old count unreadable.
  if (iterations < VSKX_PBE_ITERATIONS || iterations > kMaxIterations) return VSKX_ERR_DECRYPT;
  uint32_t cipherLength = inputLength - VSKX_PBE_HEADER_SIZE;
  // Decryption writes up to the ciphertext length before the padding is cut.
  if (*outputLength < cipherLength) return VSKX_ERR_BUFFER_TOO_SMALL;
  int length = 0;
  rc = Crypt(false, passphrase, in + 8, iterations, in + VSKX_PBE_HEADER_SIZE, cipherLength,
             static_cast<unsigned char*>(output), &length);
  if (rc != 0) return rc;
  *outputLength = static_cast<uint32_t>(length);
  return 0;
}

}  // extern "C"
