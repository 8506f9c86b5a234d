// A console module for the end-to-end tests: it looks at the simulated
// servers through the directory client, as the administrator, so a test can
// see what a tool changed on one server and what a sync carried to another.
// Each load answers one line "netprobe: ..." ending with the code:
//   netprobe ring SERVER ROOT MEMBER PASSWORD
//       "ring yes|no": whether ROOT's replica ring on SERVER holds a value of
//       the server MEMBER (the name the value carries)
//   netprobe write SERVER ENTRY ATTRIBUTE TEXT PASSWORD
//       "write": ENTRY's ATTRIBUTE (a text) becomes TEXT on SERVER
//   netprobe read SERVER ENTRY ATTRIBUTE PASSWORD
//       "read TEXT": the first value of ENTRY's ATTRIBUTE on SERVER
//   netprobe tree SERVER PASSWORD
//       "tree NAME agent AGENT": the tree SERVER answers for, and the local
//       agent's tree name; the code is the administrator's login there, his
//       name resolved as a client's login resolves it
//   netprobe replica SERVER ROOT MEMBER [USER] PASSWORD
//       "replica type T state S": the type (0 master, 1 read/write, 2
//       read-only, 3 subordinate reference) and state of MEMBER's value in
//       ROOT's replica ring on SERVER; "replica none" without one; read as
//       USER (with his password) when given
//   netprobe members SERVER ROOT PASSWORD
//       "members NAME T/S | ...": every value of ROOT's replica ring on
//       SERVER, as the server's name with the type and state of its value
//       (as "replica" reads them), sorted by name
//   netprobe login SERVER USER PASSWORD
//       "login": the code of USER's login on SERVER with PASSWORD (the
//       user's, not the administrator's)
//   netprobe names SERVER ENTRY ATTRIBUTE PASSWORD
//       "names V1 | V2 ...": every value of ENTRY's name attribute, in the
//       order read
//   netprobe classes SERVER ENTRY PASSWORD
//       "classes BASE: N": ENTRY's base class on SERVER and the number of
//       its "Object Class" values (which hold class IDs, each server's own)
//   netprobe resolve SERVER NAME PASSWORD
//       "resolve AT": the server the administrator's context on SERVER
//       stands on once NAME is resolved with the readable replica constraint
// SERVER is a server object's name, or "local". Names are relative to the
// tree ("CN=B.O=Org"); "-" stands for the tree root. The password is the
// local tree's administrator's ("CN=admin" in the organisation of the local
// server's object: "CN=admin.O=Org", or "CN=admin.O=GOrg" with G local); it
// is never printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tree/agent.h"
#include "tree/codepage.h"
#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace {

void Say(const std::string& line) {
  std::printf("netprobe: %s\n", line.c_str());
  std::fflush(stdout);
}

std::u16string Units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
const uint16_t* P(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

std::string Ascii(const uint16_t* units, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && units[i] != 0; ++i) out += units[i] < 128 ? char(units[i]) : '?';
  return out;
}

// A tree's name as UTF-8 and back (the agent's local form): a name need not
// be ASCII.
std::string Utf8(const uint16_t* units, size_t max) {
  char local[2 * TKC_TREE_NAME_BYTES] = {0};
  std::vector<uint16_t> name(units, units + max);
  name.push_back(0);
  if (UniToLocal(0, 0, 0, 0, name.data(), sizeof local, local) != 0) return Ascii(units, max);
  return local;
}
std::u16string Utf8Units(const char* text) {
  uint16_t units[TKC_TREE_NAME_BYTES] = {0};
  if (UniFromLocal(0, 0, 0, 0, text, sizeof units, units) != 0) return Units(text);
  return reinterpret_cast<const char16_t*>(units);
}

// The local tree's administrator below the tree: "CN=admin" beside the
// local server's object ("CN=A.O=Org.T=TREE" gives "CN=admin.O=Org").
int Administrator(std::u16string* out) {
  int32_t c = TKC_NO_CONTEXT;
  uint16_t name[TKC_NAME_BYTES / 2] = {0};
  int st = TKCCreateContext(nullptr, &c);
  if (st == 0) st = TKCSetContextLocal(c, 0, 0);
  if (st == 0) st = TKCGetServerName(c, name, sizeof name, nullptr, nullptr);
  if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
  if (st != 0) return st;
  const std::string server = Ascii(name, TKC_NAME_BYTES / 2);
  const size_t first = server.find('.'), tree = server.rfind(".T=");
  if (first == std::string::npos || tree == std::string::npos || tree <= first) return DS_ERR_INVALID;
  *out = u"CN=admin." + Units(server.substr(first + 1, tree - first - 1));
  return 0;
}

