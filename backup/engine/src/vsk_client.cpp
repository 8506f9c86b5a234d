/*
 * Starts and stops the crypto library's session by a use count and forwards operations to it. The
 * spin flag serialises starts and stops and guards the count; the module lock keeps the session
 * from changing under a forwarding call. A start or stop takes the spin flag first and the module
 * lock second, while a forwarding call holds the module lock alone and gives -1496 when no session
 * is there. The two keystore helpers run one operation each in a context of their own and need the
 * module started beforehand.
 */
#include "vsk_client.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "osa.h"
#include "vsk/vsk.h"

namespace {

constexpr int kNotStarted = -1496;
constexpr int kBadArgument = -1400;
constexpr int kNullHandle = -1422;

volatile int32_t g_spin = 1;  // 1 free, 0 taken
std::atomic<bool> g_started{false};
int g_useCount = 0;
uint64_t g_session = 0;
std::mutex g_moduleLock;

void TakeSpin() {
  while (OSA_test_and_set(&g_spin) == 0) OSA_YieldExecution(2);
}
void ReleaseSpin() { OSA_clear_set(&g_spin); }

// Called with the spin flag held; the module lock keeps forwarding calls
// out while the session changes.
void Stop() {
  // Waits for a forwarding call in progress, so that VSKX_Goodbye does not end a session in use by
  // one.
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return;
  VSKX_Goodbye(g_session);
  g_session = 0;
  OSA_Deinitialize();
  g_started = false;
}

}  // namespace

extern "C" {

int VSK_Init(uint64_t* handle) {
  if (!handle) return kNullHandle;
  TakeSpin();
  int rc = 0;
  // Read without the module lock: g_started changes only while the spin flag is held, as it is
  // here.
  if (g_started) {
    ++g_useCount;
  } else {
    std::lock_guard<std::mutex> hold(g_moduleLock);
    OSA_Initialize();
    if ((rc = VSKX_Hello(&g_session)) == 0) {
      g_started = true;
      g_useCount = 1;
    } else {
      // A failed hello undoes OSA_Initialize and leaves g_started false, so the next VSK_Init
      // tries the whole start again.
      OSA_Deinitialize();
    }
  }
  if (rc == 0) *handle = g_session;
  ReleaseSpin();
  return rc;
}

// The library's session takes no start values, so the further one is
// accepted and has no effect.
int VSK_Init2(uint64_t* handle, uint32_t) { return VSK_Init(handle); }

int VSK_Shutdown(void) {
  TakeSpin();
  // From a count of 2 the module stays up with 1 left; from 1 it stops. At 0 nothing is started
  // and Stop returns at once.
  int old = g_useCount;
  if (g_useCount > 0) --g_useCount;
  if (old < 2) Stop();
  ReleaseSpin();
  return 0;
}

int VSK_ShutdownAll(void) {
  TakeSpin();
  g_useCount = 0;
  Stop();
  ReleaseSpin();
  return 0;
}

int VSK_SetInitFlags(uint32_t flags) { return flags == 0 ? 0 : kNullHandle; }
int VSK_GetModuleInfo(void) { return kBadArgument; }

int VSK_CreateContext(uint32_t flags, uint64_t* context) {
  if (!context) return kBadArgument;
  *context = ~uint64_t{0};
  // Bit 0 asks for a start first. VSK_Init has to run before the module lock is taken below: it
  // locks that non-recursive mutex itself and would deadlock.
  if (flags & 0x1) {
    uint64_t handle = 0;
    int rc = VSK_Init(&handle);
    if (rc != 0) return rc;
  }
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_CreateContext(g_session, 0, context);
}

int VSK_DestroyContext(uint64_t context) {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_DestroyContext(g_session, context);
}

int VSK_pbeEncrypt(uint64_t context, const VSKX_Algorithm* algorithm, const char* passphrase,
                   const void* input, uint32_t inputLength, void* output, uint32_t* outputLength) {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_pbeEncrypt(g_session, context, algorithm, passphrase, input, inputLength, output,
                         outputLength);
}

int VSK_pbeDecrypt(uint64_t context, const VSKX_Algorithm* algorithm, const char* passphrase,
                   const void* input, uint32_t inputLength, void* output, uint32_t* outputLength) {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_pbeDecrypt(g_session, context, algorithm, passphrase, input, inputLength, output,
                         outputLength);
}

int VSK_DigestInit(uint64_t context, const VSKX_Algorithm* algorithm) {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_DigestInit(g_session, context, algorithm);
}

int VSK_Digest(uint64_t context, const void* input, uint32_t inputLength, void* output,
               uint32_t* outputLength) {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return kNotStarted;
  return VSKX_Digest(g_session, context, input, inputLength, output, outputLength);
}

}  // extern "C"

namespace vault {

int keystorePbeCrypt(int mode, const char* passphrase, const uint8_t* in, uint32_t inLength,
                     uint8_t* out, uint32_t* outLength) {
  if (mode != 0 && mode != 1) return kBadArgument;
  const VSKX_Algorithm algorithm{VSKX_OID_PBE_SHA1_3DES, nullptr, 0};
  uint64_t context = ~uint64_t{0};
  // Flag 0 does not start the module, so without an earlier VSK_Init this gives -1496.
  int rc = VSK_CreateContext(0, &context);
  if (rc == 0)
    rc = mode == 0 ? VSK_pbeEncrypt(context, &algorithm, passphrase, in, inLength, out, outLength)
                   : VSK_pbeDecrypt(context, &algorithm, passphrase, in, inLength, out, outLength);
  // All ones means that no context was made. Otherwise it is destroyed even after a failed
  // operation, and the operation's code is the one returned.
  if (context != ~uint64_t{0}) VSK_DestroyContext(context);
  return rc;
}

int keystoreDigest(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outSize) {
  if (outSize != 20) return kBadArgument;
  const VSKX_Algorithm algorithm{VSKX_OID_DIGEST20, nullptr, 0};
  uint64_t context = ~uint64_t{0};
  int rc = VSK_CreateContext(0, &context);
  if (rc == 0) rc = VSK_DigestInit(context, &algorithm);
  // Goes in as the room in out and comes back as the digest's length, which is checked below.
  uint32_t size = outSize;
  if (rc == 0) rc = VSK_Digest(context, in, length, out, &size);
  if (rc == 0 && size != 20) rc = kBadArgument;
  if (context != ~uint64_t{0}) VSK_DestroyContext(context);
  return rc;
}

}  // namespace vault
