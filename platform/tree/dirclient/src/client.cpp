#include "client.h"

#include <cstring>

#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/names.h"
#include "tree/unitext.h"
#include "server.h"

#include <algorithm>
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
      .text(c.isPublic ? std::u16string() : c.identity)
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
  if (text.empty()) return DS_ERR_INVALID;
  return FullNameWith(c, c.delims, name, false, full, tree);
}

int FullNameWith(const Context& c, const uint16_t* delims, const uint16_t* name, bool forceFull,
                 std::u16string* full, std::u16string* tree) {
  std::u16string text;
  if (int rc = TextOf(name, kNameUnits, &text)) return rc;
  bool isFull;
  std::vector<std::u16string> parts = Components(text, delims, &isFull);
  if (forceFull) isFull = true;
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
      if (u == delims[7] && k + 1 < parts[i].size()) {
        full->push_back(u'\\');
        full->push_back(parts[i][++k]);
      } else {
        if (u == u'.' || u == u'\\') full->push_back(u'\\');
        full->push_back(u);
      }
    }
  }
  const std::u16string& last = parts.back();
  size_t eq = last.find(char16_t(delims[5]));
  *tree = eq == std::u16string::npos ? last : last.substr(eq + 1);
  return DS_OK;
}

int AskServerInfo(int32_t server, uint32_t connection, ServerInfo* out) {
  Bytes reply;
  if (int rc = Send(server, kServerInfo, {}, &reply, connection)) return rc;
  Reader in(reply);
  uint32_t count;
  if (in.u32(&out->version) || in.u32(&out->letter) || in.text(&out->name) ||
      in.text(&out->tree) || in.u32(&out->depth) || in.u32(&out->replicas) ||
      in.u32(&out->seconds) || in.u32(&out->timeWord) || in.u32(&count) || count > 64)
    return DS_ERR_BAD_REPLY;
  out->addresses.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type;
    std::string data;
    if (in.u32(&type) || in.data(&data)) return DS_ERR_BAD_REPLY;
    out->addresses.emplace_back(type, std::move(data));
  }
  return in.atEnd() ? int(DS_OK) : int(DS_ERR_BAD_REPLY);
}

namespace {

constexpr uint32_t kReplicaBits = TKC_RESOLVE_READ | TKC_RESOLVE_WRITE | TKC_RESOLVE_MASTER |
                                  TKC_RESOLVE_WALK;

int ResolveHere(const Context& c, const std::u16string& name, uint32_t* entry) {
  Bytes reply;
  int rc = Send(c.server, kResolve, Writer().u32(c.connection).text(name).take(), &reply,
                c.connection);
  if (rc) return rc;
  Reader in(reply);
  if (in.u32(entry) || !in.atEnd()) return DS_ERR_BAD_REPLY;
  return DS_OK;
}

bool Fits(uint32_t flags, uint32_t type) {
  if (type > 2) return false;  // subordinate references and sparse replicas hold no entry
  if (flags & TKC_RESOLVE_MASTER) return type == 0;
  if (flags & TKC_RESOLVE_WRITE) return type <= 1;
  return true;
}

struct Holder {
  uint32_t type;
  std::u16string server;
};

bool SameName(const std::u16string& a, const std::u16string& b);

// Whether the server answers for the tree.
bool OfTree(int32_t server, const std::u16string& tree) {
  std::shared_ptr<DirServer> s = FindServer(server);
  return s && SameName(s->treeName(), tree);
}

// The holders of the name's partition, as a server of its tree tells them
// (the connected one when it knows the name).
int Holders(const Context& c, const std::u16string& full, const std::u16string& tree,
            std::vector<Holder>* out) {
  auto ask = [&](int32_t server, uint32_t connection) {
    Bytes reply;
    int rc = Send(server, kReplicas, Writer().u32(connection).text(full).take(), &reply,
                  connection);
    if (rc) return rc;
    Reader in(reply);
    uint32_t count;
    if (in.u32(&count) || count > 1000) return int(DS_ERR_BAD_REPLY);
    out->clear();
    for (uint32_t i = 0; i < count; ++i) {
      Holder h;
      uint32_t state;
      if (in.u32(&h.type) || in.u32(&state) || in.text(&h.server)) return int(DS_ERR_BAD_REPLY);
      out->push_back(std::move(h));
    }
    return in.atEnd() ? int(DS_OK) : int(DS_ERR_BAD_REPLY);
  };
  int rc = ask(c.server, c.connection);
  if (rc != DS_ERR_NO_SUCH_ENTRY && rc != DS_ERR_DATABASE_CLOSED) return rc;
  // Another tree's name, or a closed server: a server of the name's tree.
  bool off = false;
  int32_t other = ServerForTree(tree, c.server, &off);
  // Another tree whose servers are all off is not a wrong name: it cannot
  // be reached. Of its own tree the connected server's answer stands.
  if (other < 0) return off && !OfTree(c.server, tree) ? TREE_ERR_UNREACHABLE : rc;
  Context asking;
  if (int down = ConnectContext(asking, other)) return down;
  int again = ask(asking.server, asking.connection);
  DisconnectContext(asking);
  return again;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  std::vector<uint16_t> x(a.begin(), a.end()), y(b.begin(), b.end());
  x.push_back(0);
  y.push_back(0);
  return SameDN(DotDelims, x.data(), y.data()) != 0;
}

// Whether the connected server is in the ring of the name's partition as
// a subordinate reference only.
bool OnlyAReferenceHere(const Context& c, const std::u16string& full, const std::u16string& tree) {
  constexpr uint32_t kReferenceOnly = 3;
  std::shared_ptr<DirServer> here = FindServer(c.server);
  std::vector<Holder> holders;
  if (!here || Holders(c, full, tree, &holders)) return false;
  return std::any_of(holders.begin(), holders.end(), [&](const Holder& h) {
    return h.type == kReferenceOnly && SameName(h.server, here->name());
  });
}

}  // namespace

