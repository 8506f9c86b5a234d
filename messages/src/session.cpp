// Sessions, system code page and locale.
#include <stdint.h>
#include <string.h>

#include "pmx/pmx.h"
#include "request.h"
#include "tulvanemsg/messages.h"

namespace {
using tvmsg::Empty;
using tvmsg::Request;

// The session pointer is an opaque number: Open casts the manager's long to a pointer, and this
// undoes it for requests.
long HandleNumber(void* session) { return static_cast<long>(reinterpret_cast<intptr_t>(session)); }

// Asks for one system name and copies it, with its NUL, into a buffer that must hold
// TVMSG_SYSNAME_MAX bytes. When the answer lacks the element or its text, the manager's code is
// returned and the buffer is left alone.
int SystemName(const char* method, const char* element, char* buffer) {
  Request r;
  int rc = r.Begin(method);
  if (rc != TVMSG_OK) return rc;
  rc = r.Send();
  if (Empty(r.answer)) return rc;
  KelDOMElement el = r.answer.get(KelString(element));
  if (Empty(el)) return rc;
  KelString text = el.getString();
  if (Empty(text)) return rc;
  size_t size = 0;
  bool failed = false;
  char* bytes = tvmsg::Utf8Of(text, &size, &failed);
  if (failed) return TVMSG_E_NO_RESOURCES;
  // The callers' buffers are fixed; a name that would not fit is refused
  // rather than cut.
  if (size + 1 > TVMSG_SYSNAME_MAX) {
    Pmx_free(bytes);
    return TVMSG_E_BUFFER_TOO_SMALL;
  }
  // The bytes cannot be null here: Utf8Of returns null for an empty wrapper, excluded above, or
  // together with failed.
  if (buffer != nullptr) memcpy(buffer, bytes, size + 1);
  Pmx_free(bytes);
  return rc;
}

// A session handle in the answer decides the outcome: if there is one, the call succeeds whatever
// code Send read. Without it that code is returned and *session is not written.
int Open(Request& r, void** session) {
  int rc = r.Send();
  KelDOMElement handle;
  if (!Empty(r.answer)) handle = r.answer.get(KelString("GLSMGR:LMSessionH"));
  if (!Empty(handle)) {
    if (session != nullptr) *session = reinterpret_cast<void*>(static_cast<intptr_t>(handle.getLong()));
    return TVMSG_OK;
  }
  return rc;
}

}  // namespace

int getSysCharSet(char* buffer) try {
  return SystemName("getSystemCharSet", "GLSMGR:SystemCharSet", buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getSysLocale(char* buffer) try {
  return SystemName("getSystemLocale", "GLSMGR:SystemLocale", buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int openSession(int connection, const char* moduleName, void** session) try {
  // Cleared first, so a failure on a later path leaves the caller with a null session and not a
  // stale one.
  if (session != nullptr) *session = nullptr;
  Request r;
  int rc = r.Begin("openSession");
  if (rc != TVMSG_OK) return rc;
  r.params.set(KelString("GLSMGR:Connection"), connection);
  r.params.set(KelString("GLSMGR:ModuleName"), KelString(moduleName));
  return Open(r, session);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int openSessionWithLangID(const char* langID, const char* charSet, const char* moduleName,
                          void** session) try {
  if (session != nullptr) *session = nullptr;
  Request r;
  int rc = r.Begin("openSession");
  if (rc != TVMSG_OK) return rc;
  // Language and code page are given outright here, where openSession names a connection instead.
  r.params.set(KelString("GLSMGR:LangID"), KelString(langID));
  r.params.set(KelString("GLSMGR:CharSet"), KelString(charSet));
  r.params.set(KelString("GLSMGR:ModuleName"), KelString(moduleName));
  return Open(r, session);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int closeSession(void* session) try {
  Request r;
  int rc = r.Begin("closeSession");
  if (rc != TVMSG_OK) return rc;
  // The handle travels as the same number that Open received.
  r.params.set(KelString("GLSMGR:LMSessionH"), HandleNumber(session));
  return r.Send();
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
