/*
 * Keeps one process-wide table of servers by handle, with a flat list of the addresses registered
 * for them and the handle of the local one. Lookups scan the table under its mutex and give a
 * handle, or -1 when nothing matches; the address lookups also consult the local referral, which
 * is fetched before the lock is taken. The mutex is not recursive, so code holding it must not
 * call another function here that locks it. Send resolves a handle first and talks to the server
 * with the lock released.
 */
#include "registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tree/codes.h"
#include "tree/names.h"
#include "tree/referral.h"
#include "tree/unitext.h"

namespace dirclient {

namespace {

// The bytes in `data` are compared whole, and `server` is a handle in Table::servers.
struct Address {
  uint32_t type;
  std::string data;
  int32_t server;
};

// `lock` guards the other members. The map is ordered, so scans over the servers meet the lowest
// handle first.
struct Table {
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<DirServer>> servers;
  std::vector<Address> addresses;
  // Only counts up, so a handle freed by RemoveServer is not given to the next server added.
  int32_t next = 1;
  int32_t local = -1;
};

// The local referral's addresses (empty when there is none).
std::vector<std::pair<uint32_t, std::string>> LocalReferralAddresses();

Table& table() {
  static Table t;
  return t;
}

// Addresses of a referral in its wire layout (tree/referral.h). A referral
// that ends early yields the addresses read so far.
std::vector<std::pair<uint32_t, std::string>> ReferralAddresses(const void* referral) {
  std::vector<std::pair<uint32_t, std::string>> out;
  const char* base = static_cast<const char*>(referral);
  uint32_t count;
  std::memcpy(&count, base, 4);
  const char* at = base + 4;
  // Each address starts on a 4-byte boundary counted from the referral's start. One at offset 4
  // with 6 data bytes ends at 18, so the next is read at 20. At most 64 are read whatever the
  // count says.
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    at = base + ((at - base + 3) & ~3);
    uint32_t type, length;
    std::memcpy(&type, at, 4);
    std::memcpy(&length, at + 4, 4);
    // The next address's position depends on this length, so an overlong one ends the walk.
    if (length > DDS_ADDRESS_MAX_LENGTH) break;
    out.emplace_back(type, std::string(at + 8, length));
    at += 8 + length;
  }
  return out;
}

std::vector<std::pair<uint32_t, std::string>> LocalReferralAddresses() {
  uint32_t needed = 0;
  std::vector<char> own;
  // The first call only asks for the size. Fewer than 4 bytes cannot hold the address count, so
  // that is taken as no referral, as is a failed second call.
  DDSGetLocalReferral(0, &needed, nullptr);
  if (needed >= 4) {
    own.resize(needed);
    if (DDSGetLocalReferral(needed, &needed, own.data()) != DS_OK) own.clear();
  }
  return own.empty() ? std::vector<std::pair<uint32_t, std::string>>{}
                     : ReferralAddresses(own.data());
}

bool IsIp(uint32_t type) { return type == 8 || type == 9; }

}  // namespace

int32_t AddServer(std::shared_ptr<DirServer> server) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  int32_t handle = t.next++;
  t.servers[handle] = std::move(server);
  return handle;
}

// Hands the table's reference to the caller, so a last reference is dropped outside the lock.
std::shared_ptr<DirServer> RemoveServer(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  auto it = t.servers.find(handle);
  if (it == t.servers.end()) return nullptr;
  std::shared_ptr<DirServer> s = std::move(it->second);
  t.servers.erase(it);
  // Dropped with the server, so that no address lookup returns a dead handle and the addresses can
  // be registered again.
  std::erase_if(t.addresses, [handle](const Address& a) { return a.server == handle; });
  if (t.local == handle) t.local = -1;
  return s;
}

std::shared_ptr<DirServer> FindServer(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  auto it = t.servers.find(handle);
  return it == t.servers.end() ? nullptr : it->second;
}

int32_t LocalServer() {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  return t.local;
}

void SetLocalServer(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  t.local = handle;
}

int AddServerAddress(int32_t handle, uint32_t type, const std::string& address) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  if (!t.servers.count(handle)) return DS_ERR_NO_SUCH_ENTRY;
  // An address belongs to one server across the whole table; adding it twice to the same server is
  // refused too. The type must match exactly here, so equal bytes under types 8 and 9 are two
  // addresses.
  for (const Address& a : t.addresses)
    if (a.type == type && a.data == address) return DS_ERR_ALREADY_EXISTS;
  t.addresses.push_back(Address{type, address, handle});
  return DS_OK;
}

