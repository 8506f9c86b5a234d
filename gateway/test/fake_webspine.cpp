/*
 * Backs the HTTP stack's C calls with the plain HTRequest, HTSession and HTUser structures that a
 * test fills in. Request calls read straight from the structure, and response calls record into it
 * after asking Open, so once HT_SendEndOfContent has set `ended` they change nothing but
 * callsAfterEnd. Acquire and release calls only move counters on the session and free no memory.
 * Registered handlers sit in one vector for the whole process.
 */
#include "fake_webspine.h"

#include <algorithm>
#include <cstring>

namespace fakews {

std::vector<Registration>& Registrations() {
  static std::vector<Registration> registrations;
  return registrations;
}

}  // namespace fakews

namespace {

// Response calls after the end are counted, as the real stack refuses them.
bool Open(HTRequest* r) {
  if (r == nullptr) return false;
  if (r->ended) {
    ++r->callsAfterEnd;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// A path can be held only once, compared byte for byte; the two unnamed arguments are ignored.
int RegisterURLHandler(void* module, const char* path, unsigned flags, HTURLHandler handler,
                       void*, unsigned) {
  for (const auto& r : fakews::Registrations()) {
    if (r.path == path) return HT_ERR_EXISTS;
  }
  fakews::Registrations().push_back({module, path, flags, handler});
  return HT_OK;
}

int DeregisterURLHandler(const char* path, HTURLHandler handler) {
  auto& all = fakews::Registrations();
  // Path and handler must both match, so a caller cannot remove another handler's entry by its
  // path alone.
  auto it = std::find_if(all.begin(), all.end(), [&](const fakews::Registration& r) {
    return r.path == path && r.handler == handler;
  });
  if (it == all.end()) return HT_ERR_NOT_FOUND;
  all.erase(it);
  return HT_OK;
}

const char* HT_ReqPath(HTRequest* r) { return r->path.c_str(); }
int HT_ReqMethod(HTRequest* r) { return r->method; }
const char* HT_ReqEncURI(HTRequest* r) { return r->uri.c_str(); }
int HT_ReqVersion(HTRequest* r) { return r->version; }
int HT_ReqIsSecure(HTRequest* r) { return r->secure ? 1 : 0; }
int HT_ReqHdrCount(HTRequest* r) { return static_cast<int>(r->headers.size()); }

const char* HT_ReqHdrNameByPos(HTRequest* r, int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= r->headers.size()) return nullptr;
  return r->headers[pos].first.c_str();
}

const char* HT_ReqHdrValueByPos(HTRequest* r, int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= r->headers.size()) return nullptr;
  return r->headers[pos].second.c_str();
}

int HT_RecvBuffer(HTRequest* r, void* buffer, size_t* length) {
  if (length == nullptr || (buffer == nullptr && *length != 0)) return HT_ERR_INVALID;
  // Hands out the smallest of the caller's room, recvStep and what is left: room for 64, recvStep
  // 7 and 100 bytes left give 7. At the end it reports 0 bytes with HT_OK, which is how a reader
  // sees the end.
  const size_t n = std::min({*length, r->recvStep, r->body.size() - r->bodyRead});
  if (n != 0) std::memcpy(buffer, r->body.data() + r->bodyRead, n);
  r->bodyRead += n;
  *length = n;
  return HT_OK;
}

HTSession* HT_ReqAcquireSession(HTRequest* r) {
  if (r->session == nullptr) return nullptr;
  ++r->session->references;
  return r->session;
}

int32_t HTS_GetConnId(HTSession* s) { return s == nullptr ? -1 : s->connection; }

void HTS_Release(HTSession* s) {
  if (s != nullptr) --s->references;
}

HTUser* HTS_AcquireUser(HTSession* s, HTRequest*) {
  // One user object per thread, reused by each successful lookup: a later lookup on the same
  // thread overwrites the session behind an earlier pointer.
  static thread_local HTUser user;
  if (s == nullptr) return nullptr;
  // Counted before the authentication check, so a failed lookup shows as well.
  ++s->userLookups;
  if (!s->authenticated) return nullptr;
  ++s->userReferences;
  user.session = s;
  return &user;
}

void HTU_Release(HTUser* u) {
  if (u != nullptr && u->session != nullptr) --u->session->userReferences;
}

int HT_RspAddServerId(HTRequest* r, const char* id, size_t maxLength) {
  if (!Open(r)) return HT_ERR_STATE;
  // Several ids are joined by a space, and maxLength bounds an id that has no terminator.
  if (!r->serverId.empty()) r->serverId.push_back(' ');
  r->serverId.append(id, strnlen(id, maxLength));
  return HT_OK;
}

int HT_RspSetHdrValue(HTRequest* r, const char* name, const char* value) {
  if (!Open(r)) return HT_ERR_STATE;
  r->responseHeaders.emplace_back(name, value);
  return HT_OK;
}

int HT_RspSetContentLength(HTRequest* r, size_t length) {
  if (!Open(r)) return HT_ERR_STATE;
  r->lengthSet = true;
  r->length = length;
  return HT_OK;
}

int HT_SendHeader(HTRequest* r, int status) {
  if (!Open(r)) return HT_ERR_STATE;
  r->status = status;
  // A second status overwrites the first; the count is what gives it away.
  ++r->statusCalls;
  return HT_OK;
}

int HT_SetIOMode(HTRequest* r, int, int) { return Open(r) ? HT_OK : HT_ERR_STATE; }

int HT_SendBuffer(HTRequest* r, const void* buffer, size_t length) {
  if (!Open(r)) return HT_ERR_STATE;
  r->responseBody.append(static_cast<const char*>(buffer), length);
  return HT_OK;
}

int HT_SendEndOfContent(HTRequest* r) {
  if (!Open(r)) return HT_ERR_STATE;
  r->ended = true;
  return HT_OK;
}

}  // extern "C"
