// UTF-16, 32-bit array and hexadecimal text primitives; code pages; the
// agent's tree name, server ID and version; bounded formatting.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "forward.h"
#include "tree/agent.h"
#include "tree/codepage.h"

namespace {
using access_detail::Cia;
using access_detail::Fwd;
}  // namespace

// Supplies small text, memory and conversion helpers, along with the agent's tree name, server ID
// and version. String lengths count 16-bit units up to a zero unit, so the text must be
// terminated. The move and fill helpers ignore a count of zero or less.
size_t unistrlen(const unsigned short* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

void unistrcpy(unsigned short* dst, const unsigned short* src) {
  // The terminator is copied too, and memmove allows the two strings to overlap.
  std::memmove(dst, src, (unistrlen(src) + 1) * sizeof *src);
}

int CFindD(unsigned int key, const unsigned int* values, int count) {
  // Searching from the end gives the last match: key 7 in {7, 3, 7} yields 2.
  for (int i = count - 1; i >= 0; --i)
    if (values[i] == key) return i;
  return -1;
}

// The source comes first, the reverse of memmove, and count is in 4-byte units.
void CMovD(const void* src, void* dst, int count) {
  if (count > 0) std::memmove(dst, src, size_t(count) * 4);
}
void CMovB(const void* src, void* dst, int count) {
  if (count > 0) std::memmove(dst, src, size_t(count));
}
void CSetB(int fill, void* buffer, int count) {
  if (count > 0) std::memset(buffer, fill & 0xFF, size_t(count));
}

unsigned char Toupper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

unsigned int AsciiHexToInt(unsigned char* text, unsigned char count) {
  unsigned int v = 0;
  for (unsigned i = 0; i < count; ++i) {
    v *= 16;
    // The caller's text is changed to upper case in place. For "1f" the result is 1 * 16 + (70 -
    // 55) = 31; characters are not checked to be hex digits.
    text[i] = Toupper(text[i]);
    v += text[i] > 64 ? text[i] - 55u : text[i] - 48u;
  }
  return v;
}

int CUnicodeToLocal(int, const unsigned short* src, unsigned long size, char* dst) {
  return UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(src), size, dst);
}
int CLocalToUnicode(int, const char* src, unsigned long size, unsigned short* dst) {
  return UniFromLocal(0, 0, 0, 0, src, size, reinterpret_cast<uint16_t*>(dst));
}

const unsigned short* GetAgentTree() {
  // One buffer serves all callers and is refilled on each call, so copy the name to keep it.
  static unsigned short treeName[kTreeNameUnits];
  uint32_t state = 0;
  char local[44] = {0};
  DDSGetLocalAgentInfo(&state, local);
  UniFromLocal(0, 0, 0, 0, local, sizeof treeName, reinterpret_cast<uint16_t*>(treeName));
  return treeName;
}

unsigned int GetServerID() { return Fwd(Cia(), &CIAStructure::serverID); }
unsigned int GetDSVersion() { return Fwd(Cia(), &CIAStructure::agentVersion); }

char* Sprintf(unsigned long size, char* buffer, const char* format, ...) {
  if (size == 0) return buffer;
  va_list ap;
  va_start(ap, format);
  // Longer output is cut to size - 1 characters and still terminated.
  std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return buffer;
}

void CalcAndLogElapsedTime(unsigned int) {}
void DisplayTime(char*) {}
void EnterDebugger() {}
