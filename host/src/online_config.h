// The server's online configuration: the server object's attribute
// "tulvaneConfig" is kept equal to the bytes of the file
// "tulvaneOnlineCfg.xml" in the toolbox configuration directory, once at
// start-up and again each time the directory agent opens.
//
// Thread-safety: tulvaneConfigure may run on the loading thread and on the
// thread that raises the agent's open event at once; each run has its own
// directory context and buffers and shares only modHandle and resHandle,
// which do not change while the handler is registered.
#pragma once
#include <stdint.h>

#include "tree/tkc.h"
#include "tulvane/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The callback's answer that ends the read after the first value. */
#define TULVANE_READ_STOP (-5977)
/* Out of memory. */
#define TULVANE_ERR_NO_MEMORY ((int)0xEB4ED001u)

/* 0 when the attribute equals the file or was rewritten; otherwise the code
   of the failing step (path helper, libpmx, directory, -1 for a short read,
   TULVANE_ERR_NO_MEMORY). A missing file fails at its open and sends
   nothing to the directory. An empty file is an empty value. */
TULVANE_API int tulvaneConfigure(void);

/* The read callback: keeps a copy of the first value (a TulvaneSavedValue
   from resHandle) through userData and answers TULVANE_READ_STOP;
   TULVANE_ERR_NO_MEMORY when no copy can be made. */
TULVANE_API int tulvane_configure_callback(int32_t context, const TKCValueRecord* value,
                                           void* userData);

/* Registers _DSLoadHandler for the agent's open event (type 53). */
TULVANE_API int registerOpenAgentEvent(void);
TULVANE_API void unRegisterOpenAgentEvent(void);

/* The open-event handler: runs tulvaneConfigure when the event data's 32-bit
   field at byte offset 24 is 0 and answers its result; 0 otherwise. */
TULVANE_API int32_t _DSLoadHandler(uint32_t type, uint64_t value, void* data, uint32_t size);

#ifdef __cplusplus
}
#endif

/* The callback's copy of a value. */
typedef struct TulvaneSavedValue {
  uint32_t length;
  unsigned char bytes[1]; /* length bytes follow */
} TulvaneSavedValue;
