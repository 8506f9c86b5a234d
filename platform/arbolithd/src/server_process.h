// The stand-in directory server's start and stop.
//
// start() brings the process up in this order: the data directory's lock
// (a second server on it stops here), data directory, backup directory and
// store (seeded on first start), certificate, local agent, thread pool, the
// listeners' ports and their portal URLs in the referral, the host module
// through the module loader (its DHModuleInit), the modules flagged to load
// at start, and only after the host module returned success the HTTP and
// HTTPS listeners. A failed step undoes every earlier one. stop() stops
// serving and waits for requests in flight, then unloads the modules
// (DHModuleExit), takes the portal URLs out of the referral, stops the pool,
// closes the agent and the store and lets the directory go. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "data_lock.h"
#include "dirclient/servers.h"
#include "portal.h"
#include "settings.h"

namespace arbolithd {

class ServerProcess {
 public:
  explicit ServerProcess(Settings settings) : settings_(std::move(settings)) {}
  ~ServerProcess() { stop(); }

  // False with the reason in *error; everything started is stopped again.
  bool start(std::string* error);
  void stop();
  // Opens or closes the local agent while running, as an operator closes
  // the directory for offline work. A code of tree/codes.h.
  int setDirectoryOpen(bool open);

 private:
  bool openStore(std::string* error);
  bool advertisePortal(std::string* error);
  bool loadHostModule(std::string* error);
  bool startListeners(std::string* error);

  Settings settings_;
  DataDirLock lock_;
  int32_t server_ = -1;
  // The local server's administrator (relative to its tree), who also logs
  // in while the directory is closed.
  std::string administrator_;
  // The sample network's servers, when the settings ask for it (server_ is
  // A, or G in the graft layout).
  TreeSampleNetwork network_{-1, -1, -1, -1, -1, -1, 0};
  bool agentOpen_ = false;
  bool poolStarted_ = false;
  PortReservation httpPort_, httpsPort_;
  bool portal_ = false;
  bool modulesLoaded_ = false;
  bool webLogin_ = false;
  bool listening_ = false;
};

}  // namespace arbolithd
