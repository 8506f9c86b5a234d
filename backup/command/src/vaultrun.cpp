// libvaultrun: the backup module of the server console. Each load with a
// command line schedules that one command on the host's thread pool, with a
// command block of its own; the command binds the engine by name, runs,
// hands its result on, releases the engine and asks the host to take its
// load back. So a "cancel" reaches a backup that another load runs.
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "command.h"
#include "tree/modules.h"
#include "tree/params.h"
#include "tree/threadpool.h"

#define VAULTRUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vaultrun::kLineSize;

// One command: its text (the line after the module name) and its work item.
struct CommandBlock {
  char line[kLineSize];
  bool tooLong;
  LMHandle self;  // the load this command takes back when it is done
  TPWorkItem item;
};

// The engine as one command binds it.
struct Binding {
  Pmx_ModHandle_t* module = nullptr;
  bool started = false;                 // VLTInit succeeded
  decltype(&VLTExit) exit = nullptr;
  const char* resolved[8] = {};         // names held, in the order of binding
  int resolvedCount = 0;
  std::atomic<bool> released{false};
};

constexpr const char* kEntryPoints[] = {"VLTExit",          "VLTCancel",    "VLTperformBackup",
                                        "VLTperformRestore", "VLTgetConfig", "VLTsetConfig"};

Pmx_MemTag_t* g_tag = nullptr;

// Commands scheduled and not yet finished, their own unload request
// included: the module's exit waits for none to be left.
std::atomic<int> g_vaultrunActive{0};
std::mutex g_activeLock;
std::condition_variable g_activeDone;

void CommandBegins() { g_vaultrunActive.fetch_add(1); }

void CommandEnds() {
  std::lock_guard<std::mutex> hold(g_activeLock);
  if (g_vaultrunActive.fetch_sub(1) == 1) g_activeDone.notify_all();
}

void WriteStdout(void*, const char* text) {
  std::fputs(text, stdout);
  std::fflush(nullptr);
}

int Resolve(Binding* b, const char* name, void** symbol) {
  int rc = Pmx_ModResolveSym(b->module, name, symbol);
  if (rc == PMX_OK) b->resolved[b->resolvedCount++] = name;
  return rc;
}

int VLTloadVaultCore(void* context, vaultrun::EngineCalls* calls) {
  Binding* b = static_cast<Binding*>(context);
  if (int rc = Pmx_ModLoad("vaultcore", &b->module)) {
    b->module = nullptr;
    return rc;
  }
  void* symbol = nullptr;
  if (int rc = Resolve(b, "VLTInit", &symbol)) return rc;
  if (int rc = reinterpret_cast<decltype(&VLTInit)>(symbol)(b->module)) return rc;
  b->started = true;
  void* found[6] = {};
  for (int i = 0; i < 6; ++i)
    if (int rc = Resolve(b, kEntryPoints[i], &found[i])) return rc;
  b->exit = reinterpret_cast<decltype(&VLTExit)>(found[0]);
  calls->cancel = reinterpret_cast<decltype(&VLTCancel)>(found[1]);
  calls->performBackup = reinterpret_cast<decltype(&VLTperformBackup)>(found[2]);
  calls->performRestore = reinterpret_cast<decltype(&VLTperformRestore)>(found[3]);
  calls->getConfig = reinterpret_cast<decltype(&VLTgetConfig)>(found[4]);
  calls->setConfig = reinterpret_cast<decltype(&VLTsetConfig)>(found[5]);
  return 0;
}

// Exactly once per command, whatever it bound: the engine stopped (when it
// started), its names given back, and its load dropped.
void VLTunload(void* context) {
  Binding* b = static_cast<Binding*>(context);
  if (b->released.exchange(true)) return;
  if (b->started && b->exit) b->exit();
  if (!b->module) return;
  for (int i = 0; i < b->resolvedCount; ++i) Pmx_ModUnResolveSym(b->module, b->resolved[i]);
  Pmx_ModUnload(b->module);
  b->module = nullptr;
}

// The directory where relative names of a command lie.
void BackupDirectory(char* buffer, size_t size) {
  if (GetParam("q7r.backup.dir", buffer, size) != 0) buffer[0] = '\0';
}

int Run(const char* text, bool tooLong) {
  Binding binding;
  char base[kLineSize];
  BackupDirectory(base, sizeof base);
  vaultrun::Settings settings;
  settings.baseDirectory = base;
  settings.tag = g_tag;
  const vaultrun::Output out{WriteStdout, nullptr};
  const vaultrun::EngineSource engine{VLTloadVaultCore, VLTunload, &binding};
  return vaultrun::RunCommand(text, tooLong, engine, out, settings);
}

}  // namespace

// The routine of a command's work item: the whole command, then the
// request to take this load back, which the host runs after we returned.
VAULTRUN_EXPORT void VaultineMain(void* argument) {
  CommandBlock* block = static_cast<CommandBlock*>(argument);
  Run(block->line, block->tooLong);
  const LMHandle self = block->self;
  explicit_bzero(block, sizeof *block);  // the line may hold a password
  Pmx_free(block);
  LMUnloadModuleByHandle(self, 0);
  CommandEnds();
}

VAULTRUN_EXPORT int RetBackupMain(char* text) {
  CommandBegins();
  Run(text ? text : "", text && strnlen(text, kLineSize) >= kLineSize);
  CommandEnds();
  return 0;
}

VAULTRUN_EXPORT int DHModuleInit(LMHandle handle, LMModuleRecord* record) {
  if (!record || !record->commandLine) return 0;
  const char* line = record->commandLine;
  const char* blank = line + strcspn(line, " \t");
  if (*blank == '\0') return 0;  // the module name alone: nothing to run
  const size_t length = strcspn(blank, "\n");
  if (!g_tag) {
    if (int rc = Pmx_AllocMemTag(handle, &g_tag)) {
      g_tag = nullptr;
      return rc;
    }
  }
  CommandBlock* block = static_cast<CommandBlock*>(Pmx_malloc(sizeof(CommandBlock), g_tag));
  if (!block) return PMX_ERR_NO_MEMORY;
  memset(block, 0, sizeof *block);
  // A line that does not fit is refused whole by the command, never cut.
  block->tooLong = length >= kLineSize;
  block->self = handle;
  if (!block->tooLong) memcpy(block->line, blank, length);
  block->item.argument = block;
  block->item.routine = VaultineMain;
  CommandBegins();
  if (int rc = TPScheduleWork(&block->item)) {
    // Not scheduled: the host takes this load back on our non-zero result.
    explicit_bzero(block, sizeof *block);
    Pmx_free(block);
    CommandEnds();
    return rc;
  }
  return 0;
}

VAULTRUN_EXPORT void DHModuleExit(void) {
  {
    std::unique_lock<std::mutex> hold(g_activeLock);
    g_activeDone.wait(hold, [] { return g_vaultrunActive.load() == 0; });
  }
  if (g_tag) Pmx_FreeMemTag(&g_tag);
  g_tag = nullptr;
}