// A context on SERVER, logged in as the administrator there, standing on
// ENTRY. The context stays on that server for what it holds; a name it
// holds only below a subordinate reference moves it to a server holding it.
class Session {
 public:
  ~Session() {
    if (context_ != TKC_NO_CONTEXT) TKCFreeContext(context_);
  }
  // As the administrator, or as `user` (relative to the tree) when given;
  // `asClient`: the administrator's name resolved as a user's is.
  int Open(const std::string& server, const std::string& password,
           const std::string& user = "", bool asClient = false) {
    char tree[48] = {};
    DDSGetLocalAgentInfo(nullptr, tree);
    base_ = u"." + Utf8Units(tree) + u".";
    int st = TKCCreateContext(nullptr, &context_);
    if (st == 0) st = TKCSetContextFlags(context_, TKC_FLAGS_TOOLBOX, 0);
    if (st == 0) st = TKCSetContextBaseDN(context_, P(base_), DotDelims);
    if (st == 0) {
      st = server == "local" ? TKCSetContextLocal(context_, 0, 0)
                             : TKCConnectToServerByName(context_, 0, P(Units(server)));
    }
    // A user's name is resolved as a client's login resolves it: through
    // the tree, wherever he is held.
    std::u16string admin = Units(user);
    if (st == 0 && user.empty()) st = Administrator(&admin);
    if (st == 0) {
      st = user.empty() && !asClient ? TKCNameToID(context_, TKC_NAMETOID_PLAIN, P(admin))
                                     : TKCResolveName(context_, TKC_RESOLVE_LOGIN, P(admin));
    }
    if (st == 0) st = TKCLogin(context_, password.c_str());
    // A server holding only a reference of his entry sent the login to one
    // that holds it: back on SERVER, his identity authenticates there.
    if (st == 0 && server != "local") {
      st = TKCConnectToServerByName(context_, 0, P(Units(server)));
      if (st == 0) st = TKCAuthenticateConnection(context_);
    }
    return st;
  }
  int Stand(const std::string& name) {
    return TKCNameToID(context_, TKC_NAMETOID_PLAIN, P(name == "-" ? u"" : Units(name)));
  }
  int32_t context() const { return context_; }

 private:
  int32_t context_ = TKC_NO_CONTEXT;
  std::u16string base_;
};

// Calls `each` with every value of the attribute of the entry the session
// stands on, until it returns true.
template <typename Each>
int ReadValues(Session& s, const std::string& attribute, Each each) {
  const std::u16string name = Units(attribute);
  TKCReadRequest request{P(name), 0, 0};
  std::vector<char> buffer(16384);
  for (;;) {
    uint32_t count = 0;
    int st = TKCReadToBuffer(s.context(), &request, TKC_READ_VALUES, buffer.size(), buffer.size(),
                             buffer.data(), &count);
    if (st != 0) return st;
    if (count == 0) return 0;
    const TKCReadItem* items = reinterpret_cast<const TKCReadItem*>(buffer.data());
    for (uint32_t i = 0; i < count; ++i) {
      if (each(items[i])) {
        TKCCloseIteration(s.context(), request.next, 3);
        return 0;
      }
    }
  }
}

// The server a ring value on the wire names: it begins with the server's
// typed full name (a byte count, then UTF-16 ended by 0).
std::string MemberName(const TKCReadItem& item) {
  const unsigned char* v = static_cast<const unsigned char*>(item.value);
  std::string name;
  for (size_t i = 4; i + 1 < item.length && (v[i] || v[i + 1]); i += 2)
    name.push_back(v[i + 1] ? '?' : char(v[i]));
  return name;
}

// Whether a ring value names MEMBER: its server's name begins with MEMBER's
// name below the base.
bool NamesMember(const TKCReadItem& item, const std::string& member) {
  return MemberName(item).compare(0, member.size() + 1, member + ".") == 0;
}

