// Formatting requests: the types string and argument list become
// "GLSMGR:Argument" elements of one "formatMessages" request.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "request.h"
#include "tulvanemsg/format.h"

namespace {
using tvmsg::BinaryLength;
using tvmsg::Empty;
using tvmsg::Request;

// Turns a format, or a message ID, plus variable arguments into finished text through a
// "formatMessages" request. The public String, Binary and Buffer forms lead to
// _vFormatMessageBinary, which sends the session, flags, format and one child per letter of types,
// added by AddArgument. The WithID forms first pass through _vFormatMessageBinaryWithID, which
// looks up the message and uses its text as the format. The letters in types must agree with the
// arguments passed, because va_arg reads each argument by its letter.
long HandleNumber(void* session) { return static_cast<long>(reinterpret_cast<intptr_t>(session)); }

// Adds the n-th argument: TVMSG_E_BAD_TYPE for a letter outside the table.
int AddArgument(Request& r, int n, char letter, va_list* args) {
  const KelString name("GLSMGR:Argument");
  const char type[2] = {letter, 0};
  KelDOMNode node;
  // Each case must read the type that arrives after default promotion, such as int for d, e and m
  // or double for f. Reading another type is undefined and could also shift the arguments that
  // follow.
  switch (letter) {
    case 's': {
      const char* text = va_arg(*args, const char*);
      node = r.params.set(name, KelString(text != nullptr ? text : ""), n);
      break;
    }
    case 'd':
    case 'e':
    case 'm':
      node = r.params.set(name, va_arg(*args, int), n);
      break;
    case 'l':
      node = r.params.set(name, va_arg(*args, long), n);
      break;
    case 'f': {
      // "%f" of the largest double runs to 316 characters.
      char text[400];
      snprintf(text, sizeof text, "%f", va_arg(*args, double));
      node = r.params.set(name, KelString(text), n);
      break;
    }
    case 'U': {
      const unsigned short* text = va_arg(*args, const unsigned short*);
      // Stays 0 for a null text, and then the terminator alone is written: "AB" gives 4 + 2 = 6
      // bytes, null gives 2.
      int units = 0;
      if (text != nullptr) units = unilen(const_cast<unsigned short*>(text));
      KelBinary bin(r.event.getObject(tvmsg::kClassBinary));
      if (Empty(bin)) return TVMSG_E_NO_RESOURCES;
      static const unsigned short kNul = 0;
      if (units > 0) {
        bin.write(reinterpret_cast<signed char*>(const_cast<unsigned short*>(text)), 0, units * 2);
      }
      bin.write(reinterpret_cast<signed char*>(const_cast<unsigned short*>(&kNul)), 0, 2);
      bin.close();
      bin.setNodeName(name);
      bin.setAttribute(KelString("type"), KelString(type));
      // Appended, not set by index n; the letters are handled in order, so it still follows the
      // arguments before it. Name and type are already on the binary, hence the return past the
      // shared code below.
      r.params.appendChild(bin);
      return TVMSG_OK;
    }
    default:
      return TVMSG_E_BAD_TYPE;
  }
  // The cases that set a value share this step: the type letter goes on the new node as an
  // attribute, and is skipped if no element came back.
  KelDOMElement arg(node);
  if (!Empty(arg)) arg.setAttribute(KelString("type"), KelString(type));
  return TVMSG_OK;
}

}  // namespace

