/*
 * Connects the engine to the language library at run time and keeps the resolved functions in one
 * table, which Lang() hands out read-only. Connecting finds or loads the module, starts it,
 * resolves the remaining functions and registers the built-in messages; the table counts as
 * connected only after all of that. A failure on the way goes through the same release as a normal
 * end, which therefore copes with a half-filled table.
 */
#include "lang_library.h"

#include <cstdio>

#include "messages.h"
#include "pmx/pmx.h"
#include "tvpaths.h"

namespace vault {
namespace {

LangLibrary g_lang;
// True only when Pmx_ModLoad was called here; a module that was already loaded is not unloaded on
// release.
bool g_weLoaded = false;

// Same order as the pointers in Slot: index 8 is "LMvFormatMessages" here and vformatMessages
// there. A new function needs an entry at the same place in both.
const char* const kNames[] = {"LMInit",
                              "LMClean",
                              "LMGetSystemCharSet",
                              "LMGetSystemLangID",
                              "LMRegisterResourcePath",
                              "LMOpenSessionWithLangID",
                              "LMCloseSession",
                              "LMRequestUTF8Message",
                              "LMvFormatMessages",
                              "LMRequestErrorMessage",
                              "LMRegisterBuiltInMsgTable",
                              "LMDeregisterBuiltInMsgTable"};

// <server library directory>/libverbarium.so, or false.
bool LibraryPath(char (&path)[1024]) {
  char dir[1024] = {0};
  if (GetArboLibPath(dir) != 0) return false;
  // snprintf returns the untruncated length, so a path that does not fit is refused instead of
  // being used cut short.
  int n = std::snprintf(path, sizeof path, "%s/%s%s%s", dir, "lib", "verbarium", ".so");
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

void** Slot(int index) {
  void** slots[] = {
      reinterpret_cast<void**>(&g_lang.init),
      reinterpret_cast<void**>(&g_lang.clean),
      reinterpret_cast<void**>(&g_lang.getSystemCharSet),
      reinterpret_cast<void**>(&g_lang.getSystemLangID),
      reinterpret_cast<void**>(&g_lang.registerResourcePath),
      reinterpret_cast<void**>(&g_lang.openSession),
      reinterpret_cast<void**>(&g_lang.closeSession),
      reinterpret_cast<void**>(&g_lang.requestUTF8Message),
      reinterpret_cast<void**>(&g_lang.vformatMessages),
      reinterpret_cast<void**>(&g_lang.requestErrorMessage),
      reinterpret_cast<void**>(&g_lang.registerBuiltInMsgTable),
      reinterpret_cast<void**>(&g_lang.deregisterBuiltInMsgTable)};
  return slots[index];
}

constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

const LangLibrary& Lang() { return g_lang; }

bool ConnectLanguageLibrary() {
  char path[1024];
  if (!LibraryPath(path)) return false;
  Pmx_ModHandle_t* module = nullptr;
  if (Pmx_ModGetHandle(path, &module) != 0) {
    if (Pmx_ModLoad(path, &module) != 0) return false;
    g_weLoaded = true;
  }
  // init is resolved and run before the others. If it fails, clean is still null and the release
  // does not call it.
  bool ok = Pmx_ModResolveSym(module, kNames[0], Slot(0)) == 0 && g_lang.init() == 0;
  for (int i = 1; ok && i < kNameCount; ++i) ok = Pmx_ModResolveSym(module, kNames[i], Slot(i)) == 0;
  ok = ok && g_lang.registerResourcePath("../lang") == 0 &&
       g_lang.registerBuiltInMsgTable("vaultcore", BuiltInTable()) == 0;
  if (!ok) {
    ReleaseLanguageLibrary();
    return false;
  }
  g_lang.connected = true;
  return true;
}

void ReleaseLanguageLibrary() {
  // Must run before the symbols are given back and the module is unloaded, as it calls into the
  // library.
  if (g_lang.clean) g_lang.clean();
  char path[1024];
  Pmx_ModHandle_t* module = nullptr;
  if (LibraryPath(path) && Pmx_ModGetHandle(path, &module) == 0) {
    for (int i = 0; i < kNameCount; ++i)
      if (*Slot(i)) Pmx_ModUnResolveSym(module, kNames[i]);
    if (g_weLoaded) Pmx_ModUnload(module);
  }
  g_weLoaded = false;
  // Clears connected and the pointers together, so LangHandle stops calling the library and uses
  // English.
  g_lang = LangLibrary{};
}

}  // namespace vault
