// Module start and clean-up.
#include "state.h"

#include <cstring>

#include "kelintl/kelintl.h"
#include "registry.h"
#include "sessions.h"
#include "text_cache.h"

// Starts and stops the module. The start brings up KI, then libpmx, the memory tag, the locks, the
// registry and the session table, in that order because later steps use earlier ones; a failing
// step calls the clean-up and answers null. The clean-up tests what exists before undoing it, so
// it serves both a half-done start and a normal stop.
RegistryTable* TVBregistryTableHandle = nullptr;
SessionTable* TVBsessionTableHandle = nullptr;
std::atomic<int> TVBglossarInitialized{0};
Pmx_MemTag_t* TVBresHandle = nullptr;
Pmx_Mutex_t* TVBsessionMutex = nullptr;
Pmx_Mutex_t* TVBresPathMutex = nullptr;
Pmx_Mutex_t* TVBregistryMutex = nullptr;
std::atomic<void (*)()> TVBbeforeDiskRead{nullptr};

namespace {
// Set after the library's start succeeds, so the clean-up does not stop a library that did not
// start.
bool g_kiStarted = false;
bool g_pmxStarted = false;
}  // namespace

void* TVBAlloc(size_t size) {
  void* block = Pmx_malloc(size, TVBresHandle);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

char* TVBStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  return Pmx_strdup(text, TVBresHandle);
}

SessionTable** TVBLangMgrInit() {
  if (KIInit() != 0) {
    TVBLangMgrClean();
    return nullptr;
  }
  g_kiStarted = true;
  if (Pmx_Startup(nullptr, 0) != 0) {
    TVBLangMgrClean();
    return nullptr;
  }
  g_pmxStarted = true;
  if (Pmx_AllocMemTag(nullptr, &TVBresHandle) != 0 ||
      Pmx_LMutexCreate(&TVBregistryMutex, 1000) != 0 ||
      Pmx_LMutexCreate(&TVBresPathMutex, 1000) != 0 ||
      Pmx_LMutexCreate(&TVBsessionMutex, 1000) != 0) {
    TVBLangMgrClean();
    return nullptr;
  }
  TVBregistryTableHandle = RegistryTable::Create();
  if (TVBregistryTableHandle == nullptr) {
    TVBLangMgrClean();
    return nullptr;
  }
  TVBsessionTableHandle = new (std::nothrow) SessionTable(TVBregistryTableHandle);
  if (TVBsessionTableHandle == nullptr) {
    TVBLangMgrClean();
    return nullptr;
  }
  TVBforgetTexts();
  // Raised last, when the tables and locks exist; the clean-up lowers it first.
  TVBglossarInitialized.store(1);
  return &TVBsessionTableHandle;
}

void TVBLangMgrClean() {
  TVBglossarInitialized.store(0);
  TVBforgetTexts();  // they name records of the registry that goes now
  if (TVBregistryTableHandle != nullptr) {
    delete TVBregistryTableHandle;
    TVBregistryTableHandle = nullptr;
  }
  // The table still holds a pointer to the deleted registry, but its destructor frees just its own
  // session records and does not follow that pointer.
  if (TVBsessionTableHandle != nullptr) {
    delete TVBsessionTableHandle;
    TVBsessionTableHandle = nullptr;
  }
  if (TVBsessionMutex != nullptr) Pmx_MutexDestroy(&TVBsessionMutex);
  if (TVBresPathMutex != nullptr) Pmx_MutexDestroy(&TVBresPathMutex);
  if (TVBregistryMutex != nullptr) Pmx_MutexDestroy(&TVBregistryMutex);
  if (TVBresHandle != nullptr) Pmx_FreeMemTag(&TVBresHandle);
  // The module starts libpmx without a module handle; the matching clean-up
  // keeps the library's start count balanced.
  if (g_pmxStarted) {
    Pmx_Cleanup(nullptr);
    g_pmxStarted = false;
  }
  if (g_kiStarted) {
    KIClean();
    g_kiStarted = false;
  }
}
