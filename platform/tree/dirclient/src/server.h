// One simulated directory server: its store, its connections and the
// handlers of its verbs (verbs.h).
//
// handle() takes a request's bytes and gives the reply's bytes; nothing else
// of the server is reachable by the client. Logins hand out a credential, an
// HMAC of the entry ID under a secret the server draws at start, which later
// authenticates connections, so no password is kept after the login.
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

class DirServer {
 public:
  static int open(const TreeServerConfig& config, std::shared_ptr<DirServer>* out, int* seeded);
  ~DirServer();

  // Serves one request. Returns 0 with the reply in *reply, or a transport
  // failure (TREE_ERR_UNREACHABLE while switched off).
  int handle(uint32_t verb, const Bytes& request, Bytes* reply);

  void setOnline(bool on);
  bool online() const { return online_; }
  void setRefuseLogins(bool refuse) { refuseLogins_ = refuse; }

  uint32_t entryId() const { return self_; }
  const std::u16string& treeName() const { return tree_; }
  // The credential of the server's own object (for DDSLoginAsServer).
  std::string ownCredential() const { return credential(self_); }

  // For tests: runs on a login's thread once the stored hash has been read
  // and the server let go, just before the hash is verified. Set it while
  // no login is running.
  void setLoginHook(std::function<void()> hook) { loginHook_ = std::move(hook); }

 private:
  struct Connection {
    bool authenticated = false;
    bool isPublic = false;
    uint32_t identity = 0;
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

  // The connection named by the request, authenticated (as a user or the
  // server unless `publicOk`).
  int authenticated(Reader& in, bool publicOk, Connection** conn);
  int valueName(uint32_t entry, std::u16string* name);
  int fullName(uint32_t entry, std::u16string* name);

  std::mutex mu_;
  std::unique_ptr<treestore::DataDir> dir_;
  std::unique_ptr<treestore::Store> store_;
  std::map<uint32_t, Connection> connections_;
  uint32_t nextConnection_ = 1;
  uint32_t self_ = 0;
  uint32_t treeRoot_ = 0;
  std::u16string tree_;
  std::u16string name_;
  unsigned char secret_[32] = {};
  std::atomic<bool> online_{true};
  std::atomic<bool> refuseLogins_{false};
  std::function<void()> loginHook_;
};

}  // namespace dirclient
