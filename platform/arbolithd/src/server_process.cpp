#include "server_process.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "credentials.h"
#include "settings.h"
#include "dirclient/servers.h"
#include "pmx/pmx.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/paramstore.h"
#include "tree/passwordchecks.h"
#include "tree/threadpool.h"
#include "web_login.h"
#include "webspine/webspine.h"

namespace arbolithd {

namespace {

std::string Code(int rc) { return " (code " + std::to_string(rc) + ")"; }

void ReportAutoload(const char* name, int rc, void*) {
  if (rc == DS_OK) {
    std::printf("arbolithd: module %s loaded at start\n", name);
  } else {
    std::printf("arbolithd: module %s did not load at start (code %d)\n", name, rc);
  }
  std::fflush(stdout);
}

// Raises the process's descriptor limit to its hard limit: the HTTP stack
// fits its connection room in it, so the higher it is, the more clients
// the room holds.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max ||
      limit.rlim_max == RLIM_INFINITY)
    return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::fprintf(stderr, "arbolithd: the descriptor limit cannot be raised to its hard limit\n");
}

}  // namespace

bool ServerProcess::start(std::string* error) {
  RaiseDescriptorLimit();
  // Nothing of the directory is touched before it is this server's.
  if (!lock_.take(settings_.varDir, error)) return false;
  bool ok = openStore(error);
  if (ok) {
    ok = TreeServerSetLocal(server_) == DS_OK;
    if (!ok) *error = "the local server cannot be set up";
  }
  if (ok) {
    int rc = DDSOpenLocalAgent();
    agentOpen_ = rc == DS_OK;
    ok = agentOpen_;
    if (!ok) *error = "the local agent cannot open" + Code(rc);
  }
  if (ok) {
    int rc = TreeSetPasswordChecks(settings_.passwordChecks);
    TreeHoldFailedPasswordChecks(settings_.holdFailedPasswordChecks);
    TreeStopPasswordChecks(0);
    ok = rc == DS_OK;
    if (!ok) *error = "the password checks' bound cannot be set" + Code(rc);
  }
  if (ok) {
    int rc = TPStart(0);
    poolStarted_ = rc == DS_OK;
    ok = poolStarted_;
    if (!ok) *error = "the thread pool cannot start" + Code(rc);
  }
  ok = ok && advertisePortal(error) && loadHostModule(error) && startListeners(error);
  if (!ok) stop();
  return ok;
}