void Ring(const std::vector<std::string>& w) {
  Session s;
  int st = s.Open(w[2], w[5]);
  if (st == 0) st = s.Stand(w[3]);
  bool holds = false;
  if (st == 0) {
    st = ReadValues(s, "Replica", [&](const TKCReadItem& item) {
      holds = NamesMember(item, w[4]);
      return holds;
    });
    if (st == TKC_ERR_NO_SUCH_ATTRIBUTE) st = 0;
  }
  Say(std::string("ring ") + (holds ? "yes" : "no") + " (code " + std::to_string(st) + ")");
}

// The type and state word of a ring value on the wire: after the name,
// aligned to 4 bytes, the type in its low half and the state in its high
// half. False when the value is too short for it.
bool TypeWord(const TKCReadItem& item, uint32_t* word) {
  const unsigned char* v = static_cast<const unsigned char*>(item.value);
  if (item.length < 4) return false;
  uint32_t bytes = 0;
  std::memcpy(&bytes, v, 4);
  const size_t at = (size_t{4} + bytes + 3) & ~size_t{3};
  if (at < bytes || at + 4 > item.length) return false;
  std::memcpy(word, v + at, 4);
  return true;
}

void Replica(const std::vector<std::string>& w) {
  Session s;
  int st = w.size() == 7 ? s.Open(w[2], w[6], w[5]) : s.Open(w[2], w[5]);
  if (st == 0) st = s.Stand(w[3]);
  std::string found = "none";
  if (st == 0) {
    st = ReadValues(s, "Replica", [&](const TKCReadItem& item) {
      if (!NamesMember(item, w[4])) return false;
      uint32_t word = 0;
      found = TypeWord(item, &word) ? "type " + std::to_string(word & 0xFFFF) + " state " +
                                          std::to_string(word >> 16)
                                    : "unreadable";
      return true;
    });
    if (st == TKC_ERR_NO_SUCH_ATTRIBUTE) st = 0;
  }
  Say("replica " + found + " (code " + std::to_string(st) + ")");
}

void Members(const std::vector<std::string>& w) {
  Session s;
  int st = s.Open(w[2], w[4]);
  if (st == 0) st = s.Stand(w[3]);
  std::vector<std::string> members;
  if (st == 0) {
    st = ReadValues(s, "Replica", [&](const TKCReadItem& item) {
      uint32_t word = 0;
      members.push_back(MemberName(item) + " " +
                        (TypeWord(item, &word)
                             ? std::to_string(word & 0xFFFF) + "/" + std::to_string(word >> 16)
                             : "unreadable"));
      return false;
    });
    if (st == TKC_ERR_NO_SUCH_ATTRIBUTE) st = 0;
  }
  std::sort(members.begin(), members.end());
  std::string text;
  for (const std::string& m : members) text += (text.empty() ? "" : " | ") + m;
  Say("members " + text + " (code " + std::to_string(st) + ")");
}

void Login(const std::vector<std::string>& w) {
  Session s;
  Say("login (code " + std::to_string(s.Open(w[2], w[4], w[3])) + ")");
}

void Resolve(const std::vector<std::string>& w) {
  Session s;
  int st = s.Open(w[2], w[4]);
  uint16_t at[TKC_NAME_BYTES / 2] = {0};
  if (st == 0) {
    const uint32_t readable[16] = {1, TKC_CONSTRAINT_REPLICA, TKC_RESOLVE_READ};
    const std::u16string name = Units(w[3]);
    const TKCNameRecord record{1, DotDelims, P(name)};
    st = TKCResolveNameWithConstraint(s.context(), readable, &record);
  }
  if (st == 0) st = TKCGetServerName(s.context(), at, sizeof at, nullptr, nullptr);
  Say("resolve " + Ascii(at, TKC_NAME_BYTES / 2) + " (code " + std::to_string(st) + ")");
}

