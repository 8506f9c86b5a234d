// Sessions and contexts of libvsk2.
#include "handles.h"
#include "vsk/vsk.h"

extern "C" {

// Tag 0x06, then the length 10, then the content. The first two arcs share a byte: 1 * 40 + 2 = 42
// = 0x2a.
const unsigned char VSKX_OID_PBE_SHA1_3DES[12] = {0x06, 0x0a, 0x2a, 0x86, 0x48, 0x86,
                                                  0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03};
// Larger arcs take 7 bits per byte: 8b b4 79 is 11 * 16384 + 52 * 128 + 121 = 187001.
const unsigned char VSKX_OID_DIGEST20[13] = {0x06, 0x0b, 0x60, 0x86, 0x48, 0x01, 0x8b,
                                             0xb4, 0x79, 0x01, 0x02, 0x08, 0x52};

int VSKX_Hello(uint64_t* session) {
  if (session == nullptr) return VSKX_ERR_BAD_ARGUMENT;
  *session = vsk::OpenSession();
  return 0;
}

int VSKX_Goodbye(uint64_t session) {
  return vsk::CloseSession(session) ? 0 : VSKX_ERR_BAD_HANDLE;
}

// 0 is the only flags value accepted, and *context is written only on success.
int VSKX_CreateContext(uint64_t session, uint32_t flags, uint64_t* context) {
  if (context == nullptr || flags != 0) return VSKX_ERR_BAD_ARGUMENT;
  uint64_t id = vsk::CreateContext(session);
  if (id == 0) return VSKX_ERR_BAD_HANDLE;
  *context = id;
  return 0;
}

int VSKX_DestroyContext(uint64_t session, uint64_t context) {
  return vsk::DestroyContext(session, context) ? 0 : VSKX_ERR_BAD_HANDLE;
}

}  // extern "C"
