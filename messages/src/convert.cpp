// The six code-page conversions, each in the String, Binary and Buffer forms.
#include <stdint.h>
#include <string.h>

#include "pmx/pmx.h"
#include "request.h"
#include "tulvanemsg/convert.h"

namespace {
using tvmsg::BinaryLength;
using tvmsg::Empty;
using tvmsg::Request;

// Converts text between the local code page, UCS-2 and UTF-8 by asking the language manager. A
// Direction constant describes each conversion, and the exported functions choose that constant
// and the shape of the result. Convert builds the request, has AddInput attach the text, sends it
// and brings the answer into a KelBinary, which ConvertString then copies to a caller's buffer and
// ConvertBuffer to a tVBBuffer. utf8ToUnicodeString first runs ExactInUcs2, so text it refuses
// costs no request.
enum class Input { kLocal, kUnicode, kUtf8 };

// What sets one conversion apart from another, so that Convert can serve them all. input and
// textResult must match what the named method takes and returns, because they decide which kind of
// node is written and read.
struct Direction {
  const char* method;
  // When false, no session handle is sent and the callers pass a null session.
  bool session;
  Input input;
  const char* result;  // answer child holding the result
  bool textResult;     // the result is a text child, not a binary
  int terminator;      // bytes of the String form's terminator
};

constexpr Direction kLocalToUnicode{"convertLocalToUnicode", true, Input::kLocal,
                                    "GLSMGR:Unicode", false, 2};
constexpr Direction kUnicodeToLocal{"convertUnicodeToLocal", true, Input::kUnicode,
                                    "GLSMGR:Local", false, 1};
constexpr Direction kUtf8ToUnicode{"convertUtf8ToUnicode", false, Input::kUtf8,
                                   "GLSMGR:Unicode", false, 2};
constexpr Direction kUnicodeToUtf8{"convertUnicodeToUtf8", false, Input::kUnicode,
                                   "GLSMGR:Utf8", true, 1};
constexpr Direction kLocalToUtf8{"convertLocalToUtf8", true, Input::kLocal, "GLSMGR:Utf8",
                                 true, 1};
constexpr Direction kUtf8ToLocal{"convertUtf8ToLocal", true, Input::kUtf8, "GLSMGR:Local",
                                 false, 1};

// Puts the text into the request in the kind of node its encoding needs: UTF-8 as a string child,
// the other two as a binary with terminator. A null text is sent as an empty one, not refused.
int AddInput(Request& r, Input input, const void* text) {
  if (input == Input::kUtf8) {
    const char* utf8 = static_cast<const char*>(text);
    r.params.set(KelString("GLSMGR:Utf8"), KelString(utf8 != nullptr ? utf8 : ""));
    return TVMSG_OK;
  }
  KelBinary bin(r.event.getObject(tvmsg::kClassBinary));
  if (Empty(bin)) return TVMSG_E_NO_RESOURCES;
  static const unsigned short kNul = 0;
  const signed char* bytes = reinterpret_cast<const signed char*>(&kNul);
  int size = input == Input::kLocal ? 1 : 2;  // the terminator alone
  if (text != nullptr) {
    bytes = static_cast<const signed char*>(text);
    // Sizes are in bytes and include the terminator: local "abc" gives 3 + 1 = 4, UCS-2 "AB" gives
    // 2 * 2 + 2 = 6.
    size = input == Input::kLocal
               ? loclen(static_cast<char*>(const_cast<void*>(text))) + 1
               : 2 * unilen(static_cast<unsigned short*>(const_cast<void*>(text))) + 2;
  }
  bin.write(const_cast<signed char*>(bytes), 0, size);
  bin.close();
  // set(bin) below gets no name argument, so the binary must already carry the name that tells
  // which encoding it holds.
  bin.setNodeName(KelString(input == Input::kLocal ? "GLSMGR:Local" : "GLSMGR:Unicode"));
  r.params.set(bin);
  return TVMSG_OK;
}

// *answered tells whether the answer held the result child at all: an empty
// result is an answer, a missing one means no language manager took the request.
int Convert(const Direction& d, void* session, const void* text, KelBinary* out,
            bool* answered = nullptr) {
  if (answered != nullptr) *answered = false;
  Request r;
  int rc = r.Begin(d.method);
  if (rc != TVMSG_OK) return rc;
  if (d.session) {
    r.params.set(KelString("GLSMGR:LMSessionH"),
                 static_cast<long>(reinterpret_cast<intptr_t>(session)));
  }
  rc = AddInput(r, d.input, text);
  if (rc != TVMSG_OK) return rc;
  rc = r.Send();
  if (!d.textResult) {
    if (answered != nullptr && !Empty(r.answer)) {
      *answered = !Empty(r.answer.get(KelString(d.result)));
    }
    r.TakeBinary(d.result, out);
    return rc;
  }
  // For a text result, a missing answer or child returns rc with *answered still false. A child
  // with an empty string sets it to true and leaves out alone.
  if (Empty(r.answer)) return rc;
  KelDOMElement el = r.answer.get(KelString(d.result));
  if (Empty(el)) return rc;
  if (answered != nullptr) *answered = true;
  KelString utf8 = el.getString();
  if (Empty(utf8)) return rc;
  size_t size = 0;
  bool failed = false;
  // PmxText holds the block from Utf8Of, so the returns below need no free. A null block without
  // failed set counts as empty text.
  tvmsg::PmxText bytes(tvmsg::Utf8Of(utf8, &size, &failed));
  if (failed) return TVMSG_E_NO_RESOURCES;
  KelBinary made = tvmsg::NewBinary(bytes.get(), bytes != nullptr ? strlen(bytes.get()) : 0);
  if (Empty(made)) return TVMSG_E_NO_RESOURCES;
  if (out != nullptr) *out = made;
  return rc;
}

int ConvertString(const Direction& d, void* session, const void* text, int* length,
                  void* buffer) {
  KelBinary bin;
  bool answered = false;
  int rc = Convert(d, session, text, &bin, &answered);
  if (rc != TVMSG_OK) return rc;
  // Success with an untouched buffer would pass stale bytes off as the result.
  if (!answered) return TVMSG_E_BAD_ANSWER;
  // An empty result goes to ToString as well, with a count of 0. The terminator size comes from
  // the Direction: 2 for UCS-2, 1 otherwise.
  return tvmsg::ToString(bin, BinaryLength(bin), d.terminator, length, buffer);
}

// Does not ask Convert for answered, so a missing result and an empty one look the same here:
// TVMSG_OK with *out left as the caller set it.
int ConvertBuffer(const Direction& d, void* session, const void* text, tVBBuffer* out) {
  KelBinary bin;
  int rc = Convert(d, session, text, &bin);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(bin);
  if (count == 0) return TVMSG_OK;
  return tvmsg::ToBuffer(bin, count, out);
}

// Whether UTF-8 `text` is well formed and holds only characters of the
// Basic Multilingual Plane (no surrogate), so that its UCS-2 form is exact.
bool ExactInUcs2(const char* text) {
  if (text == nullptr) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    if (lead < 0xC2 || lead > 0xEF) return false;  // a stray, overlong or 4-byte lead
    const int more = lead < 0xE0 ? 1 : 2;
    // Keeps the payload bits of the lead: five of a two-byte lead, four of a three-byte one. E2 82
    // AC starts at 2, becomes 0x82 and then 0x20AC, which passes.
    uint32_t c = lead & (more == 1 ? 0x1F : 0x0F);
    for (int i = 0; i < more; ++i, ++p) {
      // A terminator inside a sequence fails this test too, since 0 & 0xC0 is 0, so the loop does
      // not read past the end of a cut-off text.
      if ((*p & 0xC0) != 0x80) return false;
      c = (c << 6) | (*p & 0x3F);
    }
    // E0 80 80 gives 0, an overlong form, and ED A0 80 gives 0xD800, a surrogate; both are
    // refused. Two-byte overlong forms were already stopped by the lead test.
    if (more == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) return false;
  }
  return true;
}

}  // namespace

