/*
 * Checks the cryptographic services through their public C interface, using OpenSSL directly as
 * the independent reference for ciphertext and identifiers. Each test gets a new session with one
 * context from the fixture. The tests cover the sealed layout, the round trip, refusal of damaged
 * input, the digest, and the error codes for wrong handles or algorithms. Lengths are passed in
 * and out through one variable, so tests set it to the buffer's room again before reusing it.
 */
#include "vsk/vsk.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const VSKX_Algorithm kPbe{VSKX_OID_PBE_SHA1_3DES, nullptr, 0};
const VSKX_Algorithm kDigest{VSKX_OID_DIGEST20, nullptr, 0};

class VskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VSKX_Hello(&session_), 0);
    ASSERT_EQ(VSKX_CreateContext(session_, 0, &context_), 0);
  }
  // The context goes first: ending the session would remove it as well, and VSKX_DestroyContext
  // would then report a bad handle.
  void TearDown() override {
    EXPECT_EQ(VSKX_DestroyContext(session_, context_), 0);
    EXPECT_EQ(VSKX_Goodbye(session_), 0);
  }
  std::vector<unsigned char> Encrypt(const std::string& pass, const std::string& text) {
    // The 24-byte header and at most 8 bytes of padding add no more than 32 bytes, so 64 spare
    // bytes are enough for any text.
    std::vector<unsigned char> out(text.size() + 64);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(VSKX_pbeEncrypt(session_, context_, &kPbe, pass.c_str(), text.data(),
                              static_cast<uint32_t>(text.size()), out.data(), &length),
              0);
    out.resize(length);
    return out;
  }
  uint64_t session_ = 0;
  uint64_t context_ = 0;
};

// Decodes the stored count apart from the library's own code, so a change of byte order there
// would show up here.
uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST_F(VskTest, EncryptionIsStandardPkcs12TripleDesWithStoredSaltAndCount) {
  const std::string text = "key store bytes \x01\x02 and more";
  auto sealed = Encrypt("secretsecret", text);
  // The text has 27 bytes, so 27 / 8 + 1 = 4 blocks give 32 bytes of ciphertext and 56 in all.
  ASSERT_EQ(sealed.size(), VSKX_PBE_HEADER_SIZE + (text.size() / 8 + 1) * 8);
  uint32_t iterations = Get32(sealed.data() + 4);
  EXPECT_GE(iterations, 2048u);

  // OpenSSL's own PKCS#12 PBE, given the stored salt and count, must read it.
  X509_ALGOR* alg = PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                  static_cast<int>(iterations), sealed.data() + 8, 16);
  ASSERT_NE(alg, nullptr);
  unsigned char* plain = nullptr;
  int plainLength = 0;
  // 12 is the password's length and the 0 after plainLength selects decryption. OpenSSL allocates
  // the plaintext, so it is freed with OPENSSL_free.
  ASSERT_NE(PKCS12_pbe_crypt_ex(alg, "secretsecret", 12, sealed.data() + VSKX_PBE_HEADER_SIZE,
                                static_cast<int>(sealed.size() - VSKX_PBE_HEADER_SIZE), &plain,
                                &plainLength, 0, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLength), text);
  OPENSSL_free(plain);
  X509_ALGOR_free(alg);

  // Random salt: the same input never seals to the same bytes.
  EXPECT_NE(Encrypt("secretsecret", text), sealed);
}

TEST_F(VskTest, DecryptionRestoresInputAndRefusesWrongPasswordOrDamage) {
  // 1000 is a multiple of 8, so a whole block of padding is added: 1008 bytes of ciphertext, 1032
  // with the header.
  const std::string text(1000, 'k');
  auto sealed = Encrypt("pw", text);
  // The plaintext's size is not enough room here, because decryption asks for the full ciphertext
  // length, padding included.
  std::vector<unsigned char> out(sealed.size());
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(VSKX_pbeDecrypt(session_, context_, &kPbe, "pw", sealed.data(),
                            static_cast<uint32_t>(sealed.size()), out.data(), &length),
            0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), text);

  // A wrong password nearly always breaks the padding; when it does not the
  // output differs (callers check a digest of the plaintext).
  length = static_cast<uint32_t>(out.size());
  int rc = VSKX_pbeDecrypt(session_, context_, &kPbe, "PW", sealed.data(),
                           static_cast<uint32_t>(sealed.size()), out.data(), &length);
  EXPECT_TRUE(rc == VSKX_ERR_DECRYPT || std::string(out.begin(), out.begin() + length) != text);

  struct Case { const char* what; size_t offset; unsigned char value; };
  // The stored count 2048 is 00 00 08 00 at offsets 4 to 7. Clearing offset 6 makes it 0, below
  // the minimum; 0x7f at offset 4 makes it 0x7f000800, far above the limit of 4194304.
  const Case damages[] = {{"magic", 0, 'X'}, {"count too low", 6, 0}, {"count too high", 4, 0x7f}};
  for (const auto& d : damages) {
    auto bad = sealed;
    bad[d.offset] = d.value;
    length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(VSKX_pbeDecrypt(session_, context_, &kPbe, "pw", bad.data(),
                              static_cast<uint32_t>(bad.size()), out.data(), &length),
              VSKX_ERR_DECRYPT)
        << d.what;
  }
  // 20 bytes do not even hold the header, so the input is refused on its length alone.
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(VSKX_pbeDecrypt(session_, context_, &kPbe, "pw", sealed.data(), 20, out.data(),
                            &length),
            VSKX_ERR_DECRYPT);
}

