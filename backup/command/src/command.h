// The console command of the backup module: parsing a command line, running
// it through the engine's entry points, printing what happens, and handing
// the result code to whoever waits for it. Nothing here knows how the engine
// was bound or how the module was loaded; vaultrun.cpp does that.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "pmx/pmx.h"
#include "vault/vault.h"

namespace vaultrun {

// Results of the command itself; any other value is the platform's code
// from binding the engine or the engine's own code.
enum {
  kUnknownCommand = -1,
  kSyntaxError = 1,
  kMissingValue = 4,
  kMissingNumber = 11,
};

// Buffer sizes of one command (the password's own is smaller).
constexpr size_t kLineSize = 1024;
constexpr size_t kPasswordSize = 256;

// Where the texts go. Every text is written whole and then flushed.
struct Output {
  void (*write)(void* context, const char* text);
  void* context;
};

void Print(const Output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine entry points a command uses.
struct EngineCalls {
  decltype(&VLTperformBackup) performBackup = nullptr;
  decltype(&VLTperformRestore) performRestore = nullptr;
  decltype(&VLTgetConfig) getConfig = nullptr;
  decltype(&VLTsetConfig) setConfig = nullptr;
  decltype(&VLTCancel) cancel = nullptr;
};

// Binds the engine for one command and releases it again.
struct EngineSource {
  // 0 with *calls filled, or the failing step's code.
  int (*bind)(void* context, EngineCalls* calls);
  // Called once at the end of every command: releases what bind took, if
  // anything (help and refused lines bind nothing).
  void (*release)(void* context);
  void* context;
};

struct Settings {
  // Relative file and directory names of a command lie here ("" or null:
  // they stay relative to the working directory).
  const char* baseDirectory = nullptr;
  // The command's buffers come from this tag (null: untagged).
  Pmx_MemTag_t* tag = nullptr;
  // Where the result is handed on: "vaultrun.pipe" and "vaultrun.err"
  // in this directory ("" or null: the working directory).
  const char* handOffDirectory = nullptr;
};

// The status callback handed to the engine; userData is the const Output*.
int WriteTofile(uint32_t type, void* data, void* userData);

// Replaces the password values of a backup or restore command line with
// 'X' in place. Other commands are left as they are.
void MaskVeskPassword(char* text);

// Prints the help when `text` asks for it ("help ..." or "?..."), and
// returns true; false (nothing printed) otherwise.
bool VLTbackupHelp(const char* text, const Output& out);

// Dispatches one command (the text after the module name) to the engine:
// the engine's result, or one of the command's own results above.
int VLTprocessCmdLine(const char* text, const EngineCalls& engine, const Output& out,
                       const Settings& settings);

// Writes the 4 bytes of `code` to a reader of "vaultrun.pipe" (made when
// missing; anything at that name that is not our own FIFO, or a link, is
// left alone) and to "vaultrun.err" (made when missing; written only when it
// is our own regular file with one link).
void WriteErrToFile(int code, const Output& out, const Settings& settings);

// The whole run of one command: help, or the engine bound, the command
// echoed with its password masked, run and its failure printed; the result
// handed on and the engine released. `tooLong` marks a command line that
// did not fit its buffer, which is refused whole. Returns the result.
int RunCommand(const char* text, bool tooLong, const EngineSource& engine, const Output& out,
               const Settings& settings);

}  // namespace vaultrun
