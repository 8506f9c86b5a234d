// The session and user calls of the modules.
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <string.h>

#include "basic_credentials.h"
#include "request.h"
#include "server.h"
#include "stack.h"

namespace {
using webspine::GetStack;

// A refused login on the server's error output, so that an operator sees
// who tried from where: the name as sent (bytes that are not printable
// ASCII shown as "?", so nothing sent can forge a line), never the password.
// A login refused unchecked because too many checks wait (or the stack
// stops) says so: "login refused (busy)".
void LogRefusedLogin(const HTRequest& request, bool busy = false) {
  std::string name = request.user_name.substr(0, 256);
  for (char& c : name)
    if (c < 0x20 || c > 0x7e || c == '"') c = '?';
  const std::string address = webspine::AddressText(request.client_address);
  fprintf(stderr, "webspine: login refused%s for user \"%s\" from %s\n", busy ? " (busy)" : "",
          name.c_str(), address.empty() ? "an unknown address" : address.c_str());
}

// Checks the request's Basic credentials once and binds the user they name to
// `session`. False when they are refused.
bool CheckCredentials(HTSession* session, HTRequest* request) {
  if (request->auth != HTRequest::Auth::kNotChecked) {
    return request->auth == HTRequest::Auth::kAccepted;
  }
  request->auth = HTRequest::Auth::kRefused;
  if (!request->secure) return false;  // never checked over plain HTTP
  std::string name = request->user_name;
  unsigned char digest[32];
  std::wstring wide_name;
  bool ok = webspine::AcceptableCredentials(name, request->password) &&
            webspine::Utf8ToWide(name, &wide_name) &&
            webspine::CredentialDigest(name, request->password, digest);
  if (!ok) {
    webspine::Wipe(&request->password);
    LogRefusedLogin(*request);
    return false;
  }
  // The same credentials as the session's user: already checked.
  if (HTUser* current = GetStack().sessions.AcquireUser(session)) {
    const bool same = gnutls_memcmp(current->credential_digest, digest, sizeof digest) == 0;
    webspine::ReleaseUser(current);
    if (same) {
      webspine::Wipe(&request->password);
      request->auth = HTRequest::Auth::kAccepted;
      return true;
    }
  }
  // The directory's check may take long: never on a listener's own thread.
  // The request runs again on a handler thread, with its credentials.
  if (webspine::Listener::LeaveListener(request)) {
    request->auth = HTRequest::Auth::kNotChecked;
    return false;
  }
  std::string password = std::move(request->password);
  webspine::Wipe(&request->password);
  webspine::Authenticated result;
  // The connection counts among the waits' share while its check waits, as
  // a long poll does: beyond the share, or once the stack stops, the
  // credentials are refused unchecked (busy) rather than held.
  int rc = WS_AUTH_BUSY;
  if (webspine::Listener::HoldForCheck(request)) {
    rc = GetStack().hooks.Authenticate(name, password, &result);
    webspine::Listener::CheckEnded(request);
  }
  webspine::Wipe(&password);
  if (rc != 0) {
    if (rc == WS_AUTH_BUSY) request->auth = HTRequest::Auth::kBusy;
    LogRefusedLogin(*request, rc == WS_AUTH_BUSY);
    return false;
  }
  auto* user = new (std::nothrow) HTUser;
  if (user == nullptr) {
    if (result.release != nullptr) result.release(result.release_arg, result.context);
    return false;
  }
  memcpy(user->credential_digest, digest, sizeof digest);
  user->name = std::move(wide_name);
  user->name_utf8 = name;
  user->identity = result.identity;
  user->context = result.context;
  user->release = result.release;
  user->release_arg = result.release_arg;
  GetStack().sessions.BindUser(session, user);
  request->auth = HTRequest::Auth::kAccepted;
  return true;
}

}  // namespace

extern "C" {

HTSession* HTG_AcquireConnSession(int32_t connection) {
  if (connection == -1) return nullptr;
  return GetStack().sessions.AcquireByConnection(connection);
}

int32_t HTS_GetConnId(HTSession* session) { return session ? session->connection : -1; }

int HTG_GetConnAddress(int32_t connection, char* buffer, size_t size) {
  if (buffer == nullptr) return HT_ERR_INVALID;
  const std::string address = GetStack().sessions.AddressOf(connection);
  if (address.empty()) return HT_ERR_NOT_FOUND;
  if (address.size() >= size) return HT_ERR_TOO_SMALL;
  memcpy(buffer, address.c_str(), address.size() + 1);
  return HT_OK;
}

void HTS_Release(HTSession* session) {
  if (session != nullptr) GetStack().sessions.Release(session);
}

int HTS_CfgSetValue(HTSession* session, const char* name, const char* value, size_t max_length) {
  if (session == nullptr) return HT_ERR_INVALID;
  return GetStack().sessions.SetValue(session, name, value, max_length);
}

int HTS_CfgGetValue(HTSession* session, const char* name, char* buffer, size_t* size) {
  if (session == nullptr) return HT_ERR_INVALID;
  return GetStack().sessions.GetValue(session, name, buffer, size);
}

HTUser* HTS_AcquireUser(HTSession* session, HTRequest* request) {
  if (session == nullptr) return nullptr;
  if (request != nullptr && request->has_authorization && !CheckCredentials(session, request)) {
    return nullptr;
  }
  return GetStack().sessions.AcquireUser(session);
}

void HTS_MarkLoggedIn(HTSession* session) {
  if (session != nullptr) GetStack().sessions.MarkLoggedIn(session);
}

void HTU_Release(HTUser* user) { webspine::ReleaseUser(user); }
int HTU_AuthContext(HTUser* user) { return user ? user->context : -1; }
const wchar_t* HTU_Name(HTUser* user) { return user ? user->name.c_str() : nullptr; }
uint64_t HTU_Identity(HTUser* user) { return user ? user->identity : 0; }

}  // extern "C"
