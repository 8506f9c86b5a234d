// Handlers of the session methods and the message requests.
#include <cstring>
#include <vector>

#include "glossar/glossar.h"
#include "handlers.h"
#include "params.h"

namespace {

// Handles events that open and close sessions and those that request a message or an error
// message. A session travels through the event as a plain integer, which `ReadHandle` turns back
// into a handle for the later calls. The two request handlers start with the same buffer size,
// enlarge it when the text does not fit, and hand the result to `WriteMessage`. A session
// therefore has to be opened before its handle can be used in the other events.
constexpr uint64_t kFirstBuffer = 1000;

bool ReadHandle(Params& params, TVBLMSession* handle) {
  long value = 0;
  if (!params.integer("GLSMGR:LMSessionH", &value)) return false;
  *handle = static_cast<TVBLMSession>(value);
  return true;
}

int WriteMessage(Params& params, const std::vector<char>& buffer, uint64_t size) {
  // The message goes first; if writing it fails, no length is written, so the two never disagree.
  int rc = params.writeBinary("GLSMGR:Message", buffer.data(), size);
  if (rc != GLS_OK) return rc;
  params.writeLong("GLSMGR:Length", static_cast<long>(size));
  return GLS_OK;
}

}  // namespace

// Opens a session in one of two ways. A connection, accepted under either of two names, takes
// precedence, and language and charset are then not read at all. Without one, both must be given
// and are checked before the module name is read.
int handleOpenSession(KelEvent event) {
  Params params(event.getParameters());
  KelDOMElement connection = params.child("Connection");
  if (connection == nullptr) connection = params.child("GLSMGR:Connection");
  LanguageID id{};
  std::string charset;
  if (connection == nullptr) {
    std::string langText;
    if (!params.text("GLSMGR:LangID", &langText) || langText.empty() ||
        !params.text("GLSMGR:CharSet", &charset)) {
      return GLS_ERR_MISSING_PARAMETER;
    }
    int rc = ParseLangIDText(langText, &id);
    if (rc != GLS_OK) return rc;
    // 35 characters plus the NUL fill the 36-byte charset buffers used elsewhere, such as the one
    // in TVBLMOpenSessionWithPassThru.
    if (charset.empty() || charset.size() > 35) return GLS_ERR_BAD_CHARSET;
  }
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  TVBLMSession session = 0;
  if (connection != nullptr) {
    rc = TVBLMOpenSession(static_cast<int>(connection.getLong()), module.c_str(), &session);
  } else {
    rc = TVBLMOpenSessionWithLangID(&id, charset.c_str(), module.c_str(), &session);
  }
  if (rc != GLS_OK) return rc;
  params.writeLong("GLSMGR:LMSessionH", static_cast<long>(session));
  return GLS_OK;
}

int handleCloseSession(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  if (!ReadHandle(params, &session)) return GLS_ERR_MISSING_PARAMETER;
  return TVBLMCloseSession(session);
}

int handleRequestMessage(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  long number = 0;
  if (!ReadHandle(params, &session) || !params.integer("GLSMGR:MessageID", &number)) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  bool utf8 = params.has("GLSMGR:OutputUTF8");
  // Sets `size` to the capacity before the call; afterwards it holds the length delivered or
  // needed, which is why the retry can use it.
  auto request = [&](std::vector<char>& buffer, uint64_t* size) {
    *size = buffer.size();
    return utf8 ? TVBLMRequestUTF8Message(session, static_cast<int>(number), size, buffer.data())
                : TVBLMRequestMessage(session, static_cast<int>(number), size, buffer.data());
  };
  std::vector<char> buffer(kFirstBuffer);
  uint64_t size = 0;
  int rc = request(buffer, &size);
  if (rc == GLS_ERR_BUFFER_TOO_SMALL) {
    // Sized from the reported need: a text of 2500 bytes gets 2502. There is one retry only, so a
    // second shortage is returned as an error.
    buffer.assign(size + 2, 0);
    rc = request(buffer, &size);
  }
  if (rc != GLS_OK) return rc;
  return WriteMessage(params, buffer, size);
}

int handleRequestErrorMessage(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  long code = 0;
  if (!ReadHandle(params, &session) || !params.integer("GLSMGR:ErrorCode", &code)) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  std::vector<char> buffer(kFirstBuffer);
  uint64_t size = 0;
  int rc;
  for (;;) {
    // The previous round left the needed length here, so the true capacity has to be restored
    // before the next call.
    size = buffer.size();
    rc = TVBLMRequestErrorMessage(session, static_cast<int>(code), &size, buffer.data());
    if (rc != GLS_ERR_BUFFER_TOO_SMALL) break;
    // Grows by 1000 bytes, or at once to what the text reported it needs.
    uint64_t grown = buffer.size() + 1000;
    buffer.assign(size + 2 > grown ? size + 2 : grown, 0);
  }
  if (rc != GLS_OK) return rc;
  return WriteMessage(params, buffer, size);
}
