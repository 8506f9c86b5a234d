#include "core/error_reply.h"

#include "core/error_sessions.h"
#include "kel/kel.h"
#include "kelobj/kept_name.h"
#include "tulvanemgr/codes.h"
#include "tulvanemsg/messages.h"

namespace {

// Message numbers of the catalogue "TulvaneMgr" by distance from 0xEB4ED050.
const uint32_t TVXMGRerrMsgIDTable[30] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                          10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                          20, 21, 22, 23, 24, 25, 0,  0,  0,  0};

constexpr uint32_t kCommonFirstMessage = 432;
const char kFallback[] = "No error message available";  // 26 characters and NUL
// The language manager's answer for a session handle it does not know.
constexpr int kLanguageBadSession = -7896;

// The names of the error element, which every reply carries: made once.
namespace error_names {
constexpr char kXmlns[] = "xmlns:TVX";
constexpr char kDtd[] = "tvx.dtd";
constexpr char kXError[] = "TVX:XError";
constexpr char kErrorCode[] = "TVX:ErrorCode";
constexpr char kDescription[] = "TVX:ErrorDescription";
}  // namespace error_names

}  // namespace

ErrorText ErrorTextFor(uint32_t code) {
  if (code == 0) return {"common", kCommonFirstMessage};
  if (code >= tvmgr::kSharedFirst && code <= tvmgr::kSharedLast)
    return {"common", kCommonFirstMessage + (code - tvmgr::kSharedFirst)};
  if (code >= tvmgr::kOwnFirst && code <= tvmgr::kOwnLast) {
    uint32_t index = code - tvmgr::kOwnFirst;
    if (index >= 1 && index <= 29) return {"TulvaneMgr", TVXMGRerrMsgIDTable[index]};
    return {"TulvaneMgr", index};
  }
  return {nullptr, 0};
}

namespace {

bool LookUpDescription(uint32_t code, int32_t connection, KelBinary& out) {
  ErrorText text = ErrorTextFor(code);
  if (text.catalogue == nullptr) return false;
  std::shared_ptr<tvmgr::ErrorSession> session = tvmgr::SessionForReply(connection, text.catalogue);
  if (session == nullptr) return false;
  int rc = getMessageBinary(session->handle(), text.message, &out);
  // A session that the language manager no longer knows (it restarted, say)
  // is not kept: the next reply opens a new one. A number without a text
  // leaves the session as good as it was.
  if (rc == kLanguageBadSession) tvmgr::DropSession(connection, session);
  return rc == 0;
}

}  // namespace

void WriteErrorElement(KelDOMElement& params, uint32_t code, bool hasConnection,
                       int32_t connection, const KelObject& maker) {
  params.setAttribute(KelKeptName<error_names::kXmlns>(), KelKeptName<error_names::kDtd>());
  KelDOMElement error(params.set(KelKeptName<error_names::kXError>()));
  error.setAttribute(KelKeptName<error_names::kErrorCode>(),
                     KelString::valueOf(static_cast<int32_t>(code)));
  KelBinary description(maker.getObject(0x40001));
  if (description == nullptr) return;
  if (hasConnection && LookUpDescription(code, connection, description)) {
    description.setNodeName(KelKeptName<error_names::kDescription>());
    error.set(description);
    return;
  }
  // A failed lookup may have left bytes behind: start the fallback afresh.
  KelBinary fallback(maker.getObject(0x40001));
  if (fallback == nullptr) return;
  fallback.setNodeName(KelKeptName<error_names::kDescription>());
  fallback.write(reinterpret_cast<signed char*>(const_cast<char*>(kFallback)), 0,
                 static_cast<int>(sizeof(kFallback)));
  fallback.close();
  error.set(fallback);
}