void Write(const std::vector<std::string>& w) {
  Session s;
  int st = s.Open(w[2], w[6]);
  if (st == 0) st = s.Stand(w[3]);
  if (st == 0) {
    const std::u16string attribute = Units(w[4]);
    const std::u16string text = Units(w[5]);
    TKCValueRecord change{};
    change.operation = TKC_MODIFY_OVERWRITE;
    change.syntax = TKC_SYNTAX_STRING;
    change.attribute = P(attribute);
    change.length = static_cast<uint32_t>((text.size() + 1) * 2);
    change.value = text.c_str();
    st = TKCModifyEntry(s.context(), 1, &change);
  }
  Say("write (code " + std::to_string(st) + ")");
}

// ENTRY's ATTRIBUTE on SERVER as text, said after `word`: its first value,
// or every value in the order read, joined by " | ".
void Texts(const std::vector<std::string>& w, const char* word, bool every) {
  Session s;
  int st = s.Open(w[2], w[5]);
  if (st == 0) st = s.Stand(w[3]);
  std::string text;
  if (st == 0) {
    st = ReadValues(s, w[4], [&](const TKCReadItem& item) {
      text += (text.empty() ? "" : " | ") +
              Ascii(static_cast<const uint16_t*>(item.value), item.length / 2);
      return !every;
    });
  }
  Say(std::string(word) + " " + text + " (code " + std::to_string(st) + ")");
}

void Classes(const std::vector<std::string>& w) {
  Session s;
  int st = s.Open(w[2], w[4]);
  if (st == 0) st = s.Stand(w[3]);
  uint16_t base[TKC_CLASS_NAME_BYTES / 2] = {0};
  if (st == 0) st = TKCGetEntryInfo(s.context(), TKC_INFO_BASE_CLASS, sizeof base, base);
  size_t values = 0;
  if (st == 0) {
    st = ReadValues(s, "Object Class", [&](const TKCReadItem&) {
      ++values;
      return false;
    });
  }
  Say("classes " + Ascii(base, TKC_CLASS_NAME_BYTES / 2) + ": " + std::to_string(values) +
      " (code " + std::to_string(st) + ")");
}

void Tree(const std::vector<std::string>& w) {
  Session s;
  // The login's code; the tree is asked on the connection either way. A
  // server may hold no name of its tree (one a join left without a
  // replica): the login finds the administrator as a client's does.
  int st = s.Open(w[2], w[3], "", true);
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {0};
  int ping = TKCPing(s.context(), nullptr, nullptr, 0, 0, tree);
  if (st == 0) st = ping;
  char agent[48] = {};
  DDSGetLocalAgentInfo(nullptr, agent);
  Say("tree " + Utf8(tree, TKC_TREE_NAME_BYTES / 2) + " agent " + agent + " (code " +
      std::to_string(st) + ")");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DHModuleInit(LMHandle, LMModuleRecord* record) {
  if (record->commandLine == nullptr) return 0;
  std::istringstream in(record->commandLine);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.size() == 6 && w[1] == "ring") {
    Ring(w);
  } else if (w.size() == 7 && w[1] == "write") {
    Write(w);
  } else if (w.size() == 6 && w[1] == "read") {
    Texts(w, "read", false);
  } else if (w.size() == 4 && w[1] == "tree") {
    Tree(w);
  } else if ((w.size() == 6 || w.size() == 7) && w[1] == "replica") {
    Replica(w);
  } else if (w.size() == 5 && w[1] == "members") {
    Members(w);
  } else if (w.size() == 5 && w[1] == "login") {
    Login(w);
  } else if (w.size() == 6 && w[1] == "names") {
    Texts(w, "names", true);
  } else if (w.size() == 5 && w[1] == "resolve") {
    Resolve(w);
  } else if (w.size() == 5 && w[1] == "classes") {
    Classes(w);
  } else {
    Say("usage: ring SERVER ROOT MEMBER PASSWORD | write SERVER ENTRY ATTRIBUTE TEXT PASSWORD | "
        "read SERVER ENTRY ATTRIBUTE PASSWORD | tree SERVER PASSWORD | "
        "replica SERVER ROOT MEMBER [USER] PASSWORD | members SERVER ROOT PASSWORD | "
        "login SERVER USER PASSWORD | "
        "names SERVER ENTRY ATTRIBUTE PASSWORD | resolve SERVER NAME PASSWORD | "
        "classes SERVER ENTRY PASSWORD (code -1)");
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {}
