#include "client.h"

#include <cstring>

#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "verbs.h"

namespace dirclient {

namespace {

constexpr size_t kNameUnits = TKC_NAME_BYTES / 2 - 1;

// Components of a name by the table's separator (unit 2) and escape (unit
// 7); escapes stay in the component.
std::vector<std::u16string> Split(const std::u16string& name, const uint16_t* delims) {
  std::vector<std::u16string> parts(1);
  char16_t sep = delims[2], esc = delims[7];
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = name[i];
    if (u == esc && i + 1 < name.size()) {
      parts.back() += u;
      parts.back() += name[++i];
    } else if (u == sep) {
      parts.emplace_back();
    } else {
      parts.back() += u;
    }
  }
  return parts;
}

// One leading separator marks a full name; one closing separator does not count.
std::vector<std::u16string> Components(std::u16string name, const uint16_t* delims, bool* full) {
  *full = !name.empty() && name[0] == delims[2];
  if (*full) name.erase(0, 1);
  std::vector<std::u16string> parts = Split(name, delims);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() == 1 && parts[0].empty()) parts.clear();
  return parts;
}

}  // namespace

int TextOf(const uint16_t* text, size_t max, std::u16string* out) {
  out->clear();
  for (size_t i = 0; text[i]; ++i) {
    if (i == max) return DS_ERR_INVALID;
    out->push_back(char16_t(text[i]));
  }
  return DS_OK;
}

int ConnectContext(Context& c, int32_t server) {
  Bytes reply;
  if (int rc = Send(server, kConnect, {}, &reply)) return rc;
  Reader in(reply);
  uint32_t connection;
  if (in.u32(&connection) || !in.atEnd()) return DS_ERR_BAD_REPLY;
  bool sameServer = c.server == server;
  DisconnectContext(c);
  if (!sameServer) c.hasResolved = false;
  c.server = server;
  c.connection = connection;
  c.authenticated = false;
  return DS_OK;
}

void DisconnectContext(Context& c) {
  if (c.server < 0) return;
  Bytes reply;
  Send(c.server, kDisconnect, Writer().u32(c.connection).take(), &reply);
  c.server = -1;
  c.authenticated = false;
}

int AuthenticateContext(Context& c) {
  if (!c.hasIdentity) return TKC_ERR_FAILED_AUTHENTICATION;
  if (c.server < 0) return DS_ERR_INVALID;
  Writer w;
  w.u32(c.connection)
      .u32(c.isPublic ? 0 : c.identity)
      .data(c.credential.data(), c.credential.size());
  Bytes reply;
  int rc = Send(c.server, kAuthenticate, w.take(), &reply);
  if (rc == DS_OK && !reply.empty()) rc = DS_ERR_BAD_REPLY;
  c.authenticated = rc == DS_OK;
  return rc;
}

int FullName(const Context& c, const uint16_t* name, std::u16string* full, std::u16string* tree) {
  std::u16string text;
  if (int rc = TextOf(name, kNameUnits, &text)) return rc;
  bool isFull;
  std::vector<std::u16string> parts = Components(text, c.delims, &isFull);
  if (!isFull && c.hasBase) {
    bool ignored;
    for (std::u16string& p : Components(c.base, c.delims, &ignored)) parts.push_back(std::move(p));
  }
  if (parts.empty()) return DS_ERR_INVALID;
  full->clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) full->push_back(u'.');
    // The store's names separate with '.' and escape with '\'; a '.' that
    // another table lets stand inside a value is escaped for it.
    for (size_t k = 0; k < parts[i].size(); ++k) {
      char16_t u = parts[i][k];
      if (u == c.delims[7] && k + 1 < parts[i].size()) {
        full->push_back(u'\\');
        full->push_back(parts[i][++k]);
      } else {
        if (u == u'.' || u == u'\\') full->push_back(u'\\');
        full->push_back(u);
      }
    }
  }
  const std::u16string& last = parts.back();
  size_t eq = last.find(char16_t(c.delims[5]));
  *tree = eq == std::u16string::npos ? last : last.substr(eq + 1);
  return DS_OK;
}

}  // namespace dirclient
