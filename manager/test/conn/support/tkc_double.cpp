// An in-memory directory behind the directory client calls of tree/tkc.h:
// one tree, one server, entries with passwords and attribute values, and a
// table of contexts. It follows the header's rules for names, identities and
// reads, so the tests that use it state what the real client must do too.
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace tvtest {
namespace {

struct Value {
  uint32_t syntax;
  uint32_t level;
  uint32_t interval;
  std::u16string text;
};

struct Entry {
  std::u16string name;  // typed, relative
  std::string password;
  bool deniesReads = false;
  std::map<std::u16string, std::vector<Value>> attributes;  // folded attribute name
};

// The client calls build this state up in order: connect, resolve a name, log in or authenticate,
// read. A resolved index implies a connection, since Resolve demands one and nothing clears
// connected again. Counting identities from 1 keeps 0 free for public, so the entry at index 1
// logs in as 2.
struct Context {
  bool connected = false;
  std::u16string base;
  uint32_t flags = 0;
  long identity = -1;  // -1 none, 0 public, else entry index + 1
  bool authenticated = false;
  long resolved = -1;  // entry index
};

std::u16string Fold(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out) c = static_cast<char16_t>(DSuniFold(static_cast<uint16_t>(c)));
  return out;
}

// Counts the backslashes right before pos; an odd number means the last one escapes the character.
// In a\.b the count is 1 and the dot belongs to the name; in a\\.b it is 2, a literal backslash,
// and the dot separates.
bool Escaped(const std::u16string& s, size_t pos) {
  size_t n = 0;
  while (n < pos && s[pos - 1 - n] == u'\\') ++n;
  return n % 2 == 1;
}

// The values of a name's components, folded, types dropped.
std::vector<std::u16string> Components(const std::u16string& name) {
  std::vector<std::u16string> out;
  size_t i = (!name.empty() && name[0] == u'.') ? 1 : 0;
  std::u16string current;
  bool any = false;
  for (; i < name.size(); ++i) {
    if (name[i] == u'.' && !Escaped(name, i)) {
      out.push_back(current);
      current.clear();
      any = false;
      continue;
    }
    current.push_back(name[i]);
    any = true;
  }
  // A trailing dot leaves nothing pending here, so ".TREE." and "TREE" both give one component. An
  // empty part between two dots is kept, because the loop pushes it.
  if (any) out.push_back(current);
  for (std::u16string& c : out) {
    // Without the type, "CN=admin" and "admin" become the same component, which lets typed and
    // typeless names find one entry.
    size_t eq = c.find(u'=');
    if (eq != std::u16string::npos) c = c.substr(eq + 1);
    c = Fold(c);
  }
  return out;
}

std::u16string Join(const std::vector<std::u16string>& parts) {
  std::u16string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) key.push_back(u'.');
    key += parts[i];
  }
  return key;
}

