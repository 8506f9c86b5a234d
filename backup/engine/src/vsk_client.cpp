#include "vsk_client.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kNotStarted = -1496;
constexpr int kBadArgument = -1400;
constexpr int kNullHandle = -1422;

std::atomic<int> g_spin{1};  // 1 free, 0 taken
std::atomic<bool> g_started{false};
int g_useCount = 0;
uint64_t g_session = 0;
std::mutex g_moduleLock;

void TakeSpin() {
  while (g_spin.exchange(0) == 0) sched_yield();
}
void ReleaseSpin() { g_spin.store(1); }

// Called with the spin flag held; the module lock keeps forwarding calls
// out while the session changes.
void Stop() {
  std::lock_guard<std::mutex> hold(g_moduleLock);
  if (!g_started) return;
  VSKX_Goodbye(g_session);
  g_session = 0;
  g_started = false;
}

}  // namespace

extern "C" {

int VSK_Init(uint64_t* handle) {
  if (!handle) return kNullHandle;
  TakeSpin();
  int rc = 0;
  if (g_started) {
    ++g_useCount;
  } else {
    std::lock_guard<std::mutex> hold(g_moduleLock);
    if ((rc = VSKX_Hello(&g_session)) == 0) {
      g_started = true;
      g_useCount = 1;
    }
  }
  if (rc == 0) *handle = g_session;
  ReleaseSpin();
  return rc;
}

int VSK_Shutdown(void) {
  TakeSpin();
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

int OSA_query_registry_value(const char* file, const char* name, int, void* out, uint32_t size) {
  if (!file || !name) return -1;
  FILE* f = std::fopen(file, "r");
  if (!f) return -1;
  char line[1024];
  int result = 0;
  // name:type:length:value, one record a line; a line that does not parse
  // ends the lookup.
  while (std::fgets(line, sizeof line, f)) {
    std::string record(line);
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
    size_t a = record.find(':');
    if (a == std::string::npos || a == 0 || a + 2 >= record.size() || record[a + 2] != ':') break;
    char type = record[a + 1];
    size_t b = record.find(':', a + 3);
    if (b == std::string::npos || b == a + 3) break;
    if (record.compare(0, a, name) != 0 || a != std::strlen(name)) continue;
    std::string value = record.substr(b + 1);
    if (type == 's') {
      result = static_cast<int>(value.size() + 1);
      if (out && value.size() + 1 <= size) std::memcpy(out, value.c_str(), value.size() + 1);
    } else if (type == 'b') {
      std::string bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 3)
        bytes.push_back(static_cast<char>(std::strtol(value.substr(i, 2).c_str(), nullptr, 16)));
      result = static_cast<int>(bytes.size());
      if (out && bytes.size() <= size) std::memcpy(out, bytes.data(), bytes.size());
    }
    break;
  }
  std::fclose(f);
  return result;
}

}  // extern "C"

namespace vault {

int KeystorePbeCrypt(int mode, const char* passphrase, const uint8_t* in, uint32_t inLength,
                     uint8_t* out, uint32_t* outLength) {
  if (mode != 0 && mode != 1) return kBadArgument;
  const VSKX_Algorithm algorithm{VSKX_OID_PBE_SHA1_3DES, nullptr, 0};
  uint64_t context = ~uint64_t{0};
  int rc = VSK_CreateContext(0, &context);
  if (rc == 0)
    rc = mode == 0 ? VSK_pbeEncrypt(context, &algorithm, passphrase, in, inLength, out, outLength)
                   : VSK_pbeDecrypt(context, &algorithm, passphrase, in, inLength, out, outLength);
  if (context != ~uint64_t{0}) VSK_DestroyContext(context);
  return rc;
}

int KeystoreDigest(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outSize) {
  if (outSize != 20) return kBadArgument;
  const VSKX_Algorithm algorithm{VSKX_OID_DIGEST20, nullptr, 0};
  uint64_t context = ~uint64_t{0};
  int rc = VSK_CreateContext(0, &context);
  if (rc == 0) rc = VSK_DigestInit(context, &algorithm);
  uint32_t size = outSize;
  if (rc == 0) rc = VSK_Digest(context, in, length, out, &size);
  if (rc == 0 && size != 20) rc = kBadArgument;
  if (context != ~uint64_t{0}) VSK_DestroyContext(context);
  return rc;
}

}  // namespace vault
