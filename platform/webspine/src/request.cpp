/*
 * Holds the request's parsing helpers and the C calls through which a handler reads the request
 * and builds its response. Nothing here writes to the network: the response calls only fill the
 * HTRequest, and the listener turns it into a library response after the handler returns. They
 * work until the response is marked complete, then give HT_ERR_STATE; a null request gives
 * HT_ERR_INVALID. The destructor settles what is still owed: callbacks, password and session
 * reference.
 */
#include "request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

#include "basic_credentials.h"
#include "header_names.h"
#include "stack.h"

namespace webspine {

// The number is the position in the table plus one (GET 1, HEAD 2, CONNECT 8), so reordering the
// names changes what handlers see. The match is case-sensitive.
int MethodNumber(const char* method) {
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "PUT",
                                             "DELETE", "TRACE", "CONNECT"};
  for (int i = 0; i < 8; ++i) {
    if (strcmp(method, kMethods[i]) == 0) return i + 1;
  }
  return HT_METHOD_UNKNOWN;
}

namespace {

// Reads the digits at *p (at least one, at most 255) and moves past them.
bool ReadVersionPart(const char** p, unsigned* value) {
  const char* s = *p;
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    // Checked after each digit, so the value cannot overflow and each part fits in the eight bits
    // that VersionNumber gives it.
    if (v > 255) return false;
    ++s;
  }
  if (s == *p) return false;
  *p = s;
  *value = v;
  return true;
}

}  // namespace

// Read by hand: every request passes here, and a scanf costs more than the
// rest of a static answer's own work.
int VersionNumber(const char* version) {
  if (version == nullptr || strncmp(version, "HTTP/", 5) != 0) return 0;
  const char* p = version + 5;
  unsigned major = 0, minor = 0;
  // The tests run left to right and stop at the first failure, so nothing past the terminator is
  // read. "HTTP/1.1" passes; "HTTP/1" fails at the missing dot and "HTTP/1.1x" at the end.
  if (!ReadVersionPart(&p, &major) || *p++ != '.' || !ReadVersionPart(&p, &minor) || *p != '\0') {
    return 0;
  }
  return static_cast<int>(major << 8 | minor);
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &in.sin_addr, host, sizeof host) == nullptr) return {};
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host) == nullptr) return {};
    // The brackets keep the port's colon apart from those of the address.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return {};
}

}  // namespace webspine

void HTRequest::Settle(bool written) {
  std::vector<std::pair<WsSettled, void*>> told;
  // Emptied before the calls, so a later Settle, such as the destructor's, finds nothing and no
  // callback is told twice.
  told.swap(settled);
  for (const auto& [settle, arg] : told) settle(arg, written ? 1 : 0);
}

HTRequest::~HTRequest() {
  // A request that ends without its response written whole (no memory for
  // the response, the stack stopped) drops it.
  Settle(false);
  webspine::Wipe(&password);
  // Still set only when the listener has not already given the reference back after the handler.
  if (session != nullptr) webspine::GetStack().sessions.Release(session);
}

namespace {
using webspine::EqualsIgnoreCase;

bool HasControl(const char* text) {
  // Read as unsigned so that bytes from 0x80 up are not negative and do not count as controls. A
  // CR or LF is refused, since it would end the header line early.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return true;
  }
  return false;
}

bool IsTokenText(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// The response calls are refused once the response is complete.
bool Writable(HTRequest* r) { return r != nullptr && !r->complete; }

}  // namespace