std::vector<std::pair<uint32_t, std::string>> ServerAddresses(int32_t handle) {
  std::vector<std::pair<uint32_t, std::string>> out;
  // LocalServer takes the lock itself, so it has to run before the lock below or the thread would
  // deadlock.
  bool local = LocalServer() == handle;
  if (local) out = LocalReferralAddresses();
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  for (const Address& a : t.addresses)
    if (a.server == handle) out.emplace_back(a.type, a.data);
  return out;
}

int32_t ServerForAddress(uint32_t type, const std::string& address, bool ipEither) {
  auto local = LocalReferralAddresses();
  auto same = [&](uint32_t t2, const std::string& d2) {
    // The bytes must be equal in either case. With `ipEither`, a wanted type 8 matches a listed 9,
    // but not a listed 10.
    return d2 == address && (t2 == type || (ipEither && IsIp(type) && IsIp(t2)));
  };
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  for (const Address& a : t.addresses)
    if (same(a.type, a.data)) return a.server;
  if (t.local >= 0)
    for (const auto& [t2, d2] : local)
      if (same(t2, d2)) return t.local;
  return -1;
}

int32_t ServerForName(const std::u16string& name) {
  std::vector<uint16_t> wanted(name.begin(), name.end());
  wanted.push_back(0);
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  for (const auto& [handle, server] : t.servers) {
    // online() and name() run under the table's lock, so neither may call back into a function
    // here that takes it.
    if (!server->online()) continue;
    std::u16string name = server->name();
    std::vector<uint16_t> held(name.begin(), name.end());
    held.push_back(0);
    if (SameDN(DotDelims, wanted.data(), held.data())) return handle;
  }
  return -1;
}

int32_t FindServerByName(const std::u16string& name) {
  std::vector<uint16_t> wanted(name.begin(), name.end());
  wanted.push_back(0);
  bool single = name.find(u'.') == std::u16string::npos;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  for (const auto& [handle, server] : t.servers) {
    std::u16string held = server->name();
    if (single) {
      // The leaf's value: what follows its '=' up to the first separator.
      held = held.substr(0, held.find(u'.'));
      // For "CN=FS1.O=Acme" the cut leaves "CN=FS1" and then "FS1". A leaf without '=' is compared
      // whole.
      size_t eq = held.find(u'=');
      if (eq != std::u16string::npos) held = held.substr(eq + 1);
    }
    std::vector<uint16_t> units(held.begin(), held.end());
    units.push_back(0);
    // The two comparisons signal equality in opposite ways: DSuniicmp with 0, SameDN with nonzero.
    bool same = single ? DSuniicmp(wanted.data(), units.data()) == 0
                       : SameDN(DotDelims, wanted.data(), units.data()) != 0;
    if (same) return handle;
  }
  return -1;
}

std::vector<int32_t> OnlineServers() {
  std::vector<int32_t> out;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  for (const auto& [handle, server] : t.servers)
    if (server->online()) out.push_back(handle);
  return out;
}

int32_t ServerForReferral(const void* referral) {
  auto wanted = ReferralAddresses(referral);
  // The local server is also reached under the addresses of its own referral.
  auto local = LocalReferralAddresses();

  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  // The referral's own order decides: its first address is tried against the table and then the
  // local referral before its second is looked at.
  for (const auto& [type, data] : wanted) {
    for (const Address& a : t.addresses)
      if (a.type == type && a.data == data) return a.server;
    if (t.local >= 0)
      for (const auto& own : local)
        if (own.first == type && own.second == data) return t.local;
  }
  return -1;
}

int32_t ServerForTree(const std::u16string& tree, int32_t except, bool* off) {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.lock);
  std::vector<uint16_t> wanted(tree.begin(), tree.end());
  wanted.push_back(0);
  if (off) *off = false;
  for (const auto& [handle, server] : t.servers) {
    if (handle == except) continue;
    std::u16string name = server->treeName();
    std::vector<uint16_t> held(name.begin(), name.end());
    held.push_back(0);
    if (DSuniicmp(wanted.data(), held.data()) != 0) continue;
    if (server->online()) return handle;
    // Stays set when a later server is returned: with handle 1 off and 2 online, both holding the
    // tree, the result is 2 and *off is true.
    if (off) *off = true;
  }
  return -1;
}

int Send(int32_t server, uint32_t verb, const Bytes& request, Bytes* fields, uint32_t connection) {
  // This reference keeps the server alive through handle() even if another thread removes it
  // meanwhile.
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return TREE_ERR_UNREACHABLE;
  Bytes reply;
  // On a transport failure *fields is left as it was.
  if (int rc = s->handle(verb, request, &reply, connection)) return rc;
  Reader in(reply);
  uint32_t status;
  if (in.u32(&status)) return DS_ERR_BAD_REPLY;
  // A refusal may carry a field too (the size a reply needs).
  fields->assign(reply.begin() + 4, reply.end());
  return int(status);
}

}  // namespace dirclient