bool ServerProcess::openStore(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(settings_.varDir, ec);
  if (ec) {
    *error = "data directory " + settings_.varDir + ": " + ec.message();
    return false;
  }
  // The sets, the backup sets and the roll-forward logs are the server's
  // alone, however they were left.
  const std::string dib = settings_.varDir + "/dib";
  if (!MakePrivateDirectory(settings_.backupDir, error) ||
      !MakePrivateDirectory(dib + "/rfl", error)) {
    return false;
  }
  bool generated = false;
  std::string password = AdminPassword(&generated);
  if (password.empty()) {
    *error = "no administrator password can be made";
    return false;
  }
  TreeServerConfig config{};
  config.dataDir = dib.c_str();
  config.create = 1;
  config.seedAdminPassword = password.c_str();
  config.passwordIterations = settings_.seedPasswordIterations;
  // He logs in also while the directory is closed (offline work).
  config.adminName = kAdministrator;
  // The sample user gets a password only when one is given, so a fresh
  // server has no second login nobody chose.
  std::string userPassword = TakeEnvironmentPassword("ARBOLITH_USER_PASSWORD");
  if (std::string given = Param("q7r.user.password", ""); !given.empty()) userPassword = given;
  if (!userPassword.empty()) config.seedUserPassword = userPassword.c_str();
  int seeded = 0;
  int rc;
  // The sample network's trees other than the local one: each
  // administrator's own password. In the graft layout G is the local server
  // and T0 one of the others.
  struct OtherTree {
    const char* tree;
    const char* administrator;
    std::string password;
    bool generated = false;
  };
  const bool graft = settings_.sampleLayout == TREE_SAMPLE_LAYOUT_GRAFT;
  OtherTree otherTrees[] = {{TREE_SAMPLE_T1, "admin.TOrg", {}},
                            graft ? OtherTree{TREE_SAMPLE_T0, kAdministrator, {}}
                                  : OtherTree{TREE_SAMPLE_T2, kGraftAdministrator, {}}};
  bool network = settings_.sampleNetwork;
  const std::string others = settings_.varDir + "/network";
  // A directory made earlier as a single server stays one: the network's
  // build would take its store for a build that ended part way and remove it.
  if (network && !std::filesystem::exists(others, ec)) {
    TreeServerConfig existing = config;
    existing.create = 0;
    existing.seedAdminPassword = nullptr;
    existing.seedUserPassword = nullptr;
    if (TreeServerOpen(&existing, &server_, nullptr) == DS_OK) {
      network = false;
      std::printf("arbolithd: %s was made as a single server and is served as one; to start over "
                  "with the sample network, stop the server and remove %s (its data goes too)\n",
                  dib.c_str(), settings_.varDir.c_str());
      std::fflush(stdout);
    }
  }
  // The converse says so too: the network's other servers are not run, so
  // the store's rounds find no partner (-625).
  if (!network && std::filesystem::exists(others, ec)) {
    std::printf("arbolithd: %s was made with the sample network and is served as a single "
                "server: the network's other servers do not run and its rounds fail (-625); to "
                "serve the network, start with the setting \"q7r.network\" it was made with\n",
                dib.c_str());
    std::fflush(stdout);
  }
  administrator_ = kAdministrator;
  if (network) {
    // With G local, its tree's administrator is the configured one, with
    // the password of the local administrator's settings.
    if (graft) administrator_ = kGraftAdministrator;
    for (OtherTree& t : otherTrees) {
      t.password = NetworkTreePassword(t.tree, &t.generated);
      if (t.password.empty()) {
        *error = std::string("no password for the administrator of ") + t.tree + " can be made";
        return false;
      }
    }
    TreeSampleConfig sample{};
    sample.localDir = dib.c_str();
    sample.othersDir = others.c_str();
    sample.adminPassword = graft ? otherTrees[1].password.c_str() : config.seedAdminPassword;
    sample.t1AdminPassword = otherTrees[0].password.c_str();
    sample.t2AdminPassword = graft ? config.seedAdminPassword : otherTrees[1].password.c_str();
    sample.userPassword = config.seedUserPassword;
    sample.adminName = administrator_.c_str();
    sample.layout = settings_.sampleLayout;
    sample.schemaFixture = settings_.schemaFixture;
    sample.passwordIterations = settings_.seedPasswordIterations;
    rc = TreeNetworkBuildSample(&sample, &network_);
    server_ = graft ? network_.g : network_.a;
    seeded = network_.built;
  } else if (server_ < 0) {
    rc = TreeServerOpen(&config, &server_, &seeded);
  } else {
    rc = DS_OK;
  }
  if (rc) {
    *error = "the directory store in " + dib + " cannot be opened" + Code(rc);
    return false;
  }
  // The local agent serves the local server's own data (they share its
  // store); the setting says so to whoever reads it.
  if (TreeParamSet("q7r.agent.datadir", dib.c_str())) {
    *error = "the agent's data directory cannot be set";
    return false;
  }
  if (seeded) {
    std::printf("arbolithd: new %s in %s; administrator \"%s\"\n",
                network ? "sample network" : "directory", dib.c_str(), administrator_.c_str());
    // Printed this once only; the store keeps a salted hash of it.
    if (generated) std::printf("arbolithd: administrator password: %s\n", password.c_str());
    if (network)
      for (const OtherTree& t : otherTrees)
        if (t.generated)
          std::printf("arbolithd: %s's administrator \"%s\", password: %s\n", t.tree,
                      t.administrator, t.password.c_str());
    std::fflush(stdout);
  }
  return EnsureCertificate(settings_.varDir + "/server.crt", settings_.varDir + "/server.key",
                           error);
}

