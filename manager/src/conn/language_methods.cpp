// "kastrin.tulvane.connmgr.setlanguageinfo" and "kastrin.glossar.requestLangInfo":
// the client's language headers kept in its HTTP session and handed to the
// language manager as ordered lists.
#include <climits>
#include <cstring>
#include <string>

#include "../core/error_sessions.h"
#include "../core/methods.h"
#include "conn_codes.h"
#include "guarded.h"
#include "http_language.h"
#include "http_session.h"
#include "kelobj/library.h"
#include "param_text.h"

namespace tvconn {
namespace {

constexpr const char* kLangName = "langID";
constexpr const char* kCharsetName = "langCharSet";
// A stored value holds at most this many bytes before its NUL.
constexpr size_t kMaxValue = 256;

// One stored value, read into a buffer with room for the longest value that
// can be stored and its NUL. Returns the stack's code.
int ReadValue(HTSession* session, const char* name, std::string& value) {
  char buffer[kMaxValue + 1] = {};
  size_t size = sizeof buffer;
  int rc = HTS_CfgGetValue(session, name, buffer, &size);
  if (rc == HT_OK) value.assign(buffer, strnlen(buffer, sizeof buffer));
  return rc;
}

uint32_t SetLanguageInfo(MgrRequest& req) {
  KelDOMElement& params = req.params;
  if (req.connection == -1) return kBadParameter;
  std::u16string lang16, charset16;
  bool hasLang = ReadText16(params, "CM:LanguageID", lang16);
  bool hasCharset = ReadText16(params, "CM:LanguageCharSet", charset16);
  if (!hasLang && !hasCharset) return kBadParameter;
  SessionRef session(req.connection);
  if (!session) return kNoSession;
  std::string lang, charset;
  if (hasLang && !ToLocal(lang16, lang)) return kBadParameter;
  if (hasCharset && !ToLocal(charset16, charset)) return kBadParameter;
  if (lang.empty() && charset.empty()) return kBadParameter;
  // Both are checked before either is stored: a refused value changes nothing.
  if (lang.size() > kMaxValue || charset.size() > kMaxValue) return kBadParameter;
  // Sessions kept for this connection's replies speak the old language: a
  // new value closes them once it is stored (most clients send the same
  // headers every time).
  std::string oldLang, oldCharset;
  bool changed =
      (!lang.empty() && (ReadValue(session.get(), kLangName, oldLang) != HT_OK || oldLang != lang)) ||
      (!charset.empty() &&
       (ReadValue(session.get(), kCharsetName, oldCharset) != HT_OK || oldCharset != charset));
  if (!lang.empty()) {
    int rc = HTS_CfgSetValue(session.get(), kLangName, lang.c_str(), kMaxValue);
    if (rc != HT_OK) return FromSigned(rc);
  }
  if (!charset.empty()) {
    int rc = HTS_CfgSetValue(session.get(), kCharsetName, charset.c_str(), kMaxValue);
    if (rc != HT_OK) {
      if (changed) tvmgr::ForgetConnectionSessions(req.connection);
      return FromSigned(rc);
    }
  }
  if (changed) tvmgr::ForgetConnectionSessions(req.connection);
  return kOk;
}

uint32_t RequestLangInfo(MgrRequest& req) {
  KelDOMElement& params = req.params;
  KelDOMElement number = params.get(KelString("GLSMGR:Connection"));
  if (number == nullptr) return kBadParameter;
  long connection = number.getInteger();
  if (connection < INT32_MIN || connection > INT32_MAX) return kBadParameter;
  if (connection == -1) return kNoSession;
  SessionRef session(static_cast<int32_t>(connection));
  if (!session) return kNoSession;
  std::string value;
  if (ReadValue(session.get(), kLangName, value) == HT_OK) {
    ProcessLanguageInfo(value, false, params);
  }
  // Only the character-set read decides the answer's code.
  int rc = ReadValue(session.get(), kCharsetName, value);
  if (rc == HT_OK) ProcessLanguageInfo(value, true, params);
  return FromSigned(rc);
}

}  // namespace
}  // namespace tvconn

uint32_t CM_setlanguageinfo(MgrRequest& req) {
  return tvconn::Guarded<tvconn::SetLanguageInfo>(req);
}

uint32_t CM_requestLangInfo(MgrRequest& req) {
  return tvconn::Guarded<tvconn::RequestLangInfo>(req);
}