TEST_F(VskTest, DigestIsTwentyBytesOfSha1) {
  ASSERT_EQ(VSKX_DigestInit(session_, context_, &kDigest), 0);
  unsigned char out[32];
  uint32_t length = sizeof out;
  ASSERT_EQ(VSKX_Digest(session_, context_, "abc", 3, out, &length), 0);
  ASSERT_EQ(length, 20u);
  // The published SHA-1 test vector for "abc".
  const unsigned char expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(std::memcmp(out, expected, 20), 0);
  // One byte less than the digest needs, to test the exact limit.
  length = 19;
  EXPECT_EQ(VSKX_Digest(session_, context_, "abc", 3, out, &length), VSKX_ERR_BUFFER_TOO_SMALL);
}

TEST_F(VskTest, OidEncodingsMatchTheNamedIdentifiers) {
  // The 1 accepts only the dotted form, so the result does not depend on names known to OpenSSL.
  ASN1_OBJECT* pbe = OBJ_txt2obj("1.2.840.113549.1.12.1.3", 1);
  unsigned char* der = nullptr;
  int length = i2d_ASN1_OBJECT(pbe, &der);
  ASSERT_EQ(length, 12);
  EXPECT_EQ(std::memcmp(der, VSKX_OID_PBE_SHA1_3DES, 12), 0);
  OPENSSL_free(der);
  ASN1_OBJECT_free(pbe);
  ASN1_OBJECT* digest = OBJ_txt2obj("2.16.840.1.187001.1.2.8.82", 1);
  // i2d_ASN1_OBJECT allocates a buffer only when the pointer is null; otherwise it would write to
  // the one just freed.
  der = nullptr;
  length = i2d_ASN1_OBJECT(digest, &der);
  ASSERT_EQ(length, 13);
  EXPECT_EQ(std::memcmp(der, VSKX_OID_DIGEST20, 13), 0);
  OPENSSL_free(der);
  ASN1_OBJECT_free(digest);
}

TEST_F(VskTest, UnknownHandlesAndAlgorithmsAreRefused) {
  unsigned char out[64];
  uint32_t length = sizeof out;
  EXPECT_EQ(VSKX_pbeEncrypt(session_, context_ + 1000, &kPbe, "p", "x", 1, out, &length),
            VSKX_ERR_BAD_HANDLE);
  // The identifier is one the library knows, but it belongs to the digest, so encryption has to
  // refuse it.
  EXPECT_EQ(VSKX_pbeEncrypt(session_, context_, &kDigest, "p", "x", 1, out, &length),
            VSKX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(VSKX_DigestInit(session_, context_, &kPbe), VSKX_ERR_BAD_ARGUMENT);
  // The refused init above left the context without a digest, so hashing is refused too.
  EXPECT_EQ(VSKX_Digest(session_, context_, "x", 1, out, &length), VSKX_ERR_BAD_ARGUMENT);
  // One input byte needs 24 + 8 = 32 bytes of output.
  length = 16;
  EXPECT_EQ(VSKX_pbeEncrypt(session_, context_, &kPbe, "p", "x", 1, out, &length),
            VSKX_ERR_BUFFER_TOO_SMALL);
  uint64_t other = 0;
  ASSERT_EQ(VSKX_Hello(&other), 0);
  // The context exists but belongs to session_. The refusal must leave it in place, since TearDown
  // still expects to destroy it.
  EXPECT_EQ(VSKX_DestroyContext(other, context_), VSKX_ERR_BAD_HANDLE);
  EXPECT_EQ(VSKX_Goodbye(other), 0);
  EXPECT_EQ(VSKX_Goodbye(other), VSKX_ERR_BAD_HANDLE);
}

}  // namespace