bool ServerProcess::advertisePortal(std::string* error) {
  if (!httpPort_.reserve(settings_.httpPort, error) || !httpsPort_.reserve(settings_.httpsPort, error))
    return false;
  portal_ = AddPortalAddresses(httpPort_.port(), httpsPort_.port(), error);
  return portal_;
}

bool ServerProcess::loadHostModule(std::string* error) {
  LMHandle handle = nullptr;
  int rc = LMLoadModule(nullptr, 0, settings_.hostModule.c_str(), nullptr, &handle);
  if (rc == DS_ERR_NO_SUCH_ENTRY) {
    *error = "the host module \"" + settings_.hostModule + "\" is missing (no lib" +
             settings_.hostModule + ".so in the module directories)";
    return false;
  }
  if (rc) {
    *error = "the host module \"" + settings_.hostModule + "\" did not start" + Code(rc);
    // A library that would not load (the module's own, or one its start
    // needs) says why.
    if (const char* why = Pmx_ModLoadError(); *why != '\0') *error += ": " + std::string(why);
    // A failed start already released what the module loaded; anything
    // else it left is unloaded with the rest.
    modulesLoaded_ = true;
    return false;
  }
  modulesLoaded_ = true;
  LMAutoloadModules(ReportAutoload, nullptr);
  return true;
}

bool ServerProcess::startListeners(std::string* error) {
  webLogin_ = InstallWebLogin(administrator_.c_str());
  if (!webLogin_) {
    *error = "the HTTP stack refused the directory login";
    return false;
  }
  std::string cert = settings_.varDir + "/server.crt", key = settings_.varDir + "/server.key";
  WsConfig config{};
  config.address = "127.0.0.1";
  // The ports change hands here; the referral names them already.
  httpPort_.release();
  httpsPort_.release();
  config.http_port = httpPort_.port();
  config.https_port = httpsPort_.port();
  config.cert_file = cert.c_str();
  config.key_file = key.c_str();
  config.request_deadline_s = settings_.requestDeadline;
  config.max_sessions = settings_.maxSessions;
  int rc = WS_Start(&config);
  if (rc != HT_OK) {
    *error = "the HTTP listeners cannot start on ports " + std::to_string(httpPort_.port()) +
             " and " + std::to_string(httpsPort_.port()) + Code(rc);
    return false;
  }
  listening_ = true;
  int http = 0, https = 0;
  WS_GetPort(WS_LISTENER_HTTP, &http);
  WS_GetPort(WS_LISTENER_HTTPS, &https);
  std::printf("arbolithd: serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/\n", http, https);
  std::fflush(stdout);
  return true;
}

int ServerProcess::setDirectoryOpen(bool open) {
  int rc = open ? DDSOpenLocalAgent() : DDSCloseLocalAgent();
  if (rc == DS_OK) agentOpen_ = open;
  return rc;
}

void ServerProcess::stop() {
  // Logins not yet checked are refused at once rather than waited for, as
  // long polls are ended: the stop waits for the checks running only.
  TreeStopPasswordChecks(1);
  if (listening_) WS_Stop();
  listening_ = false;
  if (webLogin_) RemoveWebLogin();
  webLogin_ = false;
  if (modulesLoaded_) LMUnloadAll();
  modulesLoaded_ = false;
  if (portal_) RemovePortalAddresses(httpPort_.port(), httpsPort_.port());
  portal_ = false;
  httpPort_.release();
  httpsPort_.release();
  if (poolStarted_) TPStop();
  poolStarted_ = false;
  if (agentOpen_) DDSCloseLocalAgent();
  agentOpen_ = false;
  if (network_.a >= 0) {
    TreeNetworkCloseSample(&network_);
  } else if (server_ >= 0) {
    TreeServerClose(server_);
  }
  server_ = -1;
  lock_.release();
}

}  // namespace arbolithd
