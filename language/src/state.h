// The module's globals and its three recursive locks.
//
// TVBLangMgrInit makes them in a fixed order and TVBLangMgrClean undoes
// whatever exists, so a failed start leaves nothing behind. Every
// allocation of the module comes from the memory tag TVBresHandle. The locks
// are always taken in the order session, resource path, registry.
#pragma once

#include <atomic>

#include "pmx/pmx.h"

class RegistryTable;
class SessionTable;

extern RegistryTable* TVBregistryTableHandle;
extern SessionTable* TVBsessionTableHandle;
extern std::atomic<int> TVBglossarInitialized;
extern Pmx_MemTag_t* TVBresHandle;
extern Pmx_Mutex_t* TVBsessionMutex;
extern Pmx_Mutex_t* TVBresPathMutex;
extern Pmx_Mutex_t* TVBregistryMutex;

// The address of the session table global, or null when the start failed
// (everything made so far is cleaned up again).
SessionTable** TVBLangMgrInit();
void TVBLangMgrClean();

// Holds one of the module's recursive locks for a scope.
class LockHold {
 public:
  explicit LockHold(Pmx_Mutex_t* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) Pmx_MutexAcquire(mutex_);
  }
  ~LockHold() {
    if (mutex_ != nullptr) Pmx_MutexRelease(mutex_);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  Pmx_Mutex_t* mutex_;
};

// Called, when set, before each read of the disk: a directory listing, or a
// catalogue file's version or messages. Lets tests see which locks a reader
// holds; null otherwise.
extern std::atomic<void (*)()> TVBbeforeDiskRead;
inline void TVBnoteDiskRead() {
  if (void (*hook)() = TVBbeforeDiskRead.load()) hook();
}

// Zeroed block of `size` bytes from the module's memory tag, or null.
void* TVBAlloc(size_t size);
// Copy of a NUL-terminated text from the memory tag, or null.
char* TVBStrdup(const char* text);