int ResolveFor(Context& c, uint32_t flags, uint32_t minVersion, const std::u16string& full,
               const std::u16string& tree) {
  if (c.server < 0) return DS_ERR_INVALID;
  uint32_t entry = 0;
  if (c.localOnly || (!(flags & kReplicaBits) && !minVersion)) {
    int rc = ResolveHere(c, full, &entry);
    // A name whose partition the server holds only as a subordinate
    // reference: its referral leads on to a server that holds the entry.
    if (rc == DS_ERR_NO_SUCH_ENTRY && !c.localOnly && OnlyAReferenceHere(c, full, tree))
      return ResolveFor(c, TKC_RESOLVE_WALK, 0, full, tree);
    if (rc) return rc;
  } else {
    std::vector<Holder> holders;
    int known = Holders(c, full, tree, &holders);
    // A closed directory still resolves its offline administrator.
    if (known == DS_ERR_DATABASE_CLOSED) return ResolveFor(c, 0, 0, full, tree);
    if (known) return known;
    std::shared_ptr<DirServer> here = FindServer(c.server);
    // The connected server first, when it fits.
    std::stable_partition(holders.begin(), holders.end(), [&](const Holder& h) {
      return here && SameName(h.server, here->name());
    });
    int rc = DS_ERR_NO_SUCH_ENTRY;
    for (const Holder& h : holders) {
      if (!Fits(flags, h.type)) continue;
      bool isHere = here && SameName(h.server, here->name());
      int32_t target = isHere ? c.server : ServerForName(h.server);
      if (target < 0) {
        rc = TREE_ERR_UNREACHABLE;
        continue;
      }
      if (minVersion) {
        ServerInfo info;
        if ((rc = AskServerInfo(target, 0, &info))) continue;
        if (info.version < minVersion) {
          rc = DS_ERR_NO_SUCH_ENTRY;
          continue;
        }
      }
      if (isHere) {
        if ((rc = ResolveHere(c, full, &entry)) == DS_OK) break;
        continue;
      }
      // The old connection stays with c until the move succeeds.
      Context there = c;
      there.server = -1;
      if ((rc = ConnectContext(there, target))) continue;
      // An authenticated context stays so on the server it moves to, as
      // its copy does; where its identity is refused it moves as before.
      if (c.authenticated) AuthenticateContext(there);
      if ((rc = ResolveHere(there, full, &entry))) {
        DisconnectContext(there);
        continue;
      }
      DisconnectContext(c);
      c = std::move(there);
      break;
    }
    if (rc) return rc;
  }
  c.hasResolved = true;
  c.resolved = entry;
  c.resolvedName = full;
  c.resolvedTree = tree;
  c.onTreeList = false;
  return DS_OK;
}

int ListTrees(std::vector<std::u16string>* trees) {
  trees->clear();
  for (int32_t server : OnlineServers()) {
    ServerInfo info;
    // A server that is closed or went off meanwhile advertises nothing.
    if (AskServerInfo(server, 0, &info) || info.tree.empty()) continue;
    bool known = false;
    for (const std::u16string& t : *trees) known = known || SameName(t, info.tree);
    if (!known) trees->push_back(info.tree);
  }
  return DS_OK;
}

}  // namespace dirclient
