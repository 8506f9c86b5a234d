// The 20-byte digest (SHA-1 through OpenSSL's default provider).
#include <openssl/evp.h>

#include "handles.h"
#include "vsk/vsk.h"

extern "C" {

// Works on a copy of the state: read it, change it, store it again. The table lock is released in
// between, so the context may be gone by the time it is stored, and that also gives
// VSKX_ERR_BAD_HANDLE.
int VSKX_DigestInit(uint64_t session, uint64_t context, const VSKX_Algorithm* algorithm) {
  vsk::ContextState state;
  if (!vsk::GetContext(session, context, &state)) return VSKX_ERR_BAD_HANDLE;
  if (algorithm == nullptr ||
      !vsk::SameOid(algorithm->oid, VSKX_OID_DIGEST20, sizeof VSKX_OID_DIGEST20))
    return VSKX_ERR_BAD_ARGUMENT;
  state.digest = vsk::DigestKind::Sha1;
  return vsk::SetContext(session, context, state) ? 0 : VSKX_ERR_BAD_HANDLE;
}

// Needs an earlier VSKX_DigestInit on the context. Each call hashes one complete input and leaves
// the context's state alone, so calls can be repeated without a new init.
int VSKX_Digest(uint64_t session, uint64_t context, const void* input, uint32_t inputLength,
                void* output, uint32_t* outputLength) {
  vsk::ContextState state;
  if (!vsk::GetContext(session, context, &state)) return VSKX_ERR_BAD_HANDLE;
  if (state.digest != vsk::DigestKind::Sha1 || output == nullptr || outputLength == nullptr ||
      (input == nullptr && inputLength != 0))
    return VSKX_ERR_BAD_ARGUMENT;
  if (*outputLength < 20) return VSKX_ERR_BUFFER_TOO_SMALL;
  unsigned int size = 0;
  // Stands in for a null input of length 0, so that OpenSSL gets a valid pointer.
  static const unsigned char empty = 0;
  if (EVP_Digest(input ? input : &empty, inputLength, static_cast<unsigned char*>(output), &size,
                 EVP_sha1(), nullptr) != 1 || size != 20)
    return VSKX_ERR_CRYPTO;
  *outputLength = 20;
  return 0;
}

}  // extern "C"
