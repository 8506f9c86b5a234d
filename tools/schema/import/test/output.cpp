/*
 * Records what the access layer prints so that a test can compare the lines afterwards.
 * RecordOutput installs Xmit and Debug as the layer's output; from then on Xmit turns each message
 * and its arguments into a Line in one process-wide list, which Lines, Messages and ArgsOf read,
 * while debug lines are dropped. CancelAtLine must come after RecordOutput, which disarms it.
 */
#include "output.h"

#include <cstdarg>

#include "agentaccess/attach.h"

namespace importtest {
namespace {

std::vector<Line> recorded;
int cancelMessage = 0;
size_t cancelAt = 0, cancelSeen = 0;

// Null gives an empty text. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
std::string Utf8(const unsigned short* s) {
  std::string out;
  for (; s && *s; ++s) {
    unsigned c = *s;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void Xmit(int message, const char* types, ...) {
  Line line{message, {}};
  va_list ap;
  va_start(ap, types);
  for (const char* t = types; t && *t; ++t) {
    switch (*t) {
      case 'm':
      case 'd': line.args.push_back(std::to_string(va_arg(ap, int))); break;
      case 'U': line.args.push_back(Utf8(va_arg(ap, const unsigned short*))); break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        line.args.push_back(s ? s : "");
        break;
      }
      default: line.args.push_back("?"); break;
    }
  }
  va_end(ap);
  // With cancelAt 0 no cancel is armed; the count moves only on matching lines, and the cancelling
  // line is still recorded below.
  if (cancelAt && message == cancelMessage && ++cancelSeen == cancelAt) QuitNow = 1;
  recorded.push_back(std::move(line));
}

void Debug(const char*, const char*, ...) {}

}  // namespace

void RecordOutput() {
  recorded.clear();
  cancelAt = cancelSeen = 0;
  SetAccessOutput(Xmit, Debug);
}

void CancelAtLine(int message, size_t nth) {
  cancelMessage = message;
  cancelAt = nth;
  cancelSeen = 0;
}

const std::vector<Line>& Lines() { return recorded; }

std::vector<int> Messages() {
  std::vector<int> out;
  for (const Line& l : recorded) out.push_back(l.message);
  return out;
}

std::vector<std::string> ArgsOf(int message) {
  std::vector<std::string> out;
  for (const Line& l : recorded)
    if (l.message == message)
      for (const std::string& a : l.args) out.push_back(a);
  return out;
}

}  // namespace importtest
