// libtulvane: the host module that the directory server loads to run the
// toolbox inside its process.
//
// The server calls DHModuleInit with the module's handle when it loads the
// module: the host starts the object library with its built-in configuration
// (the SOAP server and record store services), starts libpmx for itself, loads
// the infrastructure modules of moduleList in order (the HTTP stack through
// the server's module loader just before the gateway), has the language
// manager register the resource directory and the toolbox manager load every
// tool, registers with the logger tool, publishes the SOAP address in the
// server's referral and keeps the server's online configuration attribute
// equal to its file. A start that fails undoes what it did and returns the
// code of the failing step. DHModuleExit stops serving "/SOAP" (waiting for
// requests in flight) before anything is unloaded, then undoes the start.
//
// Thread-safety: both entry points run on the server's loading thread, one at
// a time. The globals below are written only by them; other threads (the
// agent's open event) only read modHandle and resHandle while the module runs.
#pragma once
#include <stdint.h>

#include "pmx/pmx.h"
#include "tree/modules.h"

#define TULVANE_API __attribute__((visibility("default")))
/* The module's globals are exported, yet its own references bind to its own
   copies even when the server or another module has the same names; a
   program that reads them directly fails to link instead of reading a copy. */
#ifdef TULVANE_BUILD
#define TULVANE_DATA __attribute__((visibility("protected")))
#else
#define TULVANE_DATA TULVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the infrastructure module list. */
typedef struct moduleEntry {
  const char* name;            /* the file loaded is "lib" + name + ".so"; null ends the list */
  const char* initSymbol;      /* void* init(void): non-null means started */
  const char* destroySymbol;   /* called before unloading; result ignored */
  Pmx_ModHandle_t* handle;     /* null until loaded, and again once unloaded */
  int32_t essential;           /* non-zero: a failure ends start-up */
} moduleEntry;

/* The handle the server gave DHModuleInit; null when not started. */
TULVANE_DATA extern Pmx_ModHandle_t* modHandle;
/* The module's libpmx memory tag; every allocation of the host uses it. */
TULVANE_DATA extern Pmx_MemTag_t* resHandle;
/* The HTTP stack module, loaded through the server's module loader. */
TULVANE_DATA extern LMHandle webspineHandle;
/* Never filled by the host; a module left here is unloaded at shut-down. */
TULVANE_DATA extern LMHandle StatusLogModHandle;
/* glossar, soapgate, TulvaneMgr, vortel, tulvaneguard, then a null row. */
TULVANE_DATA extern moduleEntry moduleList[];

/* 0 when the toolbox runs; otherwise the code of the step that failed (a
   libpmx or module loader code, a path helper code, 0xEB4ED001 when memory
   runs out, or -1). record is not used. No exception leaves either entry
   point. */
TULVANE_API int DHModuleInit(LMHandle moduleHandle, LMModuleRecord* record);
TULVANE_API void DHModuleExit(void);

#ifdef __cplusplus
}
#endif
