// The crypto client layer: a counted module start and stop around the
// crypto library's session, and one forwarding call per operation, each
// serialised by the module lock. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "osa.h"
#include "vsk/vsk.h"

extern "C" {
// A null handle gives -1422; a failure leaves the module stopped.
int VSK_Init(uint64_t* handle);
// As VSK_Init, with one further start value for the library.
int VSK_Init2(uint64_t* handle, uint32_t flags);
int VSK_Shutdown(void);
int VSK_ShutdownAll(void);
int VSK_SetInitFlags(uint32_t flags);
int VSK_GetModuleInfo(void);
// Every call below gives -1496 while the module is stopped.
int VSK_CreateContext(uint32_t flags, uint64_t* context);
int VSK_DestroyContext(uint64_t context);
int VSK_pbeEncrypt(uint64_t context, const VSKX_Algorithm* algorithm, const char* passphrase,
                   const void* input, uint32_t inputLength, void* output, uint32_t* outputLength);
int VSK_pbeDecrypt(uint64_t context, const VSKX_Algorithm* algorithm, const char* passphrase,
                   const void* input, uint32_t inputLength, void* output, uint32_t* outputLength);
int VSK_DigestInit(uint64_t context, const VSKX_Algorithm* algorithm);
int VSK_Digest(uint64_t context, const void* input, uint32_t inputLength, void* output,
               uint32_t* outputLength);
}

namespace vault {
// One password-based operation (mode 0 encrypt, 1 decrypt) in its own context.
int keystorePbeCrypt(int mode, const char* passphrase, const uint8_t* in, uint32_t inLength,
                     uint8_t* out, uint32_t* outLength);
// The 20-byte digest; outSize must be 20.
int keystoreDigest(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outSize);
}  // namespace vault