class Double : public DirectoryFixture {
 public:
  // ---- fixture -------------------------------------------------------------
  void Reset(const std::string& tree, const std::string& server) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The tree name must be set before the root is added, because the root's key is built from it.
    // Contexts, the login hook and the context counter are left alone.
    tree_ = U16(tree);
    server_ = U16(server);
    entries_.clear();
    keys_.clear();
    faults_.clear();
    // The tree's root entry.
    AddLocked(u"T=" + tree_, "", true);
  }
  // The name is relative to the tree unless it starts with a dot. A second call for a known name
  // changes nothing, so add an entry before its attributes: Add creates an unknown one with an
  // empty password, which no login matches.
  void AddEntry(const std::string& name, const std::string& password) override {
    std::lock_guard<std::mutex> hold(lock_);
    AddLocked(U16(name), password, false);
  }
  void AddName(const std::string& entry, const std::string& attribute,
               const std::string& value) override {
    Add(entry, attribute, Value{TKC_SYNTAX_DIST_NAME, 0, 0, U16(value)});
  }
  void AddTyped(const std::string& entry, const std::string& attribute, const std::string& value,
                uint32_t level, uint32_t interval) override {
    Add(entry, attribute, Value{TKC_SYNTAX_TYPED_NAME, level, interval, U16(value)});
  }
  void AddText(const std::string& entry, const std::string& attribute,
               const std::string& value) override {
    Add(entry, attribute, Value{TKC_SYNTAX_STRING, 0, 0, U16(value)});
  }
  void DenyReads(const std::string& entry) override {
    std::lock_guard<std::mutex> hold(lock_);
    Entry* e = Find(U16(entry), u"." + tree_ + u".");
    if (e != nullptr) e->deniesReads = true;
  }
  size_t LiveContexts() override {
    std::lock_guard<std::mutex> hold(lock_);
    return contexts_.size();
  }
  bool OnLogin(std::function<void()> hook) override {
    std::lock_guard<std::mutex> hold(lock_);
    login_hook_ = std::move(hook);
    return true;
  }
  // The hook of OnLogin, run by the caller outside the lock.
  std::function<void()> LoginHook() {
    // The hook is handed out as a copy, so it can call back into the directory or replace itself:
    // lock_ is not recursive and is free again by then.
    std::lock_guard<std::mutex> hold(lock_);
    return login_hook_;
  }
  bool FailNext(const std::string& call, int code, int skip) override {
    std::lock_guard<std::mutex> hold(lock_);
    // A second fault for the same call replaces the first. With a skip of 2, two calls pass, the
    // third returns the code and the fourth works normally. The key must be the name passed to
    // Fault; TKCFreeContext consults no faults.
    faults_[call] = {code, skip};
    return true;
  }

  // ---- client --------------------------------------------------------------
  int Create(int32_t* context) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int rc = Fault("TKCCreateContext")) return rc;
    if (context == nullptr) return DS_ERR_BAD_ARGUMENT;
    *context = next_++;
    contexts_[*context] = Context{};
    return 0;
  }
  int Free(int32_t context) {
    std::lock_guard<std::mutex> hold(lock_);
    return contexts_.erase(context) == 1 ? 0 : DS_ERR_BAD_ARGUMENT;
  }
  int Duplicate(int32_t context, int32_t* copy) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int rc = Fault("TKCDuplicateContext")) return rc;
    auto it = contexts_.find(context);
    if (it == contexts_.end() || copy == nullptr) return DS_ERR_BAD_ARGUMENT;
    *copy = next_++;
    // The copy takes over the connection, identity and resolved entry, then changes independently.
    // Inserting into a std::map leaves `it` valid.
    contexts_[*copy] = it->second;
    return 0;
  }
  // Runs f on the context with lock_ held, after the planted fault and the lookup. As the mutex is
  // not recursive, f may use only methods that do not lock, such as Resolve, Login and Read, which
  // rely on being called this way.
  template <typename F>
  int With(const char* call, int32_t context, F f) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int rc = Fault(call)) return rc;
    auto it = contexts_.find(context);
    if (it == contexts_.end()) return DS_ERR_BAD_ARGUMENT;
    return f(it->second);
  }
  int Resolve(Context& c, const uint16_t* name) {
    if (!c.connected) return DS_ERR_INVALID;
    if (name == nullptr) return DS_ERR_BAD_ARGUMENT;
    auto it = keys_.find(KeyOf(std::u16string(reinterpret_cast<const char16_t*>(name)), c.base));
    if (it == keys_.end()) return DS_ERR_NO_SUCH_ENTRY;
    c.resolved = static_cast<long>(it->second);
    // A successful resolve drops the authentication but keeps the identity, so reading the new
    // entry needs TKCLogin or TKCAuthenticateConnection first. A failed one has returned above and
    // leaves the earlier entry resolved.
    c.authenticated = false;
    return 0;
  }
  int Login(Context& c, const char* password) {
    if (c.resolved < 0) return DS_ERR_INVALID;
    const Entry& e = entries_[static_cast<size_t>(c.resolved)];
    if (password == nullptr || e.password.empty() || e.password != password) {
      return TKC_ERR_FAILED_AUTHENTICATION;
    }
    c.identity = c.resolved + 1;
    c.authenticated = true;
    return 0;
  }
  int ServerName(Context& c, uint16_t* out, uint32_t size, uint32_t* length) {
    if (!c.connected) return DS_ERR_INVALID;
    std::u16string full = server_ + u".T=" + tree_;
    // size counts bytes with the terminator, while length reports characters without it. The
    // default names give "CN=srv1.O=org.T=TREE": 20 characters, so 42 bytes are needed and length
    // becomes 20.
    if (out == nullptr || (full.size() + 1) * 2 > size) return DS_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, full.c_str(), (full.size() + 1) * 2);
    if (length != nullptr) *length = static_cast<uint32_t>(full.size());
    return 0;
  }
  int TreeName(Context& c, uint16_t* out) {
    if (!c.connected) return DS_ERR_INVALID;
    if (out != nullptr) std::memcpy(out, tree_.c_str(), (tree_.size() + 1) * 2);
    return 0;
  }
  // Returns one batch of an attribute's values and moves request->next past it, so a caller
  // repeats the call until count is 0. With three values and room for two at a time, the batches
  // are 2, 1 and 0, and next goes to 2, 3 and 3. The buffer holds the items first, then their
  // values in the same order.
  int Read(Context& c, TKCReadRequest* request, uint32_t maxBytes, uint32_t size, void* buffer,
           uint32_t* count) {
    if (request == nullptr || buffer == nullptr || count == nullptr) return DS_ERR_BAD_ARGUMENT;
    *count = 0;
    if (c.resolved < 0) return DS_ERR_INVALID;
    if (!c.authenticated) return TKC_ERR_FAILED_AUTHENTICATION;
    const Entry& e = entries_[static_cast<size_t>(c.resolved)];
    if (e.deniesReads) return TKC_ERR_NO_ACCESS;
    auto attr = e.attributes.find(Fold(reinterpret_cast<const char16_t*>(request->attribute)));
    if (attr == e.attributes.end() || attr->second.empty()) return TKC_ERR_NO_SUCH_ATTRIBUTE;
    const std::vector<Value>& values = attr->second;
    uint32_t room = size < maxBytes ? size : maxBytes;
    // First count what fits: items from the start, values behind them.
    uint32_t n = 0, used = 0;
    for (size_t i = request->next; i < values.size(); ++i) {
      uint32_t need = sizeof(TKCReadItem) + ValueBytes(values[i]);
      if (used + need > room) break;
      used += need;
      ++n;
    }
    // Nothing fits although values remain: this must be an error, since an empty batch means the
    // end. next is unchanged, so the caller can retry with more room.
    if (n == 0 && request->next < values.size()) return DS_ERR_BUFFER_TOO_SMALL;
    unsigned char* base = static_cast<unsigned char*>(buffer);
    unsigned char* data = base + n * sizeof(TKCReadItem);
    TKCReadItem* items = static_cast<TKCReadItem*>(buffer);
    for (uint32_t k = 0; k < n; ++k) {
      const Value& v = values[request->next + k];
      TKCReadItem item{};
      item.syntax = v.syntax;
      item.length = ValueBytes(v);
      item.value = data;
      size_t textBytes = (v.text.size() + 1) * 2;
      if (v.syntax == TKC_SYNTAX_TYPED_NAME) {
        // The text pointer aims into the caller's own buffer, as item.value does, so both are good
        // only while that buffer stays in place and unchanged.
        TKCTYPEDNAME tn{v.level, v.interval,
                        reinterpret_cast<const uint16_t*>(data + sizeof(TKCTYPEDNAME))};
        std::memcpy(data, &tn, sizeof tn);
        std::memcpy(data + sizeof tn, v.text.c_str(), textBytes);
      } else {
        std::memcpy(data, v.text.c_str(), textBytes);
      }
      data += item.length;
      std::memcpy(&items[k], &item, sizeof item);
    }
    request->next += n;
    *count = n;
    return 0;
  }

 private:
  // Includes the terminator and rounds up to a multiple of 8, so that the value after it stays
  // aligned. "admin" takes 6 * 2 = 12 bytes and counts as 16; item.length reports this rounded
  // size, not the text's own.
  static uint32_t ValueBytes(const Value& v) {
    uint32_t bytes = static_cast<uint32_t>((v.text.size() + 1) * 2);
    if (v.syntax == TKC_SYNTAX_TYPED_NAME) bytes += sizeof(TKCTYPEDNAME);
    return (bytes + 7) & ~7u;
  }
  // The caller holds lock_. The code is read before the erase, which invalidates the iterator;
  // erasing makes the fault fire once.
  int Fault(const std::string& call) {
    auto it = faults_.find(call);
    if (it == faults_.end()) return 0;
    if (it->second.second > 0) {
      --it->second.second;
      return 0;
    }
    int rc = it->second.first;
    faults_.erase(it);
    return rc;
  }
  // With base ".TREE.", both "CN=admin.O=org" and ".admin.org.TREE." come out as admin, org and
  // TREE, folded and joined by dots. The leading dot keeps the base from being added a second
  // time; an empty name stands for the base itself.
  std::u16string KeyOf(const std::u16string& name, const std::u16string& base) const {
    std::vector<std::u16string> parts = Components(name);
    if (name.empty() || name[0] != u'.') {
      for (const std::u16string& b : Components(base)) parts.push_back(b);
    }
    return Join(parts);
  }
  void AddLocked(const std::u16string& name, const std::string& password, bool full) {
    std::u16string key = full ? KeyOf(u"." + name, u"") : KeyOf(name, u"." + tree_ + u".");
    if (keys_.count(key)) return;
    // Taken before the push, the size is the new entry's index. Entries leave only in Reset, so
    // until then an index stays good even when the vector reallocates.
    keys_[key] = entries_.size();
    entries_.push_back(Entry{name, password, false, {}});
  }
  // The pointer holds only until the next AddLocked, which may reallocate entries_; that is why
  // Add looks the entry up again.
  Entry* Find(const std::u16string& name, const std::u16string& base) {
    auto it = keys_.find(KeyOf(name, base));
    return it == keys_.end() ? nullptr : &entries_[it->second];
  }
  void Add(const std::string& entry, const std::string& attribute, Value v) {
    std::lock_guard<std::mutex> hold(lock_);
    Entry* e = Find(U16(entry), u"." + tree_ + u".");
    if (e == nullptr) {
      AddLocked(U16(entry), "", false);
      e = Find(U16(entry), u"." + tree_ + u".");
    }
    e->attributes[Fold(U16(attribute))].push_back(std::move(v));
  }

  std::mutex lock_;
  std::u16string tree_ = u"TREE";
  std::u16string server_ = u"CN=srv1.O=org";
  std::vector<Entry> entries_;
  std::map<std::u16string, size_t> keys_;
  std::map<int32_t, Context> contexts_;
  std::map<std::string, std::pair<int, int>> faults_;  // code, calls to let pass
  std::function<void()> login_hook_;
  int32_t next_ = 100;
};

