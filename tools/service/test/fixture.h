// The service tool's test set-up: the tool's sources in the tools' unit-test
// world (the real object library, the test language manager with the tool's
// texts, a stand-in of the toolbox manager for registration, the recording
// mailbox on the progress names), a configuration directory in the world's
// folder, and a recording module manager in place of the server's loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_langmgr.h"
#include "kel/kel.h"
#include "mailbox.h"
#include "tool.h"
#include "unit_world.h"

namespace svctest {

inline constexpr int kClient = 11;

using Lines = std::vector<std::string>;

using ManagerStandIn = toolharness::ManagerStandIn;

// A module manager over a table: modules by name with their handle (0: not
// loaded), flags, description and dependencies; every call that reaches it
// is recorded as one line ("query <name>", "query #<handle>", "deps #<h>",
// "load <name>", "unload #<h>", "flags <name> <set> <clear>").
struct FakeModule {
  std::string name;
  uint64_t handle = 0;
  uint32_t flags = 0;
  std::string description;
  std::vector<uint64_t> dependencies;
};

class RecordingModules {
 public:
  RecordingModules();
  ~RecordingModules();
  std::vector<FakeModule> modules;
  Lines calls;
  int loadResult = 0;    // a non-zero code fails every load
  int unloadResult = 0;  // and every unload
  FakeModule* Find(const std::string& name);
};

// Writes dsservCfg.xml of the configuration directory; an empty text removes it.
void WriteConfig(const std::string& xml);
// A configuration naming these modules under "UNIX".
std::string ConfigNaming(const std::vector<std::string>& names);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request as the dispatcher hands it to its handler: the request's
  // parameters afterwards. connection -1: none; object: the event object's
  // text, when not null.
  KelDOMElement Request(const std::string& method,
                        const std::vector<std::pair<std::string, std::string>>& children,
                        int connection = kClient, const char* object = nullptr);
  // The lines published for a connection since the last call.
  Lines Published(int connection = kClient);
  // "DSService:Message" of a reply, or "<none>".
  static std::string Text(KelDOMElement reply);
  // "TVX:ErrorCode" of a reply's "TVX:XError", or "" when it has none.
  static std::string ErrorCode(KelDOMElement reply);
  // The refusal's "TVX:ErrorDescription" ("<none>" without one).
  static std::string ErrorText(KelDOMElement reply);
  // The reply list's elements (tag 0x40023), in order: "name" or
  // "name(child=value,...)" for the children asked.
  static Lines List(KelDOMElement reply, const std::vector<std::string>& children);

  RecordingModules host;
};

tvmsgtest::FakeLangMgr& LangMgr();
ManagerStandIn& Manager();
Pmx_ModHandle_t* Module();
// The client's view of message `number` with its placeholders filled in order.
std::string M(int number, const std::vector<std::string>& args = {});

}  // namespace svctest
