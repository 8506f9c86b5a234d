// One simulated directory server: its store, its connections and the
// handlers of its verbs (verbs.h).
//
// handle() takes a request's bytes and gives the reply's bytes; nothing else
// of the server is reachable by the client. Logins hand out a credential, an
// HMAC of the entry ID under a secret the server draws at start, which later
// authenticates connections, so no password is kept after the login.
//
// A server keeps its own connection to its store, except the local server:
// it serves the store of the local directory, which it shares with the local
// agent (agent/local_directory.h). While the directory is closed it answers
// as closed: DS_ERR_DATABASE_CLOSED to every verb that needs the store, a
// ping without the tree name; only the administrator named in its
// configuration can still resolve his name and log in, checked against a
// copy of his salted hash taken at each open of the store. Its writes hold
// the agent lock exclusively.
//
// Thread-safety: handle() and the switches may be called from any thread;
// requests are served one at a time (the store is single-threaded), except
// that a login verifies its password hash after letting go of the server:
// the hash is slow on purpose, and nothing else should wait behind it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec.h"
#include "dirclient/servers.h"
#include "treestore/datadir.h"
#include "treestore/store.h"

namespace dirclient {

class DirServer : public std::enable_shared_from_this<DirServer> {
 public:
  static int open(const TreeServerConfig& config, std::shared_ptr<DirServer>* out, int* seeded);
  ~DirServer();

  // Serves one request. Returns 0 with the reply in *reply, or a transport
  // failure (TREE_ERR_UNREACHABLE while switched off).
  int handle(uint32_t verb, const Bytes& request, Bytes* reply);

  void setOnline(bool on);
  bool online() const { return online_; }
  // The directory version the server reports and answers as.
  uint32_t version() const { return version_; }
  void setVersion(uint32_t version) { version_ = version; }
  void setRefuseLogins(bool refuse) { refuseLogins_ = refuse; }

  uint32_t entryId() const { return self_; }
  const std::u16string& treeName() const { return tree_; }
  // The credential of the server's own object (for DDSLoginAsServer).
  std::string ownCredential() const { return credential(self_); }

  // For tests: runs on a login's thread once the stored hash has been read
  // and the server let go, just before the hash is verified. Set it while
  // no login is running.
  void setLoginHook(std::function<void()> hook) { loginHook_ = std::move(hook); }

  // Makes the server the local one (it serves the local directory's store,
  // opened now) or gives it its own connection again. 0 or the store's code.
  int bindLocal();
  int unbindLocal(bool reopenOwn);

 private:
  // Where an iterating verb goes on (protocol.h): the request it was
  // opened with and the position after the last item answered.
  struct Iteration {
    uint32_t verb = 0;
    uint32_t entry = 0;
    uint32_t infoType = 0;
    std::vector<std::u16string> names;
    size_t index = 0;    // the name (or definition) answered last
    int64_t after = 0;   // value order, or sibling order, within it
    uint32_t afterId = 0;
  };
  struct Connection {
    bool authenticated = false;
    bool isPublic = false;
    uint32_t identity = 0;
    std::map<uint32_t, Iteration> iterations;
    uint32_t nextIteration = 1;
  };
  // The request in hand of a verb: its connection and the largest reply
  // its caller takes.
  struct VerbCall {
    Connection* conn = nullptr;
    uint32_t maxReply = 0;
    uint32_t needed = 0;  // with DS_ERR_BUFFER_TOO_SMALL: the size asked for
  };
  // What a login read under the lock, to verify after it.
  struct PendingLogin {
    ~PendingLogin();
    uint32_t entry = 0;
    std::string password;
    std::vector<uint8_t> record;  // the stored hash
    int status = 0;               // a failure known before verifying
  };
  DirServer() = default;
  std::string credential(uint32_t entry) const;

  int connect(Reader& in, Writer& out);
  int disconnect(Reader& in, Writer& out);
  int ping(Reader& in, Writer& out);
  int resolve(Reader& in, Writer& out);
  int readLogin(Reader& in, PendingLogin* login);
  int verifyLogin(PendingLogin& login, Writer& out);
  int authenticate(Reader& in, Writer& out);
  int read(Reader& in, Writer& out);
  int modify(Reader& in, Writer& out);
  int listPartitions(Reader& in, Writer& out);

  // Protocol verbs (server_protocol.cpp, layouts in tree/protocol.h).
  int verb(uint32_t verb, Reader& frame, Writer& out, uint32_t* needed);
  int readEntryInfo(VerbCall& call, Reader& in, Writer& out);
  int readValues(VerbCall& call, Reader& in, Writer& out);
  int list(VerbCall& call, Reader& in, Writer& out);
  int readDefinitions(bool classes, VerbCall& call, Reader& in, Writer& out);
  int closeIteration(VerbCall& call, Reader& in, Writer& out);
  // The fields of `flags` for one entry; names typeless with `typeless`.
  int entryInfo(const treestore::EntryRecord& e, uint32_t flags, bool typeless, Writer& out);
  // The iteration a continued request names, or a new one (*handle set).
  int iteration(Connection& conn, uint32_t verb, uint32_t* handle, Iteration** it);
  // A value as a verb 3 reply carries it.
  int wireValue(uint32_t syntax, const treestore::ValueRecord& v, std::string* out);

  // The connection named by the request, authenticated (as a user or the
  // server unless `publicOk`).
  int authenticated(Reader& in, bool publicOk, Connection** conn);
  int valueName(uint32_t entry, std::u16string* name);
  int fullName(uint32_t entry, std::u16string* name);

  // The administrator as the closed directory knows him (offline_admin.cpp).
  void takeOfflineAdmin(treestore::Store& store);
  bool offlineResolve(const std::u16string& name, uint32_t* entry) const;
  int offlineRecord(uint32_t entry, std::vector<uint8_t>* record) const;

  std::mutex mu_;
  std::unique_ptr<treestore::DataDir> dir_;
  std::unique_ptr<treestore::Store> own_;  // the server's own connection (not while bound)
  treestore::StoreOptions options_;
  // The store the request in hand works on (under mu_): the own one, or the
  // local directory's while it is open; null while the directory is closed.
  treestore::Store* store_ = nullptr;
  std::atomic<bool> bound_{false};
  std::u16string adminName_;  // dotted, relative to the tree; empty: none
  struct OfflineLevel {
    std::u16string typedKey;  // FoldName of the relative name
    std::u16string valueKey;  // FoldName of its value
    bool untypedFinds = false;  // the untyped value finds this entry
  };
  struct OfflineAdmin {
    ~OfflineAdmin();  // wipes the hash
    uint32_t entry = 0;
    std::vector<OfflineLevel> path;  // leaf first
    std::vector<uint8_t> hash;
  };
  mutable std::mutex adminMu_;  // leaf lock over admin_
  std::shared_ptr<const OfflineAdmin> admin_;
  std::map<uint32_t, Connection> connections_;
  uint32_t nextConnection_ = 1;
  uint32_t self_ = 0;
  uint32_t treeRoot_ = 0;
  std::u16string tree_;
  std::u16string name_;
  unsigned char secret_[32] = {};
  std::atomic<bool> online_{true};
  std::atomic<bool> refuseLogins_{false};
  std::atomic<uint32_t> version_{TREE_SERVER_VERSION};
  std::function<void()> loginHook_;
};

}  // namespace dirclient
