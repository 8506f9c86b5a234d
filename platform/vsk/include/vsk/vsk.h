// libvsk2: the server's cryptographic services, reached through sessions and
// contexts that are plain numbers looked up in the library's own tables.
//
// A caller opens a session (VSKX_Hello), creates contexts in it, runs
// password-based encryption and decryption (PKCS#12
// pbeWithSHAAnd3-KeyTripleDES-CBC) and the 20-byte digest in a context, and
// destroys the context and ends the session. Algorithms are named by the DER
// encoding of their object identifier.
//
// Password-based output carries its own random salt and iteration count in
// front of the ciphertext (see VSKX_PBE_HEADER_SIZE), so decryption needs
// nothing but the password; no salt or key is built into the library.
//
// Thread-safety: every function may be called from any thread; the tables
// are guarded by one lock. A context should be used by one thread at a time.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes (0 is success).
enum {
  VSKX_ERR_BAD_ARGUMENT = -1400,   // null pointer, unknown algorithm, bad size
  VSKX_ERR_BUFFER_TOO_SMALL = -1409,
  VSKX_ERR_DECRYPT = -1416,        // damaged input or wrong password
  VSKX_ERR_NO_MEMORY = -1431,
  VSKX_ERR_BAD_HANDLE = -1496,     // session or context not known
  VSKX_ERR_CRYPTO = -1497          // the underlying library failed
};

// An algorithm: DER encoding of its object identifier and optional
// parameters (none are used by the algorithms below).
typedef struct VSKX_Algorithm {
  const unsigned char* oid;
  const void* params;
  uint32_t paramLength;
} VSKX_Algorithm;

// DER of 1.2.840.113549.1.12.1.3 (pbeWithSHAAnd3-KeyTripleDES-CBC) and of
// the 20-byte digest's identifier 2.16.840.1.187001.1.2.8.82.
extern const unsigned char VSKX_OID_PBE_SHA1_3DES[12];
extern const unsigned char VSKX_OID_DIGEST20[13];

// Bytes that password-based encryption adds in front of the ciphertext:
// 4 magic, 4 iteration count (big-endian), 16 salt. The ciphertext itself
// is padded to the next multiple of 8 (at least one byte of padding).
#define VSKX_PBE_HEADER_SIZE 24
#define VSKX_PBE_ITERATIONS 2048

int VSKX_Hello(uint64_t* session);
int VSKX_Goodbye(uint64_t session);

int VSKX_CreateContext(uint64_t session, uint32_t flags, uint64_t* context);
int VSKX_DestroyContext(uint64_t session, uint64_t context);

// *outLength: in, the room at out; out, the bytes written.
int VSKX_pbeEncrypt(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm,
                    const char* passphrase, const void* input, uint32_t inputLength,
                    void* output, uint32_t* outputLength);
int VSKX_pbeDecrypt(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm,
                    const char* passphrase, const void* input, uint32_t inputLength,
                    void* output, uint32_t* outputLength);

// Selects the digest of the context; VSKX_Digest then hashes one input.
int VSKX_DigestInit(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm);
int VSKX_Digest(uint64_t session, uint64_t context, const void* input, uint32_t inputLength,
                void* output, uint32_t* outputLength);

#ifdef __cplusplus
}
#endif
