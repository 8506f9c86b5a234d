// The output functions: every line a worker, an operation or the access
// layer shows goes to the client of the calling worker's block; a thread
// without a block publishes nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "agentaccess/attach.h"
#include "schemaimport/attributes.h"
#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"

namespace schemakit {

// Zero switches the output off. EnableDebug gates Debug and the access layer's debug lines;
// EnableDebugTool gates DebugTool and the process log lines of KelDebugScreenTool.
int32_t EnableDebug = 0;
int32_t EnableDebugTool = 0;

namespace {

constexpr int kMissingBlock = PMX_ERR_BAD_HANDLE;
constexpr size_t kDebugBytes = 2048;

int Publish(const THLSData& block, tVBBuffer* text) {
  return publishMessageBuffer(block.progressMethod, static_cast<int>(block.connection), text,
                              kMessageTag, false);
}

// The debug line "---> Debug orthane: <text>", formatted in the block's
// session and cut to its half of the 4096-byte buffer.
int FormatDebug(const THLSData& block, const char* format, const char* types, va_list args,
                std::string* line) {
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBuffer(block.session, &text, false, types != nullptr ? types : "",
                                format, args);
  if (st != 0) return st;
  std::string body(text.data != nullptr ? text.data : "", static_cast<size_t>(text.length));
  // The body already holds a copy, so the formatter's buffer can go before the line is published.
  Pmx_free(text.data);
  if (body.size() > kDebugBytes - 1) body.resize(kDebugBytes - 1);
  *line = std::string("---> Debug ") + kOwnerName + ": " + body;
  // The prefix is 20 bytes, so a body cut to 2047 makes 2067 and is cut again here: at most 2027
  // bytes of the text survive.
  if (line->size() > kDebugBytes - 1) line->resize(kDebugBytes - 1);
  return 0;
}

void PublishDebug(const THLSData& block, const std::string& line) {
  publishMessageString(block.progressMethod, static_cast<int>(block.connection), line.c_str(),
                       kMessageTag, false);
}

// Shared end of the debug functions; each caller tests its own switch first and does the va_start
// and va_end. With `tool` set, a missing block or a failed format is reported through
// KelDebugScreenTool, which needs no block; otherwise the line is dropped silently.
void vDebugLine(const char* format, const char* types, va_list args, bool tool) {
  THLSData* block = WorkerBlock();
  if (block == nullptr) {
    if (tool) KelDebugScreenTool("Error getting THdata in DebugTool() %d", kMissingBlock);
    return;
  }
  std::string line;
  int st = FormatDebug(*block, format, types, args, &line);
  if (st != 0) {
    if (tool) KelDebugScreenTool("Error formating in Debug(), %d", st);
    return;
  }
  PublishDebug(*block, line);
}

// The access layer's output, in its own signatures.
void AccessXmitLine(int message, const char* types, ...) {
  va_list args;
  va_start(args, types);
  vxmit(static_cast<unsigned>(message), types, args);
  va_end(args);
}

void AccessDebugLine(const char* text, const char* types, ...) {
  if (EnableDebug == 0) return;
  va_list args;
  va_start(args, types);
  vDebugLine(text, types, args, false);
  va_end(args);
}

}  // namespace

// Formats the table's message in the session of the calling worker's block, then publishes it to
// that block's connection. Returns kMissingBlock, the formatter's error or the publisher's result;
// after a formatting error nothing is published. The call uses up `args`, so the caller may only
// va_end it afterwards.
int vxmit(unsigned messageID, const char* types, va_list args) {
  THLSData* block = WorkerBlock();
  if (block == nullptr || block->session == nullptr) return kMissingBlock;
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBufferWithID(block->session, &text, false, types != nullptr ? types : "",
                                      messageID, args);
  if (st != 0) return st;
  return Publish(*block, &text);
}

int xmit(unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int st = vxmit(messageID, types, args);
  va_end(args);
  return st;
}

int xmitTool(unsigned messageID, const char* types, ...) {
  THLSData* block = WorkerBlock();
  if (block == nullptr || block->session == nullptr) {
    KelDebugScreenTool("Error getting THdata in xmitTool() %d", kMissingBlock);
    return kMissingBlock;
  }
  va_list args;
  va_start(args, types);
  tVBBuffer text{0, nullptr};
  // Formatted here and not through vxmit, whose single result would not tell a formatting failure,
  // logged below, from a publishing one.
  int st = vFormatMessageBufferWithID(block->session, &text, false, types != nullptr ? types : "",
                                      messageID, args);
  va_end(args);
  if (st != 0) {
    KelDebugScreenTool("Error formating in xmitTool(), %d", st);
    return st;
  }
  return Publish(*block, &text);
}

void Debug(const char* format, const char* types, ...) {
  if (EnableDebug == 0) return;
  va_list args;
  va_start(args, types);
  vDebugLine(format, types, args, false);
  va_end(args);
}

void DebugTool(const char* format, const char* types, ...) {
  if (EnableDebugTool == 0) return;
  va_list args;
  va_start(args, types);
  vDebugLine(format, types, args, true);
  va_end(args);
}

// The text lies in one static buffer that the next call overwrites, so a caller that joins several
// messages must copy each one first. Null means no block or a failed lookup.
const uint16_t* MsgIDToStr(unsigned messageID) {
  // One running worker uses it at a time (the tool's one operation slot).
  static uint16_t text[4096 / sizeof(uint16_t)];
  THLSData* block = WorkerBlock();
  if (block == nullptr) {
    Debug("Error getting THdata in msgIDToStr(), error %d[1]", "d", kMissingBlock);
    return nullptr;
  }
  unsigned length = sizeof text;
  if (getUCS2MessageString(block->session, messageID, &length,
                           reinterpret_cast<unsigned short*>(text)) != 0) {
    return nullptr;
  }
  return text;
}

void KelDebugScreenTool(const char* format, ...) {
  if (EnableDebugTool == 0) return;
  char line[kDebugBytes];
  int head = std::snprintf(line, sizeof line, "---> Debug %s: ", kOwnerName);
  va_list args;
  va_start(args, format);
  // The prefix takes 20 bytes; the remaining 2028 include the terminator, so longer text is cut at
  // 2027 bytes.
  std::vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);
  va_end(args);
  KelProcess::logDebugString(line);
}

namespace {

// The import builds some lines from several texts of the tool's table.
const unsigned short* ImportText(int message) {
  // Tested before the cast: -1 would otherwise be looked up as message 4294967295.
  if (message <= 0) return nullptr;
  return reinterpret_cast<const unsigned short*>(MsgIDToStr(static_cast<unsigned>(message)));
}

}  // namespace

// bridge_init calls this before schemaInit, so the layer has its output functions while it starts.
void InstallAccessOutput() {
  SetAccessOutput(AccessXmitLine, AccessDebugLine);
  SetImportMessageText(ImportText);
}

}  // namespace schemakit
