// A tool plug-in's host in one test process: a fresh directory (the sample
// network, A the local server), the HTTPS stack on loopback with a directory
// login, and the language manager and toolbox manager modules of the build,
// loaded by path and started by name as the host module starts them. Tools
// are loaded through the manager ("loadtvtool"); requests are published as a
// client connection's would be, and their replies arrive in a Mailbox.
//
// Connect() logs a client in over HTTPS as the tree's administrator, so the
// manager hands the tool that connection's directory login as it would in
// the server.
//
// The directory is the sample network of dirclient/servers.h
// (TreeNetworkBuildSample: A the local server, every server with its tree's
// administrator), so tests reach B and C by their handles: plant faults with
// TreeServerDamage and set their knobs. The three trees' administrators
// share the run's password.
//
// Thread-safety: one test thread drives a host; requests and tool loads are
// synchronous publications on that thread. One host per process at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "kel/kel.h"

namespace toolharness {

// One child of a request: element name and UTF-8 text.
using Child = std::pair<std::string, std::string>;

class ToolHost {
 public:
  // Starts everything; null with *error set when a part cannot start.
  static std::unique_ptr<ToolHost> Start(std::string* error);
  ~ToolHost();
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;

  // "loadtvtool" / "unloadtvtool" through the manager: their codes.
  int64_t LoadTool(const std::string& name);
  int64_t UnloadTool(const std::string& name);

  // A new client connection logged in as the administrator; -1 on failure.
  int32_t Connect();

  // Publishes a method as a client's request ("Connection" unless -1);
  // the request's parameters after publication (the immediate reply).
  KelDOMElement Request(const std::string& method, const std::vector<Child>& children,
                        int32_t connection);

  // The "TVX:ErrorCode" of a reply, or INT64_MAX without one.
  static int64_t Code(KelDOMElement reply);

  int32_t server() const { return server_; }
  // The sample network's servers.
  const TreeSampleNetwork& network() const { return network_; }

 private:
  ToolHost() = default;
  int StartAll(std::string* error);

  std::string root_;
  int32_t server_ = -1;
  TreeSampleNetwork network_{-1, -1, -1, -1, -1, -1, 0};
  bool agentOpen_ = false;
  bool webStarted_ = false;
  int httpsPort_ = 0;
  struct Module {
    void* handle = nullptr;  // Pmx_ModHandle_t*
    void* destroy = nullptr;
  };
  Module glossar_;
  Module manager_;
};

}  // namespace toolharness