Double& TheDouble() {
  static Double* d = new Double;  // outlives every static clean-up
  return *d;
}

}  // namespace

DirectoryFixture& Directory() { return TheDouble(); }

}  // namespace tvtest

using tvtest::Context;
using tvtest::TheDouble;

extern "C" {

int TKCCreateContext(const void*, int32_t* context) { return TheDouble().Create(context); }
int TKCFreeContext(int32_t context) { return TheDouble().Free(context); }
int TKCDuplicateContext(int32_t context, int32_t* copy) {
  return TheDouble().Duplicate(context, copy);
}
int TKCSetContextFlags(int32_t context, uint32_t flags, uint32_t) {
  return TheDouble().With("TKCSetContextFlags", context, [&](Context& c) -> int {
    c.flags = flags;
    return 0;
  });
}
int TKCSetContextBaseDN(int32_t context, const uint16_t* base, const uint16_t*) {
  return TheDouble().With("TKCSetContextBaseDN", context, [&](Context& c) -> int {
    c.base = base == nullptr ? u"" : std::u16string(reinterpret_cast<const char16_t*>(base));
    return c.base.size() * 2 >= TKC_NAME_BYTES ? DS_ERR_INVALID : 0;
  });
}
int TKCConnectToReferral(int32_t context, uint32_t flags, const void* referral) {
  return TheDouble().With("TKCConnectToReferral", context, [&](Context& c) -> int {
    if (flags != 0 || referral != nullptr) return DS_ERR_INVALID;
    c.connected = true;
    // Reconnecting drops only the authentication; the identity survives, so
    // TKCAuthenticateConnection can restore it without a password.
    c.authenticated = false;
    return 0;
  });
}
int TKCLoginAsPublic(int32_t context) {
  return TheDouble().With("TKCLoginAsPublic", context, [&](Context& c) -> int {
    if (!c.connected) return DS_ERR_INVALID;
    c.identity = 0;
    c.authenticated = true;
    return 0;
  });
}
int TKCGetServerName(int32_t context, uint16_t* name, uint32_t size, uint32_t* length, void*) {
  return TheDouble().With("TKCGetServerName", context, [&](Context& c) -> int {
    return TheDouble().ServerName(c, name, size, length);
  });
}
int TKCPing(int32_t context, uint32_t* version, uint16_t* serverName, uint32_t serverNameSize,
            uint32_t, uint16_t* treeName) {
  return TheDouble().With("TKCPing", context, [&](Context& c) -> int {
    if (version != nullptr) *version = 1;
    if (serverName != nullptr) {
      if (int rc = TheDouble().ServerName(c, serverName, serverNameSize, nullptr)) return rc;
    }
    return TheDouble().TreeName(c, treeName);
  });
}
int TKCResolveName(int32_t context, uint32_t, const uint16_t* name) {
  return TheDouble().With("TKCResolveName", context,
                          [&](Context& c) -> int { return TheDouble().Resolve(c, name); });
}
int TKCLogin(int32_t context, const char* password) {
  // The hook runs before the lock, the planted fault and the context lookup. If it frees the
  // context, the login below answers DS_ERR_BAD_ARGUMENT.
  if (std::function<void()> hook = TheDouble().LoginHook()) hook();
  return TheDouble().With("TKCLogin", context,
                          [&](Context& c) -> int { return TheDouble().Login(c, password); });
}
int TKCAuthenticateConnection(int32_t context) {
  return TheDouble().With("TKCAuthenticateConnection", context, [&](Context& c) -> int {
    if (c.identity < 0) return TKC_ERR_FAILED_AUTHENTICATION;
    c.authenticated = true;
    return 0;
  });
}
int TKCReadToBuffer(int32_t context, TKCReadRequest* request, uint32_t, uint32_t maxBatchBytes,
                    uint32_t bufferSize, void* buffer, uint32_t* count) {
  return TheDouble().With("TKCReadToBuffer", context, [&](Context& c) -> int {
    return TheDouble().Read(c, request, maxBatchBytes, bufferSize, buffer, count);
  });
}

}  // extern "C"
