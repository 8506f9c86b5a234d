/*
 * Stands in for a console: most functions do nothing and return a fixed value, so engine code that
 * calls them runs on without a screen or keyboard. The two debug functions do real work once
 * EnableDebugTool is nonzero, sharing VFormat to build their text. The waits convert their unit to
 * milliseconds for Pmx_Sleep.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pmx/pmx.h"
#include "tree/dsutil.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

int EnableDebugTool = 0;

namespace {

constexpr uint32_t kMillisecondsPerTick = 55;
constexpr int kErrNoParameterFile = -255;
constexpr size_t kDebugBytes = 1024;

// A null format gives an empty text, and anything beyond 1023 characters is cut by vsnprintf.
std::string VFormat(const char* format, va_list args) {
  char text[kDebugBytes];
  std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
  return text;
}

}  // namespace

int Printf(const char*, ...) { return 0; }
int Debug(const char*, ...) { return 0; }
int VDebug(const char*, void*) { return 0; }
int TraceString(const char*) { return 0; }
int send_message(const char*) { return 0; }
// The buffer keeps what it held before, so a caller must not expect formatted text in it.
char* Sprintf(size_t, char* buffer, const char*, ...) { return buffer; }

void KelDebugScreenTool(const char* format, ...) {
  if (EnableDebugTool == 0) return;
  va_list args;
  va_start(args, format);
  const std::string line = "---> Debug " + std::string(kOwnerName) + ": " + VFormat(format, args);
  va_end(args);
  KelProcess::logDebugString(line.c_str());
}

void DebugTool(publishMsg& channel, const char* format, ...) {
  if (EnableDebugTool == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  tVBBuffer buffer{0, nullptr};
  // The finished text goes in as an argument, not as the format, so percent signs in it are not
  // interpreted again. Nothing is published unless the formatting succeeds.
  if (formatMessageBuffer(channel.toolSession, &buffer, false, "ss", "---> Debug %s[1]: %s[2]",
                          kOwnerName, text.c_str()) == 0) {
    publishMessageBuffer(channel.progressName, static_cast<int>(channel.connID), &buffer,
                         kMessageTag, false);
  }
}

void WriteDSFilesLockedMessage() {}
void WriteDSFilesUnLockedMessage() {}
void WriteTreeName() {}
void RingTheBell() {}
void VIZStartWait() {}
void VIZEndWait() {}
void VIZInitList() {}
void VIZDestroyList() {}
void DebugTellError(int, unsigned) {}
int VIZAppendToList(const char*) { return 0; }
int VIZPushList() { return 0; }
int VIZPopList() { return 0; }
int VIZPushHelpContext(unsigned) { return 0; }
int VIZPopHelpContext() { return 0; }
int LocalCreatePortal() { return 0; }
int LocalList() { return 0; }
int LocalDhList() { return 0; }
int ShowSchemasDifferences() { return 0; }

int WasEsckEYhit() { return 1; }
int ReadParmaterFile(const char*) { return kErrNoParameterFile; }

// The short sleep keeps a loop that polls for the key from spinning.
int PauseWithEscape() {
  Pmx_Sleep(1);
  return 1;
}

void MrgSleep(uint32_t seconds) { Pmx_Sleep(seconds * 1000u); }
// 18 ticks sleep 990 ms, about a second.
void DelayMyself(uint32_t ticks) { Pmx_Sleep(ticks * kMillisecondsPerTick); }

// Counts bytes, unlike std::mblen, which measures one multibyte character.
size_t mblen(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// Returns what snprintf does: the full length the text needs, even when the buffer cut it short.
// The format must consume exactly one unsigned value.
int INWsprintf(char* buffer, size_t size, const char* format, unsigned value) {
  return std::snprintf(buffer, size, format, value);
}

void Free(void* pointer) { DMFree(pointer); }

}  // namespace graftkit
