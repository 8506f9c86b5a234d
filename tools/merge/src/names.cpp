// The request's names in UTF-16: each converter reports its own failure on
// the operation's channel and ends the client's exchange, so its callers
// stop with -1 and add nothing.
#include "names.h"

#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

constexpr int32_t kErrBufferTooSmall = static_cast<int32_t>(0xEB4ED014);
// Why a name was refused that UCS-2 cannot hold as it is.
constexpr unsigned kMsgNotExact = 770;

struct NameLimit {
  int characters;
  unsigned tooLong;  // with the number of characters
  unsigned failed;
};

constexpr NameLimit kSourceUserLimit{256, 249, 749};
constexpr NameLimit kNewTreeLimit{32, 66, 750};
constexpr NameLimit kTargetUserLimit{256, 49, 751};
constexpr NameLimit kTargetTreeLimit{32, 754, 752};
constexpr NameLimit kContainerLimit{256, 50, 753};

int Convert(publishMsg* channel, const char* text, int* size, uint16_t* out,
            const NameLimit& limit) {
  // The language manager takes no empty text: an empty name is converted
  // here, so that the caller's own test asks for the name.
  if (text == nullptr || text[0] == '\0') {
    if (*size >= 2) out[0] = 0;
    *size = 0;
    return 0;
  }
  int st = utf8ToUnicodeString(text, size, out);
  if (st == 0) return 0;
  if (channel != nullptr) {
    // A name refused for what it holds ends as every refused request of a
    // check does: its messages say why, the status is -1 (a name too long
    // for the agent's local form ends so too).
    int end = -1;
    if (st == kErrBufferTooSmall) {
      xmitTool2(*channel, limit.tooLong, "d", limit.characters);
    } else if (st == TVMSG_E_NOT_EXACT) {
      xmitTool2(*channel, limit.failed, "");
      xmitTool2(*channel, kMsgNotExact, "");
    } else {
      xmitTool2(*channel, limit.failed, "");
      end = st;
    }
    // The end goes out even when the text could not be formatted.
    PublishFinal(*channel, end);
  }
  return -1;
}

}  // namespace

int utf8ToUnicodeSourceUserName(publishMsg* channel, const char* text, int* size, uint16_t* out) {
  return Convert(channel, text, size, out, kSourceUserLimit);
}

int utf8ToUnicodeNewTreeName(publishMsg* channel, const char* text, int* size, uint16_t* out) {
  return Convert(channel, text, size, out, kNewTreeLimit);
}

int utf8ToUnicodeTargetUserName(publishMsg* channel, const char* text, int* size, uint16_t* out) {
  return Convert(channel, text, size, out, kTargetUserLimit);
}

int utf8ToUnicodeTargetTreeName(publishMsg* channel, const char* text, int* size, uint16_t* out) {
  return Convert(channel, text, size, out, kTargetTreeLimit);
}

int utf8ToUnicodeTargetContainerName(publishMsg* channel, const char* text, int* size,
                                     uint16_t* out) {
  return Convert(channel, text, size, out, kContainerLimit);
}

}  // namespace graftkit
