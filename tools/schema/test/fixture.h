// The schema tool's test set-up, one per test program: the tool's sources
// started on the real object library and agent (a small directory in a fresh
// data directory), the test language manager loaded with the tool's own
// texts, a stand-in of the toolbox manager for registration and logins, and
// the recording mailbox on every progress method.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_langmgr.h"
#include "kel/kel.h"
#include "mailbox.h"
#include "unit_world.h"
#include "tool.h"

namespace schematest {

// Connections of the tests: kClient is logged in as the administrator,
// kNoLogin has no login at the manager.
inline constexpr int kClient = 11;
inline constexpr int kOther = 12;
inline constexpr int kNoLogin = 13;

using Children = toolharness::Children;
using Lines = std::vector<std::string>;

using ManagerStandIn = toolharness::ManagerStandIn;

// The tool started (schemakitStart), no worker running.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request of the tool as the dispatcher hands it to the handler; its
  // parameters (connection -1: none).
  KelDOMElement Request(const std::string& method, const Children& children,
                        int connection = kClient);
  // The immediate code of a reply ("TVX:ErrorCode"), or a large sentinel.
  static int64_t Code(KelDOMElement reply) { return toolharness::ReplyCode(reply); }
  // A request that must start its worker, and the whole stream it gets.
  Lines Run(const std::string& method, const Children& children = {}, int connection = kClient);
  void WaitForWorkers();

  toolharness::Mailbox& mail();
};

tvmsgtest::FakeLangMgr& LangMgr();
ManagerStandIn& Manager();
Pmx_ModHandle_t* Module();
// The administrator's login on the local server (owned by the fixture).
int32_t AdministratorLogin();
// The client's view of message `number` with its placeholders filled in
// order by `args`.
std::string M(int number, const std::vector<std::string>& args = {});
std::string Status(int code);  // "S:<code>:" + message 163
inline const std::string kEnd = "M:*** END ***\r\n END";
// The local tree's administrator and its one server.
inline const std::string kUser = "CN=admin.O=org.T=SCHEMATEST";
inline const std::string kServer = "CN=SERVER.O=org.T=SCHEMATEST";

}  // namespace schematest
