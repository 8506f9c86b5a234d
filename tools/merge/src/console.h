// The console functions the engine still calls from its console days. This
// tool has no console: screens, lists, bells and debug prints write nothing,
// keys read as "escape pressed", and every wait sleeps through one place
// (Pmx_Sleep, which follows the simulated clock when it runs).
//
// Thread-safety: pure, or a sleep of the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool.h"

namespace graftkit {

// The tool's debug switch: 0, and nothing sets it.
extern int EnableDebugTool;

int Printf(const char* format, ...);
int Debug(const char* format, ...);
int VDebug(const char* format, void* args);
int TraceString(const char* text);
int send_message(const char* text);
// Writes nothing; returns the buffer.
char* Sprintf(size_t size, char* buffer, const char* format, ...);
// Only while EnableDebugTool is set: the debug log, or (DebugTool) a reply.
void KelDebugScreenTool(const char* format, ...);
void DebugTool(publishMsg& channel, const char* format, ...);

void WriteDSFilesLockedMessage();
void WriteDSFilesUnLockedMessage();
void WriteTreeName();
void RingTheBell();
void VIZStartWait();
void VIZEndWait();
void VIZInitList();
void VIZDestroyList();
void DebugTellError(int code, unsigned messageID);
int VIZAppendToList(const char* text);
int VIZPushList();
int VIZPopList();
int VIZPushHelpContext(unsigned context);
int VIZPopHelpContext();
int LocalCreatePortal();
int LocalList();
int LocalDhList();
int ShowSchemasDifferences();

// 1: the escape key counts as pressed.
int WasEsckEYhit();
// No parameter file on this platform: -255.
int ReadParmaterFile(const char* path);
// Sleeps 1 ms; 1 (escape pressed).
int PauseWithEscape();
void MrgSleep(uint32_t seconds);
// Ticks of 55 ms.
void DelayMyself(uint32_t ticks);
// The text's bytes, 0 for null.
size_t mblen(const char* text);
// One unsigned value formatted into the buffer (its size in `size`).
int INWsprintf(char* buffer, size_t size, const char* format, unsigned value);
// Agent memory back to the directory utility library.
void Free(void* pointer);

}  // namespace graftkit