extern "C" {

const char* HT_ReqPath(HTRequest* r) { return r ? r->path.c_str() : nullptr; }
int HT_ReqMethod(HTRequest* r) { return r ? r->method : HT_METHOD_UNKNOWN; }
const char* HT_ReqEncURI(HTRequest* r) { return r ? r->encoded_uri.c_str() : nullptr; }
int HT_ReqVersion(HTRequest* r) { return r ? r->version : 0; }
int HT_ReqIsSecure(HTRequest* r) { return r && r->secure ? 1 : 0; }
int HT_ReqHdrCount(HTRequest* r) { return r ? static_cast<int>(r->headers.size()) : 0; }

const char* HT_ReqHdrNameByPos(HTRequest* r, int position) {
  if (r == nullptr || position < 0 || static_cast<size_t>(position) >= r->headers.size()) return nullptr;
  return r->headers[position].first.c_str();
}

const char* HT_ReqHdrValueByPos(HTRequest* r, int position) {
  if (r == nullptr || position < 0 || static_cast<size_t>(position) >= r->headers.size()) return nullptr;
  return r->headers[position].second.c_str();
}

int HT_RecvBuffer(HTRequest* r, void* buffer, size_t* length) {
  if (r == nullptr || length == nullptr || (buffer == nullptr && *length != 0)) return HT_ERR_INVALID;
  // Never more than what is left: with 10 bytes of body, 8 read and room for 5, it copies 2. A
  // length of 0 given back for a non-empty buffer means the end of the body.
  const size_t n = std::min(*length, r->body.size() - r->body_read);
  if (n != 0) memcpy(buffer, r->body.data() + r->body_read, n);
  r->body_read += n;
  *length = n;
  return HT_OK;
}

HTSession* HT_ReqAcquireSession(HTRequest* r) {
  if (r == nullptr) return nullptr;
  webspine::SessionTable& sessions = webspine::GetStack().sessions;
  // The first call looks the session up and keeps a reference for the request; later calls reuse
  // it. session_created makes the listener send the new token as a cookie.
  if (r->session == nullptr) {
    bool created = false;
    r->session = sessions.AcquireByToken(r->session_token, r->secure, &created, r->client_address);
    if (r->session == nullptr) return nullptr;
    r->session_created = created;
  }
  // A second reference, for the caller, separate from the one that the request gives back itself.
  sessions.AddRef(r->session);
  return r->session;
}

int HT_RspAddServerId(HTRequest* r, const char* id, size_t max_length) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  if (id == nullptr) return HT_ERR_INVALID;
  // Reads at most max_length bytes, so the text need not be terminated within them.
  std::string token(id, strnlen(id, max_length));
  if (token.empty() || HasControl(token.c_str())) return HT_ERR_INVALID;
  if (!r->server_id.empty()) r->server_id.push_back(' ');
  r->server_id += token;
  return HT_OK;
}

int HT_RspSetHdrValue(HTRequest* r, const char* name, const char* value) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  if (name == nullptr || value == nullptr || !IsTokenText(name) || HasControl(value)) {
    return HT_ERR_INVALID;
  }
  // The body's framing follows from the bytes collected; a handler announces a length through
  // HT_RspSetContentLength.
  if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
    return HT_ERR_INVALID;
  }
  // One value per name: a later call replaces the value and keeps the first spelling.
  for (auto& [n, v] : r->response_headers) {
    if (EqualsIgnoreCase(n, name)) {
      v = value;
      return HT_OK;
    }
  }
  r->response_headers.emplace_back(name, value);
  return HT_OK;
}

int HT_RspSetContentLength(HTRequest* r, size_t length) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  r->length_set = true;
  r->length = length;
  // Cuts what is already written beyond the length, so the body is never longer than it; the
  // subtraction in HT_SendBuffer relies on that. A body left shorter is answered with a 500.
  if (r->response_body.size() > length) r->response_body.resize(length);
  return HT_OK;
}

int HT_SendHeader(HTRequest* r, int status) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  if (status < 200 || status > 599) return HT_ERR_INVALID;
  // Only noted, so a later call may replace it; if it is never set, the listener answers 500.
  r->status = status;
  return HT_OK;
}

int HT_SetIOMode(HTRequest* r, int mode, int flags) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  return mode == 1 && (flags == 0 || flags == 1) ? HT_OK : HT_ERR_INVALID;
}

int HT_SendBuffer(HTRequest* r, const void* buffer, size_t length) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  if (buffer == nullptr && length != 0) return HT_ERR_INVALID;
  // Compared with the room left, so the sum cannot overflow: with length 10 and 7 bytes written, 4
  // more are refused whole.
  if (r->length_set && length > r->length - r->response_body.size()) return HT_ERR_TOO_LONG;
  r->response_body.append(static_cast<const char*>(buffer), length);
  return HT_OK;
}

int HT_SendEndOfContent(HTRequest* r) {
  if (!Writable(r)) return r ? HT_ERR_STATE : HT_ERR_INVALID;
  r->complete = true;
  return HT_OK;
}

}  // extern "C"
