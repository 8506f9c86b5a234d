// Replies on the running operation's progress method, and the error table's
// lookup. Every text is a "GRAFTOR:Message" reply to the operation's client.
#include <cstdarg>

#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

constexpr unsigned kMsgUnknownError = 15;

}  // namespace

int xmitTool2(publishMsg& channel, unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBufferWithID(channel.toolSession, &text, false,
                                      types != nullptr ? types : "", messageID, args);
  va_end(args);
  if (st != 0) return st;
  return publishMessageBuffer(channel.progressName, static_cast<int>(channel.connID), &text,
                              kMessageTag, false);
}

int PublishFinal(publishMsg& channel, int code) {
  const int connection = static_cast<int>(channel.connID);
  int st = publishMessageWithID(channel.progressName, connection, channel.toolSession, kMsgEnd,
                                kMessageTag, false);
  int end = publishXErrorBuffer(channel.progressName, connection, code, nullptr, true);
  return st != 0 ? st : end;
}

unsigned errToMsgID(int32_t code) {
  for (const DSErrorEntry& row : DSErrorTable()) {
    if (row.code == code) return row.message;
  }
  return kMsgUnknownError;
}

}  // namespace graftkit