// The no-map and escape characters are not sent: every caller passes 0 and the
// language manager's defaults apply.

int localToUnicodeString(void* session, unsigned short, char, const char* text, int* length,
                         unsigned short* buffer) try {
  return ConvertString(kLocalToUnicode, session, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
// Hands on Convert's rc without asking for answered, so TVMSG_OK alone does not tell the caller
// that out was filled.
int localToUnicodeBinary(void* session, unsigned short, char, const char* text, KelBinary* out) try {
  return Convert(kLocalToUnicode, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int localToUnicodeBuffer(void* session, unsigned short, char, const char* text, tVBBuffer* out) try {
  return ConvertBuffer(kLocalToUnicode, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int unicodeToLocalString(void* session, char, unsigned short, const unsigned short* text,
                         int* length, char* buffer) try {
  return ConvertString(kUnicodeToLocal, session, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int unicodeToLocalBinary(void* session, char, unsigned short, const unsigned short* text,
                         KelBinary* out) try {
  return Convert(kUnicodeToLocal, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int unicodeToLocalBuffer(void* session, char, unsigned short, const unsigned short* text,
                         tVBBuffer* out) try {
  return ConvertBuffer(kUnicodeToLocal, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// Differs from utf8ToUnicodeString in skipping the exactness test, so message text with a
// character outside UCS-2 is still converted. It has no handler of its own: an exception passes to
// getUCS2MessageString, which catches it.
int tvmsg::Utf8ToUnicodeText(const char* text, int* length, unsigned short* buffer) {
  return ConvertString(kUtf8ToUnicode, nullptr, text, length, buffer);
}

int utf8ToUnicodeString(const char* text, int* length, unsigned short* buffer) try {
  // A character UCS-2 cannot hold would come back as U+FFFD: names that
  // differ would be one name.
  if (!ExactInUcs2(text)) return TVMSG_E_NOT_EXACT;
  return ConvertString(kUtf8ToUnicode, nullptr, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int utf8ToUnicodeBinary(const char* text, KelBinary* out) try {
  return Convert(kUtf8ToUnicode, nullptr, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int utf8ToUnicodeBuffer(const char* text, tVBBuffer* out) try {
  return ConvertBuffer(kUtf8ToUnicode, nullptr, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int unicodeToUtf8String(const unsigned short* text, int* length, char* buffer) try {
  return ConvertString(kUnicodeToUtf8, nullptr, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int unicodeToUtf8Binary(const unsigned short* text, KelBinary* out) try {
  return Convert(kUnicodeToUtf8, nullptr, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int unicodeToUtf8Buffer(const unsigned short* text, tVBBuffer* out) try {
  return ConvertBuffer(kUnicodeToUtf8, nullptr, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int localToUtf8String(void* session, char, char, const char* text, int* length, char* buffer) try {
  return ConvertString(kLocalToUtf8, session, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int localToUtf8Binary(void* session, char, char, const char* text, KelBinary* out) try {
  return Convert(kLocalToUtf8, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int localToUtf8Buffer(void* session, char, char, const char* text, tVBBuffer* out) try {
  return ConvertBuffer(kLocalToUtf8, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int utf8ToLocalString(void* session, char, char, const char* text, int* length, char* buffer) try {
  return ConvertString(kUtf8ToLocal, session, text, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int utf8ToLocalBinary(void* session, char, char, const char* text, KelBinary* out) try {
  return Convert(kUtf8ToLocal, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
int utf8ToLocalBuffer(void* session, char, char, const char* text, tVBBuffer* out) try {
  return ConvertBuffer(kUtf8ToLocal, session, text, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