int _vFormatMessageBinary(void* session, KelBinary* out, bool addXMLTags, bool outputUCS2,
                          char* types, char* format, va_list args) try {
  Request r;
  int rc = r.Begin("formatMessages");
  if (rc != TVMSG_OK) return rc;
  r.params.set(KelString("GLSMGR:LMSessionH"), HandleNumber(session));
  // Sent with a value of 1 or 0, whereas OutputUCS2 below is a flag by presence and is left out
  // when false.
  r.params.setBool(KelString("GLSMGR:AddXMLTags"), addXMLTags ? 1 : 0);
  if (outputUCS2) r.params.set(KelString("GLSMGR:OutputUCS2"));
  if (format != nullptr) r.params.set(KelString("GLSMGR:Format"), KelString(format));
  // AddArgument needs a pointer to the list, so that each va_arg moves it on for the next letter.
  // Where va_list is an array type, the parameter args is really a pointer and &args would have
  // the wrong type; a local copy has the right one. va_copy needs a matching va_end on both ways
  // out of the loop.
  va_list list;
  va_copy(list, args);
  // A null types means no arguments. With types "sd" and the arguments "abc" and 7, n = 0 adds abc
  // with type s and n = 1 adds 7 with type d.
  for (int n = 0; types != nullptr && types[n] != 0; ++n) {
    rc = AddArgument(r, n, types[n], &list);
    if (rc != TVMSG_OK) {
      // A bad letter ends the call before Send, so a half-built request does not go out.
      va_end(list);
      return rc;
    }
  }
  va_end(list);
  rc = r.Send();
  r.TakeBinary("GLSMGR:Message", out);
  return rc;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int _vFormatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags, char* types,
                                unsigned int msgID, va_list args) try {
  KelBinary message;
  int rc = _getMessageBinary(session, msgID, true, &message);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(message);
  // An empty message returns success without a formatting request; out and args stay untouched.
  if (count == 0) return TVMSG_OK;
  // Two spare bytes take the zeros written after the text: a count of 5 gives 7 bytes with zeros
  // at 5 and 6. A shorter read puts them right after the bytes really read.
  tvmsg::Block format(static_cast<size_t>(count) + 2);
  if (format.get() == nullptr) return TVMSG_E_NO_RESOURCES;
  int got = message.read(reinterpret_cast<signed char*>(format.get()), 0, count);
  // A negative result would make the memset below write in front of the block; as 0 it gives an
  // empty format.
  if (got < 0) got = 0;
  memset(format.get() + got, 0, 2);
  return _vFormatMessageBinary(session, out, addXMLTags, false, types, format.get(), args);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// ---- String, Binary and Buffer forms ----

int vFormatMessageString(void* session, int* length, char* buffer, bool addXMLTags,
                         const char* types, const char* format, va_list args) try {
  KelBinary bin;
  int rc = _vFormatMessageBinary(session, &bin, addXMLTags, false, const_cast<char*>(types),
                                 const_cast<char*>(format), args);
  if (rc != TVMSG_OK) return rc;
  return tvmsg::ToString(bin, BinaryLength(bin), 2, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// Needs no handler: the v form catches every exception itself, so va_end is reached. The other
// variadic forms below rely on the same.
int formatMessageString(void* session, int* length, char* buffer, bool addXMLTags,
                        const char* types, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vFormatMessageString(session, length, buffer, addXMLTags, types, format, args);
  va_end(args);
  return rc;
}

int vFormatMessageBinary(void* session, KelBinary* out, bool addXMLTags, const char* types,
                         const char* format, va_list args) try {
  return _vFormatMessageBinary(session, out, addXMLTags, false, const_cast<char*>(types),
                               const_cast<char*>(format), args);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatMessageBinary(void* session, KelBinary* out, bool addXMLTags, const char* types,
                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vFormatMessageBinary(session, out, addXMLTags, types, format, args);
  va_end(args);
  return rc;
}

int vFormatMessageBuffer(void* session, tVBBuffer* out, bool addXMLTags, const char* types,
                         const char* format, va_list args) try {
  KelBinary bin;
  int rc = _vFormatMessageBinary(session, &bin, addXMLTags, false, const_cast<char*>(types),
                                 const_cast<char*>(format), args);
  if (rc != TVMSG_OK) return rc;
  return tvmsg::ToBuffer(bin, BinaryLength(bin), out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatMessageBuffer(void* session, tVBBuffer* out, bool addXMLTags, const char* types,
                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vFormatMessageBuffer(session, out, addXMLTags, types, format, args);
  va_end(args);
  return rc;
}

int vFormatMessageStringWithID(void* session, int* length, char* buffer, bool addXMLTags,
                               const char* types, unsigned int msgID, va_list args) try {
  KelBinary bin;
  int rc = _vFormatMessageBinaryWithID(session, &bin, addXMLTags, const_cast<char*>(types), msgID,
                                       args);
  if (rc != TVMSG_OK) return rc;
  return tvmsg::ToString(bin, BinaryLength(bin), 2, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatMessageStringWithID(void* session, int* length, char* buffer, bool addXMLTags,
                              const char* types, unsigned int msgID, ...) {
  va_list args;
  // msgID is the last named parameter, as va_start requires, and default promotion leaves unsigned
  // int alone, which it also requires.
  va_start(args, msgID);
  int rc = vFormatMessageStringWithID(session, length, buffer, addXMLTags, types, msgID, args);
  va_end(args);
  return rc;
}

int vFormatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags, const char* types,
                               unsigned int msgID, va_list args) try {
  return _vFormatMessageBinaryWithID(session, out, addXMLTags, const_cast<char*>(types), msgID,
                                     args);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags, const char* types,
                              unsigned int msgID, ...) {
  va_list args;
  va_start(args, msgID);
  int rc = vFormatMessageBinaryWithID(session, out, addXMLTags, types, msgID, args);
  va_end(args);
  return rc;
}

int vFormatMessageBufferWithID(void* session, tVBBuffer* out, bool addXMLTags, const char* types,
                               unsigned int msgID, va_list args) try {
  KelBinary bin;
  int rc = _vFormatMessageBinaryWithID(session, &bin, addXMLTags, const_cast<char*>(types), msgID,
                                       args);
  if (rc != TVMSG_OK) return rc;
  return tvmsg::ToBuffer(bin, BinaryLength(bin), out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatMessageBufferWithID(void* session, tVBBuffer* out, bool addXMLTags, const char* types,
                              unsigned int msgID, ...) {
  va_list args;
  va_start(args, msgID);
  int rc = vFormatMessageBufferWithID(session, out, addXMLTags, types, msgID, args);
  va_end(args);
  return rc;
}

int vFormatUCS2Message(void* session, int* length, unsigned short* buffer, bool addXMLTags,
                       const char* types, const char* format, va_list args) try {
  KelBinary bin;
  int rc = _vFormatMessageBinary(session, &bin, addXMLTags, true, const_cast<char*>(types),
                                 const_cast<char*>(format), args);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(bin);
  // Success with length and buffer as the caller left them, so a caller that must notice an empty
  // result has to preset length. vFormatMessageString instead hands a count of 0 to ToString.
  if (count == 0) return TVMSG_OK;
  return tvmsg::ToString(bin, count, 2, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int formatUCS2Message(void* session, int* length, unsigned short* buffer, bool addXMLTags,
                      const char* types, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vFormatUCS2Message(session, length, buffer, addXMLTags, types, format, args);
  va_end(args);
  return rc;
}
