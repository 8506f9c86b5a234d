// The refusal reply: the target event is terminated and its parameters carry
// "TVX:XError" with the code and its description in the caller's language.
#include "guard.h"
#include "tulvanemsg/messages.h"

namespace tvguard {
namespace {

constexpr uint32_t kToolboxFirst = 0xEB4ED000;
constexpr uint32_t kToolboxLast = 0xEB4ED04F;
constexpr int kCommonFirstMessage = 432;
// The toolbox manager's own codes (an ended login's 0xEB4ED051 among them)
// have their texts in its catalogue, numbered from 0xEB4ED050.
constexpr uint32_t kManagerBase = 0xEB4ED050;
constexpr uint32_t kManagerLast = 0xEB4ED069;
constexpr size_t kSysNameSize = 256;

// Writes the description of `code` under `error`; nothing when no text is
// to be had.
void Describe(KelDOMElement& error, int32_t code, int connection, KelObject const& maker) {
  KelBinary text(maker.getObject(kClassBinary));
  if (text == nullptr) return;
  uint32_t ucode = static_cast<uint32_t>(code);
  const char* catalogue = nullptr;
  unsigned message = 0;
  if (ucode >= kToolboxFirst && ucode <= kToolboxLast) {
    catalogue = "common";
    message = static_cast<unsigned>(kCommonFirstMessage + (ucode - kToolboxFirst));
  } else if (ucode > kManagerBase && ucode <= kManagerLast) {
    catalogue = "TulvaneMgr";
    message = static_cast<unsigned>(ucode - kManagerBase);
  } else {
    return;
  }

  void* session = nullptr;
  int rc;
  if (connection != 0) {
    rc = openSession(connection, catalogue, &session);
  } else {
    char charset[kSysNameSize] = {};
    char locale[kSysNameSize] = {};
    getSysCharSet(charset);
    getSysLocale(locale);
    rc = openSessionWithLangID(locale, charset, catalogue, &session);
  }
  if (rc != 0) return;
  if (getMessageBinary(session, message, &text) == 0) {
    text.setNodeName(KelString("TVX:ErrorDescription"));
    error.set(text);
  }
  closeSession(session);
}

}  // namespace

void Refuse(KelEvent& target, int32_t code, KelObject const& maker) {
  target.terminatedBy(0);
  KelDOMElement params = target.getParameters();
  if (params == nullptr) params = target.getParameters();
  if (params == nullptr) {
    params = KelDOMElement(maker.getObject(kClassElement));
    if (params == nullptr) return;
    params.setNodeName(KelString("params"));
    target.setParameters(params);
  }
  params.setAttribute(KelString("xmlns:TVX"), KelString("tvx.dtd"));
  // The caller may have sent an error element of its own: the reply holds
  // only the checker's code and description.
  for (int guard = 0; guard < 64; ++guard) {
    KelDOMElement stale = params.get(KelString("TVX:XError"));
    if (stale == nullptr) break;
    KelDOMNode node(stale);
    params.removeChild(node);
  }
  KelDOMElement error(params.set(KelString("TVX:XError")));
  if (error == nullptr) return;
  error.setAttribute(KelString("TVX:ErrorCode"), KelString::valueOf(code));

  KelDOMElement conn = params.get(KelString("Connection"));
  int connection = conn == nullptr ? 0 : GetConnectionID(params);
  Describe(error, code, connection, maker);
}

}  // namespace tvguard
